// The manual page generator: fills a page template (roff) with the texts a program prints about
// itself, so the installed pages say what the built programs say and cannot drift from them.
//
// A template is a man(7) page with directives, each alone on its line:
//   @SYNOPSIS@      the program's usage lines (run without arguments; "usage:" and the lines after
//                   it, on standard error), one roff line each
//   @FLAGS <cmd>@   the flag list of sub-command <cmd> (`<cmd> -h`: "Usage of <cmd>:" and the
//                   flags, on standard error) as a list of tagged paragraphs
//   @OPTIONS@       the options of a Qt program (`--help` on standard output) as tagged paragraphs
// and two words replaced wherever they stand: @VERSION@ (the last word of the first line that
// `--version` prints) and @DATE@ (given by the caller).
//
// A page with @SYNOPSIS@ is checked: every sub-command of the usage lines has a ".SS <cmd>"
// section, and every --flag a usage line names is described in its section. A flag list is read
// twice, and a default that differs between the runs (a time, say) is left out, so the same
// program always makes the same page.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace tallo::manpage {

// One flag of a flag list: "-addr string" and its usage text (the default included).
struct Flag {
  std::string name;   // without dashes
  std::string type;   // "string", "uint", "int"; empty for a boolean
  std::string usage;  // the usage text, and " (default ...)" when the program prints one
};

// Parses the flag list of sub-command `command`. Fails with "manpage: ..." when the text does not
// start with "Usage of <command>:" or a line is neither a flag nor a usage text.
Result<std::vector<Flag>> ParseFlagList(std::string_view text, std::string_view command);

// One option of a Qt program's help text.
struct Option {
  std::vector<std::string> names;  // with their dashes: {"-h", "--help"}
  std::string value;               // the value's name without angle brackets, or empty
  std::string description;
};

// Parses the "Options:" part of QCommandLineParser's help text.
Result<std::vector<Option>> ParseQtOptions(std::string_view text);

// The usage lines after "usage:", without their indentation.
Result<std::vector<std::string>> ParseUsage(std::string_view text);

// Text for a roff text line: backslashes and minus signs escaped, a leading control character
// ("." or "'") made literal.
std::string Escape(std::string_view text);

// Runs the program with these arguments (the program itself not included) to its end.
using Runner = std::function<Result<RunResult>(const std::vector<std::string>& args)>;

// The page made from a template. Fails with "manpage: ..." when the program cannot be run, says
// something else than expected, or the page misses a sub-command or a flag of the usage lines.
Result<std::string> Expand(std::string_view page_template, const Runner& run,
                           std::string_view date);

}  // namespace tallo::manpage
