// Child processes, the one way the system runs another program: argument vectors only (never a
// shell), every child waited for, secrets only on standard input. Children inherit no
// descriptors but their standard streams, no blocked signals and default signal actions.
//
// Writing to a child that has stopped reading never raises SIGPIPE in the caller: the write
// fails with EPIPE instead, without changing the process's signal settings.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace tallo {

struct RunResult {
  int exit_code = -1;      // the exit status, or -1 when the child was ended by a signal
  int term_signal = 0;     // the signal that ended it, or 0
  bool timed_out = false;  // the deadline passed: the child was killed (SIGKILL) and reaped
  std::string out;         // captured standard output (empty when not captured)
  std::string err;         // captured standard error (empty when not captured or merged)
  bool Ok() const { return exit_code == 0; }
};

struct RunOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The child's exact environment ("NAME=value" entries); nullopt passes this process's own.
  std::optional<std::vector<std::string>> env;
  std::string dir;                   // working directory; empty keeps this process's
  std::optional<std::string> input;  // written to standard input, then closed; else /dev/null
  // Written instead of `input` when set: text the caller keeps alive for the call, so that Run
  // makes no copy of it (a secret held in a buffer that wipes itself).
  std::optional<std::string_view> input_view;
  // When set, captured standard output is read straight into it instead of RunResult::out, so
  // that no buffer of Run's own holds it (a secret's text).
  ByteSink* out_sink = nullptr;
  bool capture_out = true;  // otherwise /dev/null
  bool capture_err = true;  // otherwise /dev/null
  bool merge_err = false;   // standard error goes into `out`, interleaved
  // How long the child may run; when it passes, the child is killed and reaped and the result
  // has `timed_out` set. Zero waits for as long as it takes.
  std::chrono::milliseconds timeout{0};
};

// Runs a program to its end (or its deadline). Fails only when it cannot be started
// ("fork/exec PATH: ..."). Run waits for its child, so only the death of this process can leave
// the child behind: on Linux the child is then killed too (the parent-death signal), so a
// process stopped while a tool hangs leaves no tool running.
Result<RunResult> Run(const RunOptions& options);

// The error for a run that did not succeed: "exit status N", "signal: NAME", or
// "timed out after N ms".
Error ExitError(const RunResult& result);

struct ChildOptions {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // as in RunOptions
  std::string dir;                              // as in RunOptions
  std::string stdin_path = "/dev/null";         // file opened read-only as standard input
  bool pipe_in = false;   // standard input on a pipe fed by WriteInput instead of stdin_path
  bool pipe_out = false;  // standard output on a pipe read by NextOutLine; else /dev/null
  bool pipe_err = false;  // standard error on a pipe read by NextErrLine; else /dev/null
  bool new_process_group = false;  // the child leads a process group of its own
  // On Linux, the child is killed (SIGKILL) when the thread that started it ends, which in
  // practice means when this process dies, even by SIGKILL; start such a child from a thread
  // that lives as long as the child should. Elsewhere nothing ends it.
  bool end_with_parent = false;
  // Standard output and error both appended to this file (created with mode 0600) instead of
  // pipes or /dev/null.
  std::string output_path;
};

// A long-running child. Destroying it kills (SIGKILL) and reaps a child still running.
// Not thread-safe: one owner uses it.
class Child {
 public:
  // Standard input, output and error on /dev/null.
  static Result<Child> Start(const std::vector<std::string>& argv);
  static Result<Child> Start(const ChildOptions& options);
  Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t Pid() const;
  bool Running() const;
  // Sends a signal to a child still running; false when there is none or kill fails.
  bool Signal(int sig) const;
  // Kills the child (SIGKILL) and waits for it; does nothing when there is none.
  void KillAndWait();
  // Writes to the child's piped standard input, waiting while the pipe is full; false when the
  // child stopped reading (no SIGPIPE is raised) or there is no pipe.
  bool WriteInput(std::string_view data);
  // Closes the piped standard input, so the child reads its end.
  void CloseInput();
  // Waits up to `limit` for the child to end, reading its piped output meanwhile, then collects
  // what it still wrote (bounded, in case a grandchild holds the pipes). Returns the exit
  // status, 128 plus the signal number for a child ended by a signal, or nullopt when it did
  // not end in time. Once it has ended, later calls return the same status.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // The next complete line (without its line feed) of piped standard output or error, waiting
  // up to `limit`; nullopt at the deadline or when the stream has ended.
  std::optional<std::string> NextOutLine(std::chrono::milliseconds limit);
  std::optional<std::string> NextErrLine(std::chrono::milliseconds limit);
  // What has been read from the pipes and not yet taken as a line.
  const std::string& Out() const;
  const std::string& Err() const;

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Looks a program name up on PATH (a name with a "/" is checked as is). Fails with
// "exec: \"NAME\": executable file not found in $PATH".
Result<std::string> LookPath(const std::string& name);

}  // namespace tallo
