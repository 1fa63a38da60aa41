// Test support for the control app: a scratch home directory, a fake tallo-agent (a shell
// script that records its arguments and answers as told, per argument list), a fake pgrep, and
// a clock and tick the test drives by hand.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "app/agent_service.h"
#include "app/clock.h"
#include "app/service_config.h"

namespace tallo::app::testing {

// The agent calls the app makes, as argument lists to tell the fake agent how to answer.
inline const QStringList kInstallHooks{QStringLiteral("install-hooks")};
inline const QStringList kInstallCodexHooks{QStringLiteral("install-hooks"),
                                            QStringLiteral("--tool"), QStringLiteral("codex")};
inline const QStringList kPairEmit{QStringLiteral("pair"), QStringLiteral("--emit")};
inline const QStringList kInstallDaemon{QStringLiteral("install-daemon")};
inline const QStringList kUninstall{QStringLiteral("uninstall")};
// The hook check of one tool: install-hooks --tool <tool> --check --json.
QStringList checkArgs(const QString& tool);

// A fake agent program. Each call appends its arguments, joined by single spaces, to a log;
// then, for its argument list, it may wait until released, create or remove files, and write
// the chosen standard output and standard error before exiting with the chosen status
// (0, and no output, unless told otherwise).
class FakeAgent {
 public:
  // Writes the script to `path` (mode 0755), keeping its control files in `controlDir`.
  FakeAgent(const QString& path, const QString& controlDir);

  const QString& path() const { return m_path; }

  void respond(const QStringList& arguments, const QByteArray& stdOut,
               const QByteArray& stdErr = {}, int status = 0);
  // The call with these arguments waits until release() (at most 60 s).
  void block(const QStringList& arguments);
  void release(const QStringList& arguments);
  // The call with these arguments creates (empty) or removes this file before answering.
  void createsFile(const QStringList& arguments, const QString& file);
  void removesFile(const QStringList& arguments, const QString& file);
  // Every call so far, in order, as its arguments joined by single spaces.
  QStringList calls() const;
  void clearCalls();

 private:
  QString controlFile(const QStringList& arguments, const char* suffix) const;

  QString m_path;
  QString m_controlDir;
};

// A scratch home with a fake agent (the app's "shipped" copy) and a fake pgrep whose answer
// the test sets.
class FakeEnvironment {
 public:
  FakeEnvironment();

  bool isValid() const { return m_dir.isValid(); }
  QString home() const { return m_dir.filePath(QStringLiteral("home")); }
  QString homePath(const QString& relative) const;
  FakeAgent& agent() const { return *m_agent; }
  // The configuration of the app: Linux paths, this home, the fake agent as the shipped copy,
  // no system directories to search, and the given relay URL.
  ServiceConfig config(Platform platform = Platform::Linux) const;
  // Makes pgrep report a running (true) or absent (false) service.
  void setDaemonRunning(bool running);
  QStringList pgrepCalls() const;
  // Creates a file (and its directories); `executable` sets mode 0755.
  void createFile(const QString& path, bool executable = false);
  // The login service file on Linux.
  QString unitPath() const;
  // Makes the home look installed: the login service file, and the fake agent copied to
  // ~/.tallo/bin.
  void markInstalled();

  QString relayUrl;

 private:
  QTemporaryDir m_dir;
  std::unique_ptr<FakeAgent> m_agent;
  QString m_pgrep;
};

// A wall clock the test sets; sleeps return at once and are recorded.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(QDateTime start) : m_now(std::move(start)) {}
  QDateTime now() const override;
  void sleepFor(std::chrono::milliseconds duration) const override;
  void set(QDateTime now);
  void advance(std::chrono::seconds by);
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex m_mu;
  QDateTime m_now;
  mutable std::vector<std::chrono::milliseconds> m_sleeps;
};

// A tick the test fires by hand.
class FakeTicker final : public Ticker {
 public:
  void start(std::chrono::milliseconds period, std::function<void()> onTick) override;
  void stop() override;
  void fire();
  std::chrono::milliseconds period() const { return m_period; }
  bool running() const { return static_cast<bool>(m_onTick); }

 private:
  std::chrono::milliseconds m_period{0};
  std::function<void()> m_onTick;
};

}  // namespace tallo::app::testing
