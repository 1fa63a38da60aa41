// Helpers for this module's tests: raw socket peers of the hook socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "agentipc/agentipc.h"
#include "testutil/testutil.h"

namespace tallo::agentipc::testing {

using TempDir = testutil::TempDir;

// Points SocketPath at `path` for the lifetime of the object.
class ScopedSocketPath {
 public:
  explicit ScopedSocketPath(std::string path) {
    SetSocketPath([path = std::move(path)]() -> Result<std::string> { return path; });
  }
  ~ScopedSocketPath() { SetSocketPath(nullptr); }
  ScopedSocketPath(const ScopedSocketPath&) = delete;
  ScopedSocketPath& operator=(const ScopedSocketPath&) = delete;
};

inline sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// A blocking client connection, or -1.
inline int RawConnect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = UnixAddr(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket bound at `path`, or -1.
inline int RawListen(const std::string& path, int backlog = 16) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = UnixAddr(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
#ifdef MSG_NOSIGNAL
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
#else
    const ssize_t n = ::write(fd, data.data(), data.size());
#endif
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes (true) or `limit` passes (false); the bytes go to `out`.
inline bool ReadToEof(int fd, std::chrono::milliseconds limit, std::string* out = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    if (out) out->append(buf, static_cast<size_t>(n));
  }
}

// True when the peer has closed `fd` already (checked without waiting).
inline bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace tallo::agentipc::testing
