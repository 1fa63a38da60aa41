// tallo-manpage: makes a manual page from a template and the texts the program prints about
// itself (see manpage.h). Used by the build:
//   tallo-manpage -program bin/tallo-agent -template tallo-agent.1.in -output tallo-agent.1
//                 -date 2025-01-31
// Exit status 0 with the page written; 1 with a message and no page; 2 for a flag error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/fs.h"
#include "base/process.h"
#include "man/manpage.h"

namespace {

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "tallo-manpage: %s\n", message.c_str());
  std::exit(1);
}

// The environment of the program's runs: the same on every machine, so the page is too. HOME is
// "~", so a default under the home directory reads as "~/..."; sanitizer builds report no leaks
// at exit (Qt keeps some); a Qt program needs no display.
std::vector<std::string> RunEnvironment() {
  std::vector<std::string> env = {"HOME=~", "LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0",
                                  "QT_QPA_PLATFORM=offscreen"};
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) {
    env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  }
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  tallo::FlagSet flags("tallo-manpage");
  const std::string* program = flags.String("program", "", "the program the page describes");
  const std::string* page_template = flags.String("template", "", "the page template");
  const std::string* output = flags.String("output", "", "the page to write");
  const std::string* date = flags.String("date", "", "the page's date, e.g. 2025-01-31");
  flags.ParseOrExit(args);
  if (program->empty() || page_template->empty() || output->empty() || date->empty()) {
    Die("-program, -template, -output and -date are all needed");
  }

  std::ifstream in(*page_template, std::ios::binary);
  if (!in) Die(fmt::format("cannot read {}", *page_template));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const std::vector<std::string> env = RunEnvironment();
  const tallo::manpage::Runner run = [&](const std::vector<std::string>& program_args) {
    tallo::RunOptions options;
    options.argv = {*program};
    options.argv.insert(options.argv.end(), program_args.begin(), program_args.end());
    options.env = env;
    options.timeout = std::chrono::seconds(60);
    return tallo::Run(options);
  };
  auto page = tallo::manpage::Expand(text, run, *date);
  if (!page) Die(fmt::format("{}: {}", *page_template, page.error().Message()));
  if (auto written = tallo::ReplaceFile(*output, *page); !written) {
    Die(written.error().Message());
  }
  return 0;
}
