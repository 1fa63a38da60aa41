/*
 * Expands a roff page template line by line: directive lines run the program through the caller's
 * Runner, parse what it prints on standard error or standard output, and render it as roff, while
 * other lines pass through with @VERSION@ and @DATE@ replaced. Each help format has its own parser
 * (ParseUsage, ParseFlagList, ParseQtOptions), and program text reaches the page through Escape. A
 * sub-command's flag list is read twice and reconciled by StableFlags before rendering. When the
 * template held @SYNOPSIS@, the finished page must have a section and a flag mention for each
 * usage line; any failure gives an error and no page.
 */
#include "man/manpage.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "base/text.h"

namespace tallo::manpage {
namespace {

// Starts a flag line of a flag list ("  -name") and also an option line of Qt help ("  -h,
// --help"); both parsers test for it.
constexpr std::string_view kFlagLine = "  -";
// Four spaces and a tab: how a usage text line follows its flag line in a flag list.
constexpr std::string_view kUsageLine = "    \t";

// Prefixes each error with "manpage: "; the tests compare whole messages, prefix included.
std::unexpected<Error> PageFail(std::string message) { return Fail("manpage: " + message); }

// The lines of a text, without their line feeds; a final line feed ends the last line.
std::vector<std::string_view> Lines(std::string_view text) {
  // Example: "a\n\nb\n" gives {"a", "", "b"}; an empty text gives no lines, and a final line feed
  // adds no empty line after it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A text that may hold line feeds as roff lines, each escaped, the breaks kept.
std::string TextLines(std::string_view text) {
  std::string out;
  for (std::string_view line : Lines(text)) {
    // Lines after the first are preceded by .br so a multi-line text keeps its breaks: "a\nb"
    // becomes "a\n.br\nb\n"; an empty text yields nothing.
    if (!out.empty()) out += ".br\n";
    out += Escape(line);
    out += '\n';
  }
  return out;
}

// The font escapes wrap text that is escaped first, so a minus in the text cannot break them; \fR
// returns to the regular font.
std::string Bold(std::string_view text) { return "\\fB" + Escape(text) + "\\fR"; }
std::string Italic(std::string_view text) { return "\\fI" + Escape(text) + "\\fR"; }

std::string RenderFlags(const std::vector<Flag>& flags) {
  std::string out;
  for (const Flag& flag : flags) {
    // Each flag is a tagged paragraph: the tag is the bold --name, with an italic type for a flag
    // that has one; the body is the usage text. Name "to" with type "string" gives \fB\-\-to\fR
    // \fIstring\fR.
    out += ".TP\n" + Bold("--" + flag.name);
    if (!flag.type.empty()) out += " " + Italic(flag.type);
    out += '\n';
    out += TextLines(flag.usage);
  }
  return out;
}

std::string RenderOptions(const std::vector<Option>& options) {
  std::string out;
  for (const Option& option : options) {
    std::vector<std::string> names;
    // All names of an option share one tag, comma separated, each bold with its dashes escaped.
    for (const std::string& name : option.names) names.push_back(Bold(name));
    out += ".TP\n" + Join(names, ", ");
    if (!option.value.empty()) out += " " + Italic(option.value);
    out += '\n';
    out += TextLines(option.description);
  }
  return out;
}

// "tallo-agent pair --dev [--rotate]": the program and its sub-command in bold.
std::string RenderSynopsis(std::string_view line) {
  // Finds the second space: "prog go [--fast] --to <place>" gives the bold part "prog go" and the
  // rest " [--fast] --to <place>", leading space kept. A line with fewer than two spaces is bold
  // in full.
  size_t end = line.find(' ');
  if (end != std::string_view::npos) end = line.find(' ', end + 1);
  const std::string_view words = line.substr(0, end);
  const std::string_view rest = end == std::string_view::npos ? "" : line.substr(end);
  return Bold(words) + Escape(rest) + "\n";
}

// The text without a trailing " (default ...)", or nullopt when it has none.
std::optional<std::string_view> WithoutDefault(std::string_view usage) {
  // rfind takes the last " (default ", so "sequence (default 17)" gives "sequence"; a text that
  // contains it but does not end with ')' counts as having no default.
  const size_t at = usage.rfind(" (default ");
  if (at == std::string_view::npos || !usage.ends_with(')')) return std::nullopt;
  return usage.substr(0, at);
}

Result<RunResult> RunOk(const Runner& run, const std::vector<std::string>& args) {
  auto result = run(args);
  const std::string shown = args.empty() ? "without arguments" : Join(args, " ");
  // A Runner error, a timeout or a signal fails here; a non-zero exit code passes through, because
  // callers differ: @SYNOPSIS@ takes the usage text from a failing run, while the flag list and
  // --help need exit status 0.
  if (!result) return PageFail(fmt::format("run {}: {}", shown, result.error().Message()));
  if (result->timed_out || result->term_signal != 0) {
    return PageFail(fmt::format("run {}: {}", shown, ExitError(*result).Message()));
  }
  return result;
}

// The flag list of a sub-command, read twice: a default that changes from run to run is left
// out, so that the page does not change with every build.
Result<std::vector<Flag>> StableFlags(const Runner& run, const std::string& command) {
  // Both reads run "<command> -h" and must exit 0 and parse; only the first list is returned, its
  // defaults trimmed where the runs disagree.
  std::vector<Flag> runs[2];
  for (auto& flags : runs) {
    auto result = RunOk(run, {command, "-h"});
    if (!result) return Fail(result.error());
    if (result->exit_code != 0) {
      return PageFail(fmt::format("{} -h: exit status {}: {}", command, result->exit_code,
                                  TrimSpace(result->err)));
    }
    auto parsed = ParseFlagList(result->err, command);
    if (!parsed) return Fail(parsed.error());
    flags = std::move(*parsed);
  }
  // The lists must match pairwise in count, name and type; only a usage text may differ, and only
  // in a trailing default.
  if (runs[0].size() != runs[1].size()) {
    return PageFail(fmt::format("the flags of {} change from run to run", command));
  }
  for (size_t i = 0; i < runs[0].size(); ++i) {
    Flag& flag = runs[0][i];
    const Flag& again = runs[1][i];
    if (flag.name != again.name || flag.type != again.type) {
      return PageFail(fmt::format("the flags of {} change from run to run", command));
    }
    if (flag.usage == again.usage) continue;
    const auto first = WithoutDefault(flag.usage);
    const auto second = WithoutDefault(again.usage);
    // Both texts must end in a default and agree before it: "sequence (default 17)" and "sequence
    // (default 18)" leave "sequence", while "sequence one" and "sequence two" fail.
    if (!first || !second || *first != *second) {
      return PageFail(
          fmt::format("the usage text of {} --{} changes from run to run", command, flag.name));
    }
    flag.usage = std::string(*first);
  }
  return std::move(runs[0]);
}

void ReplaceAll(std::string& text, std::string_view word, std::string_view value) {
  // The search resumes after the inserted value, so a value that itself contains the word is not
  // replaced again and the loop ends.
  for (size_t at = text.find(word); at != std::string::npos;
       at = text.find(word, at + value.size())) {
    text.replace(at, word.size(), value);
  }
}

Result<std::string> ReadVersion(const Runner& run) {
  auto result = RunOk(run, {"--version"});
  if (!result) return Fail(result.error());
  const std::vector<std::string_view> lines = Lines(result->out);
  // The version is the last word of the trimmed first line of standard output: "prog 1.2.3" gives
  // "1.2.3"; a non-zero exit or a line without a space fails, the output quoted in the message.
  const std::string_view first = lines.empty() ? "" : TrimSpace(lines[0]);
  const size_t space = first.rfind(' ');
  if (result->exit_code != 0 || space == std::string_view::npos) {
    return PageFail(
        fmt::format("--version: exit status {}, output {}", result->exit_code, Quote(result->out)));
  }
  return std::string(first.substr(space + 1));
}

// The lines of the page after ".SS <command>" (the name escaped or not), up to the next section
// or subsection.
std::optional<std::string> Subsection(std::string_view page, std::string_view command) {
  const std::string heading = ".SS " + std::string(command);
  // Both spellings match because a name with a minus may be written escaped in the template, as
  // Escape would render it.
  const std::string escaped_heading = ".SS " + Escape(command);
  std::optional<std::string> section;
  for (const std::string_view line : Lines(page)) {
    // Collection starts on the line after the heading and stops at the next .SS or .SH; a heading
    // never found gives nullopt, one with nothing below it an empty string.
    if (section && (line.starts_with(".SS ") || line.starts_with(".SH "))) break;
    if (section) {
      *section += line;
      *section += '\n';
    } else if (line == heading || line == escaped_heading) {
      section.emplace();
    }
  }
  return section;
}

// Whether `section` names the flag `escaped` ("\-\-tool") as a whole word.
bool NamesFlag(std::string_view section, std::string_view escaped) {
  // Every occurrence is tried, advancing by one, so "\-\-today" before a later "\-\-to\fR" does
  // not hide the match. An occurrence counts when the next character is neither a letter or digit
  // nor another escaped minus: "\-\-to\fR" counts, "\-\-today" and "\-\-to\-x" do not.
  for (size_t at = section.find(escaped); at != std::string_view::npos;
       at = section.find(escaped, at + 1)) {
    const std::string_view after = section.substr(at + escaped.size());
    const bool word_goes_on =
        !after.empty() &&
        (std::isalnum(static_cast<unsigned char>(after[0])) || after.starts_with("\\-"));
    if (!word_goes_on) return true;
  }
  return false;
}

Status CheckUsageCovered(std::string_view page, const std::vector<std::string>& usage) {
  // A flag is two dashes and a name of letters, digits and minuses; the capture drops the dashes.
  static const std::regex kFlag("--([A-Za-z0-9][A-Za-z0-9-]*)");
  for (const std::string& line : usage) {
    const size_t first = line.find(' ');
    if (first == std::string::npos) return PageFail("usage line without a sub-command: " + line);
    const size_t second = line.find(' ', first + 1);
    // The sub-command is the second word: "prog go [--fast]" gives "go"; a line of exactly two
    // words takes the rest of the line.
    const std::string command = line.substr(first + 1, second - first - 1);
    const auto section = Subsection(page, command);
    if (!section) {
      return PageFail(
          fmt::format("the page has no \".SS {}\" for the usage line {}", command, Quote(line)));
    }
    for (auto it = std::sregex_iterator(line.begin(), line.end(), kFlag);
         it != std::sregex_iterator(); ++it) {
      const std::string flag = (*it)[1].str();
      // The flag is looked for in the escaped form Escape gives it, the form it has in rendered
      // and hand-written roff alike.
      if (!NamesFlag(*section, Escape("--" + flag))) {
        return PageFail(fmt::format("the section {} does not describe --{} of the usage line {}",
                                    command, flag, Quote(line)));
      }
    }
  }
  return {};
}

}  // namespace

Result<std::vector<Flag>> ParseFlagList(std::string_view text, std::string_view command) {
  const std::vector<std::string_view> lines = Lines(text);
  const std::string heading = fmt::format("Usage of {}:", command);
  // The first line must be exactly "Usage of <command>:"; an empty text fails the same way,
  // quoting at most 200 characters.
  if (lines.empty() || lines[0] != heading) {
    return PageFail(fmt::format("the flag list of {} does not start with {}: {}", command,
                                Quote(heading), Quote(text.substr(0, 200))));
  }
  std::vector<Flag> flags;
  // Tells whether the current flag already has usage text, so its first usage line is appended
  // bare and each later one after a line feed.
  bool has_usage = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A usage line is accepted only after a flag; one before any flag, a blank line or any other
    // shape falls through to the error.
    if (line.starts_with(kUsageLine) && !flags.empty()) {
      // A usage text of several lines continues on lines indented like this.
      if (has_usage) flags.back().usage += '\n';
      flags.back().usage += line.substr(kUsageLine.size());
      has_usage = true;
    } else if (line.starts_with(kFlagLine) && line.size() > kFlagLine.size()) {
      std::string_view rest = line.substr(kFlagLine.size());
      Flag flag;
      // The name runs to the first space or tab; a space then starts the type, which runs to the
      // next tab: " string\tusage" gives type "string" and leaves "\tusage" for the inline usage
      // text.
      const size_t name_end = rest.find_first_of(" \t");
      flag.name = rest.substr(0, name_end);
      rest = name_end == std::string_view::npos ? "" : rest.substr(name_end);
      if (rest.starts_with(' ')) {
        const size_t type_end = rest.find('\t');
        flag.type = rest.substr(1, type_end == std::string_view::npos ? type_end : type_end - 1);
        rest = type_end == std::string_view::npos ? "" : rest.substr(type_end);
      }
      // A short flag line carries its usage text after a tab on the same line.
      has_usage = rest.starts_with('\t');
      if (has_usage) flag.usage = rest.substr(1);
      flags.push_back(std::move(flag));
    } else {
      return PageFail(
          fmt::format("unexpected line in the flag list of {}: {}", command, Quote(line)));
    }
  }
  return flags;
}

Result<std::vector<Option>> ParseQtOptions(std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  size_t i = 0;
  while (i < lines.size() && lines[i] != "Options:") ++i;
  if (i == lines.size()) {
    return PageFail("the help text has no \"Options:\" line: " + Quote(text.substr(0, 200)));
  }
  std::vector<Option> options;
  for (++i; i < lines.size() && !TrimSpace(lines[i]).empty(); ++i) {
    const std::string_view line = lines[i];
    if (line.starts_with(kFlagLine)) {
      // Names and description are split at the first double space after the indent: "  -h, --help
      // Displays..." gives "-h, --help"; a line without a double space has an empty description.
      const size_t gap = line.find("  ", 2);
      const std::string_view left = line.substr(2, gap == std::string_view::npos ? gap : gap - 2);
      Option option;
      if (gap != std::string_view::npos) option.description = TrimSpace(line.substr(gap));
      std::string_view names = left;
      // A value follows the names as " <name>" and must end the names part: "--agent <path>" gives
      // value "path" and the single name "--agent".
      if (const size_t value = names.find(" <"); value != std::string_view::npos) {
        if (!names.ends_with('>')) return PageFail("unexpected option line: " + Quote(line));
        option.value = names.substr(value + 2, names.size() - value - 3);
        names = names.substr(0, value);
      }
      while (!names.empty()) {
        const size_t comma = names.find(", ");
        option.names.emplace_back(names.substr(0, comma));
        names = comma == std::string_view::npos ? "" : names.substr(comma + 2);
      }
      options.push_back(std::move(option));
    } else if (line.starts_with("   ") && !options.empty()) {
      // A long description goes on in the description column.
      std::string& description = options.back().description;
      // Continuation lines are trimmed and joined with one space.
      if (!description.empty()) description += ' ';
      description += TrimSpace(line);
    } else {
      return PageFail("unexpected line among the options: " + Quote(line));
    }
  }
  // An "Options:" line followed by no option lines fails rather than rendering an empty list.
  if (options.empty()) return PageFail("the help text lists no options");
  return options;
}

Result<std::vector<std::string>> ParseUsage(std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  // The first line must be exactly "usage:"; later lines are trimmed and blank ones dropped, so a
  // successful result is never empty.
  if (lines.empty() || lines[0] != "usage:") {
    return PageFail("the usage text does not start with \"usage:\": " + Quote(text.substr(0, 200)));
  }
  std::vector<std::string> usage;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = TrimSpace(lines[i]);
    if (!line.empty()) usage.emplace_back(line);
  }
  if (usage.empty()) return PageFail("the usage text has no usage lines");
  return usage;
}

