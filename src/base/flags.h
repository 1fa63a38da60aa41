// Command-line flags, in the conventions every sub-command shares:
// -name and --name; a value as -name=value or as the next argument; booleans bare or
// -name=true|false; "--" ends the flags; parsing stops at the first non-flag argument.
//
// Errors ("flag provided but not defined: -x", "invalid value ...", "bad flag syntax: ...",
// "flag needs an argument: -x") are written with the flag list to the error stream; a URL in
// them has its user information masked ("https://***@host/..."), so a mistyped flag never shows
// a password. -h, -help
// and --help (unless defined) print the flag list. ParseOrExit exits 2 on an error and 0 on help;
// Parse reports the outcome and, with a null stream, is silent (the hook command's mode).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tallo {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  // `name` appears in "Usage of NAME:". `out` receives complaints and the flag list (nullptr:
  // silent).
  explicit FlagSet(std::string name, FILE* out = stderr);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns a pointer to the flag's value, owned by the set.
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  // Unsigned flags; "uint" in the flag list. `max` bounds the value ("value out of range").
  uint64_t* Uint(const std::string& name, uint64_t def, std::string usage,
                 uint64_t max = UINT64_MAX);

  Outcome Parse(std::span<const std::string> args);
  // Exits the process with status 2 on an error and 0 on a help request.
  void ParseOrExit(std::span<const std::string> args);

  // Writes "Usage of NAME:" and the flag list.
  void PrintUsage() const;
  std::string Defaults() const;
  // Arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // The message of the last error (without the flag list).
  const std::string& ErrorMessage() const { return error_; }

 private:
  struct Flag;
  static std::unique_ptr<Flag> NewFlag(int kind, const std::string& name, std::string usage,
                                       std::string def_text);
  Outcome Fail(std::string message);
  std::string name_;
  FILE* out_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace tallo
