/*
 * Provides the test fakes: a shell-script agent steered by control files, a scratch home with a
 * fake pgrep, and a clock and ticker the test drives by hand. The test writes control files
 * through respond, block, createsFile and removesFile before the app runs the script. On each run
 * the script derives the same key from its arguments, appends them to calls.log and obeys
 * whichever control files exist, and calls() reads that log back. keyOf and the script's key rule
 * must stay in step, or the script finds no control files and answers with the defaults.
 */
#include "fake_agent.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tallo::app::testing {

// For example, checkArgs("codex") yields install-hooks --tool codex --check --json.
QStringList checkArgs(const QString& tool) {
  return {QStringLiteral("install-hooks"), QStringLiteral("--tool"), tool,
          QStringLiteral("--check"), QStringLiteral("--json")};
}

namespace {

// Mode 0755: the owner may read, write and run; group and others may read and run.
constexpr QFileDevice::Permissions kExecutable =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

// Parent directories are made first, and any existing content is replaced; a failed open aborts
// the whole test run through qFatal.
void writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write a test file");
  file.write(content);
}

// Each entry ends in a newline so the script's read -r loop sees every line, the last included;
// this does not create directories, so it relies on the control directory made by the constructor.
void appendLine(const QString& path, const QString& line) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) qFatal("cannot write a test file");
  file.write(line.toUtf8() + '\n');
}

// A missing file, such as the log before any call or after clearCalls, gives an empty list; the
// trailing newline is dropped, so "a\nb\n" becomes ["a", "b"] rather than ["a", "b", ""].
QStringList readLines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// The script keys its control files by the argument list: arguments joined by "_", every byte
// outside [A-Za-z0-9_.-] replaced by "_".
QString keyOf(const QStringList& arguments) {
  // For example, {"install-hooks", "--tool", "codex"} gives install-hooks_--tool_codex, the same
  // as the script's printf '%s_' with the last "_" cut; under LC_ALL=C each non-ASCII UTF-8 byte
  // becomes one "_" on both sides.
  QByteArray key = arguments.join(QLatin1Char('_')).toUtf8();
  for (char& c : key) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-';
    if (!plain) c = '_';
  }
  return QString::fromLatin1(key);
}

}  // namespace

