// Child processes: argument vectors only (never a shell), every child waited for, secrets only
// on standard input. Children inherit no descriptors but their standard streams, no blocked
// signals and no ignored SIGPIPE.
#pragma once

#include <string>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace tallo {

struct RunResult {
  int exit_code = -1;     // the exit status, or -1 when the child was ended by a signal
  int term_signal = 0;    // the signal that ended it, or 0
  std::string out;        // captured standard output (empty when not captured)
  std::string err;        // captured standard error (empty when not captured)
  bool ok() const { return exit_code == 0; }
};

struct RunOptions {
  std::vector<std::string> argv;          // argv[0] is the program's path
  std::optional<std::string> input;       // written to standard input, then closed; else /dev/null
  bool capture_out = true;                // otherwise /dev/null
  bool capture_err = true;                // otherwise /dev/null
};

// Runs a program to its end. Fails only when it cannot be started ("fork/exec PATH: ...").
Result<RunResult> Run(const RunOptions& options);

// The error for a run that did not succeed: "exit status N" or "signal: NAME".
Error ExitError(const RunResult& result);

// A long-running child with standard input, output and error on /dev/null.
class Child {
 public:
  static Result<Child> Start(const std::vector<std::string>& argv);
  Child() = default;
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  ~Child();  // kills and waits for a child still running
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Kills the child (SIGKILL) and waits for it; does nothing when there is none.
  void KillAndWait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Looks a program name up on PATH (a name with a "/" is checked as is). Fails with
// "exec: \"NAME\": executable file not found in $PATH".
Result<std::string> LookPath(const std::string& name);

}  // namespace tallo
