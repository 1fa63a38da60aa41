// Operating-system facilities and outside tools. Every module reaches the home directory, the
// host name, the running executable, the network interfaces, every outside tool and the login
// service manager through here, so tests can replace each of them.
//
// Both the macOS and the Linux behaviour are compiled on every system and chosen at run time
// (Current()); the developer setting TALLO_PLATFORM=mac|linux forces one, which lets tests on
// Linux drive the macOS code paths against fake tools.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallo::platform {

enum class Os { kMac, kLinux };
Os Current();

Result<std::string> HomeDir();
Result<std::string> HostName();
// The running program's file with every symbolic link resolved.
Result<std::string> ExecutablePath();
// The path by which the running program was started, made absolute against the working
// directory (a leading "./" dropped) and cleaned, symbolic links kept: what a hook command
// should name so it survives an upgrade that swaps the link's target. A bare program name is
// looked up on PATH as the shell did. Fails with "cannot find executable path".
Result<std::string> InvokedPath();
// Records argv[0] for InvokedPath; main calls it first.
void RecordInvocation(const char* argv0);

// Outside tools. Each has a default location (an absolute path, or a bare name looked up on
// PATH when used); the environment variable TALLO_TOOL_<NAME> (e.g. TALLO_TOOL_SECURITY,
// TALLO_TOOL_DNS_SD) or SetToolPath replaces it.
enum class Tool {
  kSecurity,
  kScutil,
  kLaunchctl,
  kDnsSd,
  kPgrep,
  kSystemctl,
  kSecretTool,
  kAvahiPublish
};
// The configured path or bare name of a tool.
std::string ToolPath(Tool tool);
// The tool's path resolved against PATH when it is a bare name; an error when not found.
Result<std::string> ResolveTool(Tool tool);
void SetToolPath(Tool tool, std::string path);  // empty restores the default

// One address of a network interface.
struct InterfaceAddr {
  bool v6 = false;               // false: ip[0..3] is an IPv4 address
  std::array<uint8_t, 16> ip{};  // network byte order
  bool has_mask = false;         // an interface network address (address with mask)
  // The IPv4 address when the address is IPv4 or an IPv4-mapped IPv6 address.
  bool AsV4(std::array<uint8_t, 4>& out) const;
};

struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddr> addrs;
  bool addrs_failed = false;  // listing this interface's addresses failed
};

using InterfaceLister = std::function<Result<std::vector<Interface>>()>;
// The machine's interfaces in the system's order.
Result<std::vector<Interface>> Interfaces();
// Replaces the interface source (nullptr restores the system's); for tests.
void SetInterfaceLister(InterfaceLister lister);

// The computer's user-visible name: macOS's ComputerName (`scutil --get ComputerName`, bounded to
// 2 s), Linux's pretty host name from /etc/machine-info; nullopt when there is none.
std::optional<std::string> ComputerName();
// The computer's display name, never empty (see ChooseDisplayName).
std::string desktopDisplayName();
// The rules behind desktopDisplayName: the computer name without its duplicate counter, else the
// host name without ".local", else "desktop". Absent values are sources that failed.
std::string ChooseDisplayName(const std::optional<std::string>& computer_name,
                              const std::optional<std::string>& host_name);
// The text without a trailing duplicate counter such as " (2)", trimmed.
std::string stripDupSuffix(std::string_view text);

// The argument vector of the tool that registers a DNS-SD service until it is killed: `dns-sd -R
// INSTANCE TYPE local PORT TXT`; on Linux, when dns-sd is not installed, `avahi-publish-service --
// INSTANCE TYPE PORT TXT`. Fails with the dns-sd lookup error when no tool is available.
Result<std::vector<std::string>> AdvertiseCommand(std::string_view instance,
                                                  std::string_view service_type, uint16_t port,
                                                  std::string_view txt);

// The argument list a running process was started with (for a script, the interpreter's
// arguments come first). Fails when the process is gone or its arguments cannot be read (for
// example another user's process): "process PID: ...".
Result<std::vector<std::string>> ProcessArguments(pid_t pid);

// Gives memory that the allocator keeps but no longer uses back to the system, where the
// allocator can (glibc's malloc_trim, macOS's malloc zones); does nothing elsewhere. Takes time
// in proportion to the heap; thread-safe.
void ReleaseFreeMemory();

// TCP keepalive on a connected socket, so that a peer that vanished without closing (a phone
// that left the network) is noticed: probes start after `idle` without traffic, follow every
// `interval`, and after `probes` unanswered ones the system ends the connection. Where the
// system can (Linux's TCP_USER_TIMEOUT, macOS's TCP_RXT_CONNDROPTIME), data left unacknowledged
// for as long (idle + interval x probes) ends it too, since a connection that keeps sending is
// never idle enough for probes. Fails with the system's error ("setsockopt: ...").
struct KeepAlive {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  int probes = 3;
};
Status SetKeepAlive(int fd, const KeepAlive& keep_alive);

// Where the system keeps secrets for the logged-in user.
enum class SecretStoreKind {
  kKeychain,       // macOS: the login keychain through `security`; always there
  kSecretService,  // Linux: the desktop's Secret Service through `secret-tool`; only in a desktop
                   // session
};
SecretStoreKind NativeSecretStore();

// The login service: the per-user service manager that starts the agent's service at login and
// again whenever it ends: launchd with a LaunchAgent in the user's GUI domain on macOS, the systemd
// user instance with a user unit on Linux. Both are compiled on every system; NewServiceManager
// picks the one of Current(), so tests on Linux drive the launchd path against a fake `launchctl`.
//
// Every launchctl and systemctl call runs with a deadline (ServiceManagerOptions::deadline): a
// tool that hangs is killed and its call counts as failed, so no command waits forever.
// The job definitions are described in docs/login-service.md.
// Objects are not thread-safe; each belongs to one command.
//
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
