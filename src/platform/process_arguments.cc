// A running process's argument list: /proc/PID/cmdline where the system has it (Linux), else
// the kernel's KERN_PROCARGS2 record (macOS).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#if __has_include(<sys/sysctl.h>)
#include <sys/sysctl.h>
#endif

#include "base/fs.h"
#include "platform/platform.h"

namespace tallo::platform {
namespace {

// NUL-separated fields of `text`, a last NUL optional.
std::vector<std::string> SplitNul(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nul = text.find('\0');
    out.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return out;
}

Error ProcessError(pid_t pid, int err) {
  return Error::Prefix("process " + std::to_string(pid), Error::FromErrno(err));
}

}  // namespace

Result<std::vector<std::string>> ProcessArguments(pid_t pid) {
  if (pid <= 0) return Fail(ProcessError(pid, ESRCH));
  const std::string proc = "/proc/" + std::to_string(pid) + "/cmdline";
  if (::access("/proc/self/cmdline", R_OK) == 0) {
    UniqueFd fd(::open(proc.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(ProcessError(pid, errno == ENOENT ? ESRCH : errno));
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ProcessError(pid, errno));
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    // A process that has ended but is not yet reaped has no arguments left.
    if (text.empty()) return Fail(ProcessError(pid, ESRCH));
    return SplitNul(text);
  }
#if defined(KERN_PROCARGS2)
  // argc, the executable's path, padding, then the arguments and the environment.
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) return Fail(ProcessError(pid, errno));
  std::string record(size, '\0');
  if (::sysctl(mib, 3, record.data(), &size, nullptr, 0) != 0)
    return Fail(ProcessError(pid, errno));
  record.resize(size);
  int argc = 0;
  if (record.size() < sizeof argc) return Fail(ProcessError(pid, EINVAL));
  std::copy_n(record.data(), sizeof argc, reinterpret_cast<char*>(&argc));
  size_t at = record.find('\0', sizeof argc);
  at = record.find_first_not_of('\0', at);
  std::vector<std::string> args;
  while (at != std::string::npos && at < record.size() && static_cast<int>(args.size()) < argc) {
    const size_t end = std::min(record.find('\0', at), record.size());
    args.push_back(record.substr(at, end - at));
    at = end + 1;
  }
  return args;
#else
  return Fail(ProcessError(pid, ENOSYS));
#endif
}

}  // namespace tallo::platform
