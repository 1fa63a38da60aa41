#include "app/process_runner.h"

#include <QProcess>
#include <mutex>

namespace tallo::app {

std::shared_mutex& childStartLock() {
  static std::shared_mutex lock;
  return lock;
}

std::expected<RunResult, QString> QProcessRunner::run(const QString& program,
                                                      const QStringList& arguments,
                                                      std::chrono::milliseconds limit) const {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setInputChannelMode(QProcess::ForwardedInputChannel);
  process.setProcessChannelMode(QProcess::SeparateChannels);
  {
    // Held until the child has run its exec, which closes what it inherited.
    const std::shared_lock starting(childStartLock());
    process.start();
    if (!process.waitForStarted(-1)) {
      return std::unexpected(process.errorString());
    }
  }
  // QProcess drains both pipes while it waits, so neither can fill up and stall the child.
  const int waitMs = limit.count() > 0 ? static_cast<int>(limit.count()) : -1;
  if (!process.waitForFinished(waitMs) && process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(-1);
    return std::unexpected(
        QStringLiteral("%1 did not finish within %2 ms").arg(program).arg(limit.count()));
  }
  RunResult result;
  result.stdOut = QString::fromUtf8(process.readAllStandardOutput());
  result.stdErr = QString::fromUtf8(process.readAllStandardError());
  if (process.exitStatus() == QProcess::CrashExit) {
    // For a child ended by a signal QProcess reports the signal's number as the exit code.
    result.status = 128 + process.exitCode();
  } else {
    result.status = process.exitCode();
  }
  return result;
}

}  // namespace tallo::app
