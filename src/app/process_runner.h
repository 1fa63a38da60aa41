// The seam over child processes. Every outside program the app runs (the agent, pgrep) goes
// through a ProcessRunner, so the app logic can be driven against fake programs in tests.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <expected>
#include <shared_mutex>

namespace tallo::app {

// The outcome of one child process.
struct RunResult {
  QString stdOut;  // standard output, decoded as UTF-8 (invalid sequences become U+FFFD)
  QString stdErr;  // standard error, decoded the same way
  int status = 0;  // exit status; a child ended by a signal gives 128 + the signal's number
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs `program` with `arguments` (the program name is not among them), inheriting the app's
  // environment, working directory and standard input, and blocks until it has exited. A
  // non-zero status is not an error here. The error value is a description of why the process
  // could not be started (or, with a limit, that it was stopped for running too long).
  // Safe to call from any thread, also from several at once.
  virtual std::expected<RunResult, QString> run(
      const QString& program, const QStringList& arguments,
      std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) const = 0;
};

// Starting a child and writing a program file the app will run must not overlap: a child forked
// while the file is open for writing keeps it open until its own exec, and running the file in
// that moment fails with "Text file busy". QProcessRunner starts each child under a shared hold
// of this lock; code that writes such a file holds it exclusively until the file is closed.
std::shared_mutex& childStartLock();

// Runs real child processes with QProcess (blocking waits, so it needs no event loop).
class QProcessRunner final : public ProcessRunner {
 public:
  std::expected<RunResult, QString> run(
      const QString& program, const QStringList& arguments,
      std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) const override;
};

}  // namespace tallo::app
