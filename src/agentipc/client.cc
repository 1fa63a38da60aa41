/*
 * Sends one hook event to the service over a Unix stream socket, and checks whether that socket
 * answers or exists. Deliver and Responding both resolve the path through the shared provider and
 * then call Dial. Dial's ConnectUnix connects in nonblocking mode, bounded by one deadline, and
 * then switches the socket back to blocking mode. Deliver reuses that same deadline for
 * SetDeadline and WriteAll, so connecting, setting the deadline and writing together stay within
 * kDialTimeout. Each layer wraps the error, giving messages such as "agentipc: dial: dial unix
 * PATH: connect: connection refused".
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "agentipc/agentipc.h"
#include "base/fs.h"
#include "platform/platform.h"

namespace tallo::agentipc {

namespace {

using Clock = std::chrono::steady_clock;

// The function-local static holds the current provider for SocketPath and SetSocketPath and starts
// as defaultSocketPath. Nothing guards a replacement, which is why SetSocketPath must not overlap
// other calls.
SocketPathProvider& Provider() {
  static SocketPathProvider p = defaultSocketPath;
  return p;
}

// The same text is reported whether the deadline ran out during connect or during send.
Error TimeoutError() { return Error::New("i/o timeout"); }

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor closes nothing;
  // ConnectUnix returns its connected socket this way.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Rounds the time left up to whole milliseconds, so 0.3 ms left still gives poll 1 ms rather than
// 0; a deadline already passed gives 0.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is writable or the deadline passes; false on timeout.
Result<bool> WaitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    const int left = MillisLeft(deadline);
    // A passed deadline is the false result, not an error; a poll that timed out (n == 0) loops
    // back and ends here.
    if (left == 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, left);
    if (n > 0) return true;
    // EINTR restarts the wait with the remaining time recomputed.
    if (n < 0 && errno != EINTR) return Fail(Error::FromErrno(errno));
  }
}

// A connected, blocking Unix stream socket, or the error in the form "connect: <cause>" or
// "i/o timeout".
Result<int> ConnectUnix(const std::string& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Refuses an overlong path before the copy, so memcpy stays inside sun_path; the error names the
  // length and the limit.
  if (auto st = CheckUnixSocketPath(path); !st) return Fail(st.error());
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (raw < 0) return Fail(Error::Prefix("socket", Error::FromErrno(errno)));
  Fd fd(raw);
  ::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  // Nonblocking mode makes connect return at once, so the wait can be bounded by the deadline;
  // `flags` keeps the mode for restoring afterwards.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(Error::Prefix("fcntl", Error::FromErrno(errno)));
  }

  for (;;) {
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    if (err == EAGAIN) {
      // Linux answers EAGAIN while the listener's backlog is full; try again until the
      // deadline instead of losing the event to a momentary burst.
      if (MillisLeft(deadline) == 0) return Fail(TimeoutError());
      // A 2 ms pause between retries: a 300 ms deadline allows at most about 150 attempts.
      const timespec pause{0, 2'000'000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    // EINPROGRESS and EINTR both leave the connect running in the background, so both wait for
    // writability. Any other errno fails at once, such as ENOENT when there is no file or
    // ECONNREFUSED when a stale file is left behind.
    if (err != EINPROGRESS && err != EINTR) {
      return Fail(Error::Prefix("connect", Error::FromErrno(err)));
    }
    auto ready = WaitWritable(fd.Get(), deadline);
    if (!ready) return Fail(Error::Prefix("connect", ready.error()));
    if (!*ready) return Fail(TimeoutError());
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // After the wait, SO_ERROR holds the outcome of the connect; if getsockopt itself fails, its
    // errno is reported instead.
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
    if (soerr != 0) return Fail(Error::Prefix("connect", Error::FromErrno(soerr)));
    break;
  }
  // Blocking mode is restored so that SetDeadline's SO_SNDTIMEO bounds the later send.
  if (::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return Fail(Error::Prefix("fcntl", Error::FromErrno(errno)));
  }
  return fd.Release();
}

Result<int> Dial(const std::string& path, Clock::time_point deadline) {
  auto fd = ConnectUnix(path, deadline);
  // Adds the path to every connect error, e.g. "dial unix /tmp/a.sock: connect: no such file or
  // directory".
  if (!fd) return Fail(Error::Prefix("dial unix " + path, fd.error()));
  return fd;
}

// Bounds blocking reads and writes on `fd` to the time left until the deadline.
Status SetDeadline(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // A zero timeout would mean "wait for ever"; a passed deadline makes the next call time out.
  if (left.count() < 1) left = std::chrono::microseconds(1);
  timeval tv{};
  // Splits the microseconds, e.g. 250300 µs becomes tv_sec 0 and tv_usec 250300.
  tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
    return Fail(Error::Prefix("setsockopt", Error::FromErrno(errno)));
  }
  return {};
}

Status WriteAll(int fd, std::string_view data) {
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), kFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Once SO_SNDTIMEO expires, send fails with EAGAIN or EWOULDBLOCK, which is reported as "i/o
      // timeout"; a partial send loops on the rest.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(TimeoutError());
      return Fail(Error::FromErrno(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Appends a slash only when HOME lacks one, so "/Users/someone" and "/Users/someone/" both give
// "/Users/someone/.tallo/agent.sock"; an empty home gives "/.tallo/agent.sock".
Result<std::string> defaultSocketPath() {
  auto home = platform::HomeDir();
  if (!home) return Fail(Error::Prefix("agentipc: home dir", home.error()));
  std::string path = *home;
  if (path.empty() || path.back() != '/') path += '/';
  path += ".tallo/agent.sock";
  return path;
}

// Calls the provider every time, so a changed HOME or a newly installed provider takes effect on
// the next call.
Result<std::string> SocketPath() { return Provider()(); }

void SetSocketPath(SocketPathProvider p) {
  // A null provider restores the default, which is how tests reset with SetSocketPath(nullptr).
  Provider() = p ? std::move(p) : SocketPathProvider(defaultSocketPath);
}

Status Deliver(const Event& ev) {
  auto path = SocketPath();
  if (!path) return Fail(path.error());
  // One deadline covers both dial and write: if connecting took 200 ms of the 300, the write has
  // about 100 ms left.
  const auto deadline = Clock::now() + kDialTimeout;
  auto fd = Dial(*path, deadline);
  if (!fd) return Fail(Error::Prefix("agentipc: dial", fd.error()));
  Fd conn(*fd);
  if (auto st = SetDeadline(conn.Get(), deadline); !st) {
    return Fail(Error::Prefix("agentipc: set deadline", st.error()));
  }
  std::string line = EncodeEvent(ev);
  line += '\n';
  if (auto st = WriteAll(conn.Get(), line); !st) {
    // A write error gets two layers, e.g. "agentipc: write: write unix PATH: i/o timeout".
    return Fail(Error::Prefix("agentipc: write", Error::Prefix("write unix " + *path, st.error())));
  }
  return {};
}

// Uses a fresh deadline and discards the reason for any failure; the connection is closed without
// writing, so the listener sees an empty connection.
bool Responding() {
  auto path = SocketPath();
  if (!path) return false;
  auto fd = Dial(*path, Clock::now() + kDialTimeout);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

Result<bool> FilePresent() {
  auto path = SocketPath();
  if (!path) return Fail(path.error());
  struct stat st{};
  // stat follows symbolic links, so a link to an existing file counts as present. Only ENOENT
  // means absent; ENOTDIR, for a path under a regular file, becomes "stat PATH: not a directory".
  if (::stat(path->c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno(errno, "stat", *path));
}

}  // namespace tallo::agentipc
