// The per-user service manager that starts the agent's service at login and again whenever it
// ends: launchd with a LaunchAgent in the user's GUI domain on macOS, the systemd user instance
// with a user unit on Linux. Both are compiled on every system; NewServiceManager picks the one
// of Current(), so tests on Linux drive the launchd path against a fake `launchctl`.
//
// Every launchctl and systemctl call runs with a deadline (ServiceManagerOptions::deadline): a
// tool that hangs is killed and its call counts as failed, so no command waits forever.
// The job definitions are described in docs/login-service.md.
// Objects are not thread-safe; each belongs to one command.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallo::platform {

// The launchd job label; also the name the job has in messages on macOS.
inline constexpr std::string_view kDaemonLabel = "com.vask.tallo.agent";
// The systemd user unit's name.
inline constexpr std::string_view kSystemdUnitName = "tallo-agent.service";

// The inputs of the job definition.
struct DaemonConfig {
  std::string label;
  std::vector<std::string> args;  // the program and its arguments
  std::string log_path;           // standard output and error are appended here
};

// ~/.tallo/logs/agent.log, or the home-directory error.
Result<std::string> daemonLogPath();

// How messages name the job and its definition file on this platform.
struct ServiceNames {
  std::string_view kind;  // "LaunchAgent" / "systemd user unit"
  std::string_view job;   // the label / the unit name
  std::string_view dir;   // "LaunchAgents dir" / "systemd user unit dir"
  std::string_view file;  // "plist" / "unit"
};

// What the service manager says about the job.
struct JobStatus {
  // The manager knows the job and runs it or will run it again; false when it is not loaded
  // (launchd) or neither active nor on its way there (systemd).
  bool loaded = false;
  // Status lines as "state = …", "pid = …", "last exit code = …", in the manager's order.
  std::vector<std::string> lines;
};

struct ServiceManagerOptions {
  // How long one launchctl or systemctl call may run before it is killed.
  std::chrono::milliseconds deadline{10000};
  // Loading steps that fail are tried this often in all, with `pause` after each failure.
  int attempts = 10;
  std::chrono::milliseconds pause{300};
  // Waits between attempts; empty means really sleeping. Tests count the pauses instead.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  virtual const ServiceNames& Names() const = 0;
  // The job definition's path: ~/Library/LaunchAgents/com.vask.tallo.agent.plist, or
  // $XDG_CONFIG_HOME/systemd/user/tallo-agent.service (~/.config when XDG_CONFIG_HOME is unset,
  // empty or relative). Fails only when the home directory is unknown.
  virtual Result<std::string> DefinitionPath() const = 0;
  // The definition's text. Fails when a value cannot be carried by the format (a control
  // character, invalid UTF-8; on Linux a program path systemd refuses to start).
  virtual Result<std::string> Render(const DaemonConfig& config) const = 0;
  // Succeeds when the service manager can be used from this session at all. Fails with a
  // message that says it cannot and how to run the service by hand instead (launchd: always
  // succeeds).
  virtual Status CheckAvailable() = 0;
  // Loads the job from the definition at `path` (replacing a loaded one) and starts it now.
  // A failing step is retried; when every attempt fails the error reads "launchctl bootstrap:
  // <failure>: <output>" or "systemctl <step>: <failure>: <output>".
  virtual Status Load(const std::string& path) = 0;
  // The job's state. Fails only when the service manager cannot be asked (systemd: no user
  // instance reachable, with the same message as CheckAvailable).
  virtual Result<JobStatus> Query() = 0;
  // Stops the job and takes it out of the service manager. nullopt when that worked, else what
  // the tool said (its output without surrounding white space, or the failure when it said
  // nothing).
  virtual std::optional<std::string> Unload() = 0;
  // Tells the service manager that the definition file is gone (systemd: daemon-reload); the
  // result does not matter.
  virtual void Forget() = 0;
};

// The service manager of Current().
std::unique_ptr<ServiceManager> NewServiceManager(ServiceManagerOptions options = {});
// launchd through `launchctl` (Tool::kLaunchctl), in the domain gui/<uid>.
std::unique_ptr<ServiceManager> NewLaunchdManager(ServiceManagerOptions options = {});
// The systemd user instance through `systemctl --user` (Tool::kSystemctl).
std::unique_ptr<ServiceManager> NewSystemdManager(ServiceManagerOptions options = {});

}  // namespace tallo::platform
