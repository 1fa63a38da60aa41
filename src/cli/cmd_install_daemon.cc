// `tallo-agent install-daemon`: runs the service at login and brings it back when it ends
// (launchd on macOS, the systemd user instance on Linux); --check reports, --uninstall removes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/fs.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "platform/platform.h"

namespace tallo::cli {
namespace {

// Used for the status-1 outcomes of --check. It ends through std::exit, which runs normal exit
// handling, unlike FatalMessage's _exit.
[[noreturn]] void ExitWith(int status) {
  std::fflush(stdout);
  std::exit(status);
}

// Checks run in order and stop at the first failure. A missing definition file exits 1, a failing
// Query is fatal, and a job that is not loaded exits 1. Otherwise it prints each status line
// indented, plus the log path when one can be located, and returns so the command exits 0.
void daemonCheck(platform::ServiceManager& manager, const std::string& path) {
  const auto& names = manager.Names();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    WriteOut(fmt::format("not installed (no {})\n", path));
    ExitWith(1);
  }
  WriteOut(fmt::format("{} present: {}\n", names.file, path));
  auto status = manager.Query();
  if (!status) fatal("{}", status.error().Message());
  if (!status->loaded) {
    WriteOut(fmt::format(
        "{} exists but the job is NOT loaded — run `tallo-agent install-daemon` again\n",
        names.file));
    ExitWith(1);
  }
  for (const std::string& line : status->lines) WriteOut(fmt::format("  {}\n", line));
  if (auto log = platform::daemonLogPath()) WriteOut(fmt::format("  log = {}\n", *log));
}

}  // namespace

void WriteOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A message from Unload is reported but not fatal, so the definition is still deleted. A missing
// file (ENOENT) is accepted, so uninstalling twice still reaches "removed".
void daemonUninstall(platform::ServiceManager& manager, const std::string& path) {
  if (auto said = manager.Unload()) WriteOut(fmt::format("(job was not loaded: {})\n", *said));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    fatal("remove {}: {}", path, Error::FromErrno(errno).Message());
  }
  manager.Forget();
  const auto& names = manager.Names();
  WriteOut(fmt::format("removed {} {}\n", names.kind, names.job));
}

// --check is handled before --uninstall, and both return before CheckAvailable is consulted. Only
// an install needs the manager to be available.
void cmdInstallDaemon(Args args) {
  FlagSet flags("install-daemon");
  const std::string* addr = flags.String(
      "addr", "", "LAN listen address to pass to serve (default: serve's own default)");
  const std::string* relay =
      flags.String("relay", "", "cloud Relay base URL — enables 开档 background push");
  const bool* check = flags.Bool(
      "check", false, "report whether the LaunchAgent is installed and loaded, change nothing");
  const bool* uninstall = flags.Bool("uninstall", false, "unload and remove the LaunchAgent");
  flags.ParseOrExit(args);

  auto manager = platform::NewServiceManager();
  const auto& names = manager->Names();
  auto path = manager->DefinitionPath();
  if (!path) fatal("locate {}: {}", names.dir, path.error().Message());
  if (*check) {
    daemonCheck(*manager, *path);
    return;
  }
  if (*uninstall) {
    daemonUninstall(*manager, *path);
    return;
  }
  if (auto available = manager->CheckAvailable(); !available)
    fatal("{}", available.error().Message());

  auto exe = platform::ExecutablePath();
  if (!exe) fatal("locate own binary: {}", exe.error().Message());
  char resolved[PATH_MAX];
  if (::realpath(exe->c_str(), resolved) == nullptr) {
    fatal("resolve own binary: {}", Error::FromErrno(errno, "realpath", *exe).Message());
  }
  platform::DaemonConfig config{std::string(platform::kDaemonLabel), {resolved, "serve"}, ""};
  if (!addr->empty()) config.args.insert(config.args.end(), {"--addr", *addr});
  if (!relay->empty()) config.args.insert(config.args.end(), {"--relay", *relay});

  auto log = platform::daemonLogPath();
  if (!log) fatal("locate log dir: {}", log.error().Message());
  config.log_path = *log;
  // The log lives in ~/.tallo, which must be the user's own directory.
  if (auto own = EnsurePrivateDir(DirName(DirName(*log))); !own)
    fatal("create log dir: {}", own.error().Message());
  // The log's own directory is created mode 0700, one level below the private directory made just
  // above.
  if (auto made = MakeDirs(DirName(*log), 0700); !made)
    fatal("create log dir: {}", made.error().Message());
  // The definition's directory is created 0755, independently of the log directories.
  if (auto made = MakeDirs(DirName(*path), 0755); !made) {
    fatal("create {}: {}", names.dir, made.error().Message());
  }
  auto text = manager->Render(config);
  if (!text) fatal("render {}: {}", names.file, text.error().Message());
  std::vector<std::string> shown;
  // The service's arguments are printed, and a relay URL may carry credentials.
  for (const std::string& arg : config.args) shown.push_back(RedactUrl(arg));
  ReplaceOptions write;
  // Credentials in the relay URL stay readable by the user alone.
  write.mode = shown == config.args ? 0644 : 0600;
  // Load runs only after this write succeeds, so the manager is handed the freshly rendered
  // definition.
  if (auto written = ReplaceFile(*path, *text, write); !written) {
    fatal("write {}: {}", *path, written.error().Message());
  }
  // A failing Load is fatal, and the definition file written above stays in place.
  if (auto loaded = manager->Load(*path); !loaded) fatal("{}", loaded.error().Message());

  WriteOut(fmt::format("installed {} {}\n", names.kind, names.job));
  WriteOut(fmt::format("  {:<7}{}\n", fmt::format("{}:", names.file), *path));
  // The redacted copy is printed, never config.args, so credentials in the relay URL stay off the
  // terminal.
  WriteOut(fmt::format("  runs:  {}\n", Join(shown, " ")));
  WriteOut(fmt::format("  log:   {}\n", *log));
  WriteOut(
      "It starts at login and restarts if it exits. `tallo-agent install-daemon --check` to "
      "verify.\n");
  // The LAN-only note is printed only when --relay was left empty.
  if (relay->empty())
    WriteOut("Note: 关档 only (LAN). Pass --relay <url> to also push through the cloud.\n");
}

}  // namespace tallo::cli
