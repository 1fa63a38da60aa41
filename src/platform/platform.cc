/*
 * Implements platform.h's run-time dispatch and shared settings. Current picks the system from
 * TALLO_PLATFORM or the build, and each OS-specific call is dispatched again on every use. Tool
 * paths come from a mutex-guarded override map, then TALLO_TOOL_* variables, then per-system
 * defaults; the interface lister override sits under the same mutex. ExecutablePath resolves
 * symbolic links, while InvokedPath keeps them and relies on argv[0] stored by RecordInvocation,
 * which must run first.
 */
#include "platform/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/process.h"
#include "platform/internal/os.h"

namespace tallo::platform {
namespace {

// The environment variable and the per-system default for one tool.
struct ToolInfo {
  const char* env;
  const char* mac_default;
  const char* linux_default;
};

const ToolInfo& Info(Tool tool) {
  // Rows follow the order of the Tool enumerators and are indexed by their value below, so adding
  // or moving an enumerator needs the matching row here.
  static const ToolInfo kInfo[] = {
      {"TALLO_TOOL_SECURITY", "/usr/bin/security", "/usr/bin/security"},
      {"TALLO_TOOL_SCUTIL", "/usr/sbin/scutil", "/usr/sbin/scutil"},
      {"TALLO_TOOL_LAUNCHCTL", "launchctl", "launchctl"},
      {"TALLO_TOOL_DNS_SD", "dns-sd", "dns-sd"},
      {"TALLO_TOOL_PGREP", "/usr/bin/pgrep", "pgrep"},
      {"TALLO_TOOL_SYSTEMCTL", "systemctl", "systemctl"},
      {"TALLO_TOOL_SECRET_TOOL", "secret-tool", "secret-tool"},
      {"TALLO_TOOL_AVAHI_PUBLISH", "avahi-publish-service", "avahi-publish-service"},
  };
  return kInfo[static_cast<int>(tool)];
}

// Guards both the tool override map and the interface lister override.
std::mutex g_mu;
std::map<Tool, std::string>& Overrides() {
  static std::map<Tool, std::string> m;
  return m;
}
InterfaceLister& ListerOverride() {
  static InterfaceLister l;
  return l;
}

}  // namespace

Os Current() {
  // Unrecognised values fall through to the system the program was built for.
  if (const char* forced = std::getenv("TALLO_PLATFORM")) {
    const std::string f = forced;
    if (f == "mac" || f == "macos" || f == "darwin") return Os::kMac;
    if (f == "linux") return Os::kLinux;
  }
#ifdef __APPLE__
  return Os::kMac;
#else
  return Os::kLinux;
#endif
}

Result<std::string> HomeDir() {
  // An empty HOME counts as unset, and the password database is tried next.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return Fail("$HOME is not defined");
}

Result<std::string> HostName() {
  // Zeroed, and gethostname is given one byte less, so the last byte stays NUL even if the name is
  // truncated.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return Fail(Error::FromErrno(errno, "gethostname", ""));
  return std::string(buf);
}

Result<std::string> ExecutablePath() {
#ifdef __APPLE__
  extern int _NSGetExecutablePath(char*, uint32_t*);
  char buf[4096];
  uint32_t size = sizeof buf;
  // A nonzero result means the buffer was too small for the path.
  if (_NSGetExecutablePath(buf, &size) != 0) return Fail("executable path too long");
  char real[PATH_MAX];
  if (::realpath(buf, real) == nullptr) return Fail(Error::FromErrno(errno, "realpath", buf));
  return std::string(real);
#else
  char buf[4096];
  // readlink writes no terminating NUL, so only the first n bytes are used.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink", "/proc/self/exe"));
  return std::string(buf, static_cast<size_t>(n));
#endif
}

namespace {
const char* g_argv0 = nullptr;

// An absolute, lexically clean form of `path`, relative paths taken from the working directory.
Result<std::string> AbsoluteClean(std::string path) {
  if (path.empty()) return Fail("cannot find executable path");
  if (path[0] != '/') {
    // For example, "./bin/tallo" run from /home/a becomes "/home/a/bin/tallo".
    if (path.starts_with("./")) path.erase(0, 2);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(Error::FromErrno(errno, "getwd", ""));
    path = std::string(cwd) + "/" + path;
  }
  // Normalises "." and ".." by text alone, without touching the file system, so links survive. The
  // loop below strips trailing slashes but keeps a lone "/".
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}
}  // namespace

// Keeps the pointer itself; argv storage lasts for the whole process.
void RecordInvocation(const char* argv0) { g_argv0 = argv0; }

Result<std::string> InvokedPath() {
#ifdef __APPLE__
  // The kernel keeps the path the program was executed by; it is not resolved.
  extern int _NSGetExecutablePath(char*, uint32_t*);
  char buf[4096];
  uint32_t size = sizeof buf;
  // The kernel's record comes first, and argv[0] is used only when it is unavailable or empty.
  if (_NSGetExecutablePath(buf, &size) == 0 && buf[0] != '\0') return AbsoluteClean(buf);
#endif
  if (g_argv0 != nullptr && *g_argv0 != '\0') {
    const std::string argv0 = g_argv0;
    // An argv[0] containing a slash was a path, relative or absolute; a bare name is looked up on
    // PATH, as the shell did.
    if (argv0.find('/') != std::string::npos) return AbsoluteClean(argv0);
    if (auto found = LookPath(argv0)) return AbsoluteClean(*found);
  }
  // Last resort: this path has its links resolved, unlike the others.
  auto exe = ExecutablePath();
  if (!exe) return Fail("cannot find executable path");
  return *exe;
}

std::string ToolPath(Tool tool) {
  {
    // Held only for the map lookup; the environment and default lookups below run without it.
    std::lock_guard lock(g_mu);
    if (auto it = Overrides().find(tool); it != Overrides().end()) return it->second;
  }
  const ToolInfo& info = Info(tool);
  if (const char* env = std::getenv(info.env); env && *env) return env;
  return Current() == Os::kMac ? info.mac_default : info.linux_default;
}

Result<std::string> ResolveTool(Tool tool) { return LookPath(ToolPath(tool)); }

void SetToolPath(Tool tool, std::string path) {
  std::lock_guard lock(g_mu);
  // An empty path removes the override instead of storing it, which restores the default.
  if (path.empty()) {
    Overrides().erase(tool);
  } else {
    Overrides()[tool] = std::move(path);
  }
}

bool InterfaceAddr::AsV4(std::array<uint8_t, 4>& out) const {
  if (!v6) {
    std::copy_n(ip.begin(), 4, out.begin());
    return true;
  }
  // Ten zero bytes then 0xff 0xff: the ::ffff: prefix of an IPv4-mapped address.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kMapped, kMapped + 12, ip.begin())) return false;
  std::copy_n(ip.begin() + 12, 4, out.begin());
  return true;
}

Result<std::vector<Interface>> Interfaces() {
  // Copied under the lock and called outside it, so the lister runs without holding g_mu and may
  // itself call ToolPath or SetInterfaceLister.
  InterfaceLister lister;
  {
    std::lock_guard lock(g_mu);
    lister = ListerOverride();
  }
  // An empty function means no override, and the system's list is used.
  return lister ? lister() : SystemInterfaces();
}

void SetInterfaceLister(InterfaceLister lister) {
  std::lock_guard lock(g_mu);
  ListerOverride() = std::move(lister);
}

std::optional<std::string> ComputerName() {
  // Decided on each call, so a TALLO_PLATFORM set during a run takes effect at once.
  return Current() == Os::kMac ? macos::ComputerName() : linuxos::ComputerName();
}

Result<std::vector<std::string>> AdvertiseCommand(std::string_view instance,
                                                  std::string_view service_type, uint16_t port,
                                                  std::string_view txt) {
  return Current() == Os::kMac ? macos::AdvertiseCommand(instance, service_type, port, txt)
                               : linuxos::AdvertiseCommand(instance, service_type, port, txt);
}

SecretStoreKind NativeSecretStore() {
  return Current() == Os::kMac ? macos::NativeSecretStore() : linuxos::NativeSecretStore();
}

}  // namespace tallo::platform
