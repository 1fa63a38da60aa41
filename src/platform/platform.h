// Operating-system facilities and outside tools. Every module reaches the home directory, the
// host name, the running executable, the network interfaces and every outside tool through
// here, so tests can replace each of them.
//
// Both the macOS and the Linux behaviour are compiled on every system and chosen at run time
// (Current()); the developer setting TALLO_PLATFORM=mac|linux forces one, which lets tests on
// Linux drive the macOS code paths against fake tools.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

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
enum class Tool { kSecurity, kScutil, kLaunchctl, kDnsSd, kPgrep, kSystemctl, kSecretTool, kAvahiPublish };
// The configured path or bare name of a tool.
std::string ToolPath(Tool tool);
// The tool's path resolved against PATH when it is a bare name; an error when not found.
Result<std::string> ResolveTool(Tool tool);
void SetToolPath(Tool tool, std::string path);  // empty restores the default

// One address of a network interface.
struct InterfaceAddr {
  bool v6 = false;                 // false: ip[0..3] is an IPv4 address
  std::array<uint8_t, 16> ip{};    // network byte order
  bool has_mask = false;           // an interface network address (address with mask)
  // The IPv4 address when the address is IPv4 or an IPv4-mapped IPv6 address.
  bool AsV4(std::array<uint8_t, 4>& out) const;
};

struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddr> addrs;
  bool addrs_failed = false;       // listing this interface's addresses failed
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
std::string DesktopDisplayName();
// The rules behind DesktopDisplayName: the computer name without its duplicate counter, else the
// host name without ".local", else "desktop". Absent values are sources that failed.
std::string ChooseDisplayName(const std::optional<std::string>& computer_name,
                              const std::optional<std::string>& host_name);
// The text without a trailing duplicate counter such as " (2)", trimmed.
std::string StripDupSuffix(std::string_view text);

// The argument vector of the tool that registers a DNS-SD service until it is killed: `dns-sd -R
// INSTANCE TYPE local PORT TXT`; on Linux, when dns-sd is not installed, `avahi-publish-service --
// INSTANCE TYPE PORT TXT`. Fails with the dns-sd lookup error when no tool is available.
Result<std::vector<std::string>> AdvertiseCommand(std::string_view instance, std::string_view service_type,
                                                  uint16_t port, std::string_view txt);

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
  kSecretService,  // Linux: the desktop's Secret Service through `secret-tool`; only in a desktop session
};
SecretStoreKind NativeSecretStore();

}  // namespace tallo::platform