std::string Escape(std::string_view text) {
  std::string out;
  // Only a leading '.' or '\'' would make roff read the line as a request, so only the start gets
  // "\&"; elsewhere they stay: "a.b 'c'" is unchanged.
  if (text.starts_with('.') || text.starts_with('\'')) out = "\\&";
  for (const char c : text) {
    // A backslash becomes \e and each minus \-, so "--addr" renders as "\-\-addr"; all other
    // bytes, UTF-8 included, are copied.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> Expand(std::string_view page_template, const Runner& run,
                           std::string_view date) {
  std::string page;
  std::vector<std::string> usage;
  std::optional<std::string> version;
  for (const std::string_view line : Lines(page_template)) {
    // Directives must fill the whole line. The synopsis run has no arguments and its exit code is
    // not checked, so a program that prints its usage and exits 1 is accepted.
    if (line == "@SYNOPSIS@") {
      auto result = RunOk(run, {});
      if (!result) return Fail(result.error());
      auto parsed = ParseUsage(result->err);
      if (!parsed) return Fail(parsed.error());
      usage = std::move(*parsed);
      for (const std::string& usage_line : usage) page += RenderSynopsis(usage_line);
    } else if (line.starts_with("@FLAGS ") && line.ends_with('@')) {
      // Strips "@FLAGS " and the closing '@': "@FLAGS go@" gives "go".
      const std::string command(line.substr(7, line.size() - 8));
      auto flags = StableFlags(run, command);
      if (!flags) return Fail(flags.error());
      page += RenderFlags(*flags);
    } else if (line == "@OPTIONS@") {
      auto result = RunOk(run, {"--help"});
      if (!result) return Fail(result.error());
      if (result->exit_code != 0) {
        return PageFail(fmt::format("--help: exit status {}", result->exit_code));
      }
      auto options = ParseQtOptions(result->out);
      if (!options) return Fail(options.error());
      page += RenderOptions(*options);
    } else if (line.size() > 1 && line.starts_with('@') && line.ends_with('@')) {
      return PageFail("unknown directive " + std::string(line));
    } else {
      std::string text(line);
      // --version runs at most once, and only when some line holds @VERSION@; the result is kept
      // for later lines.
      if (text.find("@VERSION@") != std::string::npos && !version) {
        auto read = ReadVersion(run);
        if (!read) return Fail(read.error());
        version = std::move(*read);
      }
      if (version) ReplaceAll(text, "@VERSION@", *version);
      ReplaceAll(text, "@DATE@", date);
      page += text;
      // Each template line gets a line feed, so the page ends with one even when the template does
      // not.
      page += '\n';
    }
  }
  // The check runs on the finished page, so flags rendered by @FLAGS and hand-written ones both
  // count; without @SYNOPSIS@ usage stays empty and nothing is checked.
  if (!usage.empty()) {
    if (auto covered = CheckUsageCovered(page, usage); !covered) return Fail(covered.error());
  }
  return page;
}

}  // namespace tallo::manpage