FakeAgent::FakeAgent(const QString& path, const QString& controlDir)
    : m_path(path), m_controlDir(controlDir) {
  QDir().mkpath(controlDir);
  // Only %1 is filled in, with the control directory; the block wait polls 600 times at 0.1 s,
  // about 60 s, and then the call goes on even if never released.
  const QString script = QStringLiteral(R"sh(#!/bin/sh
ctl='%1'
key=$(printf '%s_' "$@" | LC_ALL=C tr -c 'A-Za-z0-9_.-' '_')
key=${key%_}
printf '%s\n' "$*" >> "$ctl/calls.log"
n=0
while [ -e "$ctl/$key.block" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
if [ -f "$ctl/$key.create" ]; then
  while IFS= read -r f; do mkdir -p "$(dirname "$f")"; : > "$f"; done < "$ctl/$key.create"
fi
if [ -f "$ctl/$key.remove" ]; then
  while IFS= read -r f; do rm -f "$f"; done < "$ctl/$key.remove"
fi
[ -f "$ctl/$key.out" ] && cat "$ctl/$key.out"
[ -f "$ctl/$key.err" ] && cat "$ctl/$key.err" >&2
status=0
[ -f "$ctl/$key.status" ] && status=$(cat "$ctl/$key.status")
exit "$status"
)sh")
                             .arg(controlDir);
  writeFile(path, script.toUtf8());
  QFile::setPermissions(path, kExecutable);
}

QString FakeAgent::controlFile(const QStringList& arguments, const char* suffix) const {
  return QDir(m_controlDir).filePath(keyOf(arguments) + QLatin1String(suffix));
}

// All three files are written, so an empty stdErr still leaves an empty .err file and a later
// respond fully replaces an earlier one.
void FakeAgent::respond(const QStringList& arguments, const QByteArray& stdOut,
                        const QByteArray& stdErr, int status) {
  writeFile(controlFile(arguments, ".out"), stdOut);
  writeFile(controlFile(arguments, ".err"), stdErr);
  writeFile(controlFile(arguments, ".status"), QByteArray::number(status));
}

void FakeAgent::block(const QStringList& arguments) {
  writeFile(controlFile(arguments, ".block"), {});
}

void FakeAgent::release(const QStringList& arguments) {
  QFile::remove(controlFile(arguments, ".block"));
}

// Repeated calls accumulate lines; the script creates each file empty, making its directory first.
void FakeAgent::createsFile(const QStringList& arguments, const QString& file) {
  appendLine(controlFile(arguments, ".create"), file);
}

void FakeAgent::removesFile(const QStringList& arguments, const QString& file) {
  appendLine(controlFile(arguments, ".remove"), file);
}

// Arguments are joined by spaces through "$*", so an argument holding a space cannot be told apart
// from two arguments.
QStringList FakeAgent::calls() const {
  return readLines(QDir(m_controlDir).filePath(QStringLiteral("calls.log")));
}

void FakeAgent::clearCalls() {
  QFile::remove(QDir(m_controlDir).filePath(QStringLiteral("calls.log")));
}

FakeEnvironment::FakeEnvironment() {
  QDir(m_dir.path()).mkpath(QStringLiteral("home"));
  m_agent = std::make_unique<FakeAgent>(m_dir.filePath(QStringLiteral("app/tallo-agent")),
                                        m_dir.filePath(QStringLiteral("agent-control")));
  m_pgrep = m_dir.filePath(QStringLiteral("bin/pgrep"));
  // The fake pgrep logs its arguments and exits with the status in pgrep.status, or 1 when that
  // file is absent, so the daemon reads as not running until setDaemonRunning(true).
  writeFile(m_pgrep, QStringLiteral(R"sh(#!/bin/sh
printf '%s\n' "$*" >> '%1/pgrep.log'
exit "$(cat '%1/pgrep.status' 2>/dev/null || echo 1)"
)sh")
                         .arg(m_dir.path())
                         .toUtf8());
  QFile::setPermissions(m_pgrep, kExecutable);
}

QString FakeEnvironment::homePath(const QString& relative) const {
  return QDir(home()).filePath(relative);
}

ServiceConfig FakeEnvironment::config(Platform platform) const {
  ServiceConfig config;
  config.platform = platform;
  config.homeDir = home();
  config.agentResourcePath = m_agent->path();
  config.pgrepProgram = m_pgrep;
  config.relayUrl = relayUrl;
  return config;
}

void FakeEnvironment::setDaemonRunning(bool running) {
  writeFile(m_dir.filePath(QStringLiteral("pgrep.status")), running ? "0" : "1");
}

QStringList FakeEnvironment::pgrepCalls() const {
  return readLines(m_dir.filePath(QStringLiteral("pgrep.log")));
}

void FakeEnvironment::createFile(const QString& path, bool executable) {
  writeFile(path, "#!/bin/sh\nexit 0\n");
  if (executable) QFile::setPermissions(path, kExecutable);
}

void FakeEnvironment::markInstalled() {
  createFile(unitPath());
  const QString target = homePath(QStringLiteral(".tallo/bin/tallo-agent"));
  QDir().mkpath(QFileInfo(target).absolutePath());
  // If the target already exists, QFile::copy leaves it as it is.
  QFile::copy(m_agent->path(), target);
}

QString FakeEnvironment::unitPath() const {
  return homePath(QStringLiteral(".config/systemd/user/tallo-agent.service"));
}

QDateTime FakeClock::now() const {
  // The mutex lets app threads and the test read and change the clock at the same time.
  std::lock_guard lock(m_mu);
  return m_now;
}

void FakeClock::sleepFor(std::chrono::milliseconds duration) const {
  std::lock_guard lock(m_mu);
  // No real wait happens; only the duration is recorded.
  m_sleeps.push_back(duration);
}

void FakeClock::set(QDateTime now) {
  std::lock_guard lock(m_mu);
  m_now = std::move(now);
}

void FakeClock::advance(std::chrono::seconds by) {
  std::lock_guard lock(m_mu);
  m_now = m_now.addSecs(by.count());
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(m_mu);
  return m_sleeps;
}

void FakeTicker::start(std::chrono::milliseconds period, std::function<void()> onTick) {
  // Only stores the callback; nothing ticks until the test calls fire().
  m_period = period;
  m_onTick = std::move(onTick);
}

// Clearing the callback makes running() false and turns later fire() calls into no-ops.
void FakeTicker::stop() { m_onTick = nullptr; }

void FakeTicker::fire() {
  if (m_onTick) m_onTick();
}

}  // namespace tallo::app::testing
