#include "base/fs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <fmt/format.h>

namespace tallo {
namespace {

Error OsError(int err, std::string_view op, std::string_view path) {
  return Error::FromErrno(err, op, path);
}

// The file a chain of symbolic links ends at (which need not exist yet).
Result<std::string> FinalTarget(const std::string& path) {
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT) return current;  // not a link, or nothing there
      return Fail(OsError(errno, "readlink", current));
    }
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') {
      const std::string dir = DirName(current);
      target = dir == "/" ? "/" + target : dir + "/" + target;
    }
    current = std::move(target);
  }
  return Fail(OsError(ELOOP, "readlink", path));
}

// A name no other writer uses at the same time: process id, a per-process counter and the
// clock, retried on the rare collision with a leftover file.
std::string TempName(const std::string& path, int attempt) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = DirName(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%d-%u-%llx-%d", static_cast<int>(::getpid()),
                counter.fetch_add(1), static_cast<unsigned long long>(now) & 0xffffffULL, attempt);
  return (dir == "." && slash == std::string::npos ? ""
          : dir == "/"                             ? "/"
                                                   : dir + "/") +
         "." + base + suffix;
}

Status WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(OsError(n < 0 ? errno : EIO, "write", path));
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
    return Fail(Error::FromErrno(errno, "close", ""));
  return {};
}

std::optional<std::string> ReadSmallFile(const std::string& path, size_t max_bytes) {
  // Opened without waiting, so a FIFO in the file's place cannot hold the reader; only a
  // regular file is read.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<size_t>(n) > max_bytes) return std::nullopt;
    text.append(piece, static_cast<size_t>(n));
  }
}

Result<size_t> ReadInto(int fd, ByteSink& sink, std::string_view name, size_t limit) {
  constexpr size_t kPiece = 4096;
  size_t total = 0;
  while (total <= limit) {
    const std::span<char> room = sink.Room(kPiece);
    const ssize_t n = ::read(fd, room.data(), room.size());
    const int err = errno;
    sink.Commit(n > 0 ? static_cast<size_t>(n) : 0);
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return Fail(OsError(err, "read", name));
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

Status ReplaceFile(const std::string& path, std::string_view content,
                   const ReplaceOptions& options) {
  std::string target = path;
  if (options.follow_symlink) {
    auto final_target = FinalTarget(path);
    if (!final_target) return Fail(final_target.error());
    target = std::move(*final_target);
  }
  struct stat old{};
  const bool existed = ::stat(target.c_str(), &old) == 0;

  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    tmp = TempName(target, attempt);
    // The kernel applies the file-creation mask to the mode given here.
    fd.Reset(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode));
    if (!fd && (errno != EEXIST || attempt >= 100)) return Fail(OsError(errno, "open", tmp));
  }
  auto fail = [&](Error err) {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (options.keep_existing_mode && existed && ::fchmod(fd.Get(), old.st_mode & 07777) != 0) {
    return fail(OsError(errno, "chmod", tmp));
  }
  if (auto st = WriteAll(fd.Get(), content, tmp); !st) return fail(st.error());
  if (::fsync(fd.Get()) != 0) return fail(OsError(errno, "sync", tmp));
  if (auto st = fd.Close(); !st) return fail(OsError(st.error().Errno(), "close", tmp));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(OsError(errno, "rename", tmp));
  // Make the rename itself durable.
  if (UniqueFd dir(::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.Get());
  }
  return {};
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError(ENOTDIR, "mkdir", dir));
  }
  const std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have created it in the meantime.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(OsError(err, "mkdir", dir));
  }
  return {};
}

Status EnsurePrivateDir(const std::string& dir) {
  const std::string parent = DirName(dir);
  if (parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent, 0755); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return Fail(OsError(errno, "mkdir", dir));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(OsError(errno, "stat", dir));
  if (S_ISLNK(st.st_mode)) {
    return Fail(
        Error::New(dir + " is a symbolic link; make it a directory of your own (mode 0700)"));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(OsError(ENOTDIR, "mkdir", dir));
  if (st.st_uid != ::geteuid()) {
    return Fail(Error::New(dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
                           "); remove it or make it your own"));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Fail(OsError(errno, "chmod", dir));
  return {};
}

Result<bool> PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int timeout = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return Fail(OsError(errno, "poll", ""));
  }
}

size_t MaxUnixSocketPathBytes() { return sizeof(sockaddr_un::sun_path) - 1; }

Status CheckUnixSocketPath(std::string_view path) {
  if (path.empty()) return Fail("path is empty");
  if (path.size() > MaxUnixSocketPathBytes()) {
    return Fail(fmt::format("path is {} bytes long; a Unix socket path may be at most {} bytes",
                            path.size(), MaxUnixSocketPathBytes()));
  }
  return {};
}

}  // namespace tallo
