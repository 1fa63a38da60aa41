// TCP keepalive through the socket options both systems have; the names of the idle time and
// of the bound on unacknowledged data differ, so each is set where its option exists.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/platform.h"

namespace tallo::platform {
namespace {

Status SetOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return Fail(Error::FromErrno(errno, "setsockopt", ""));
  }
  return {};
}

}  // namespace

Status SetKeepAlive(int fd, const KeepAlive& keep_alive) {
  const int idle = static_cast<int>(keep_alive.idle.count());
  const int interval = static_cast<int>(keep_alive.interval.count());
  if (auto st = SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !st) return st;
#if defined(TCP_KEEPIDLE)
  if (auto st = SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle); !st) return st;
#elif defined(TCP_KEEPALIVE)
  if (auto st = SetOption(fd, IPPROTO_TCP, TCP_KEEPALIVE, idle); !st) return st;
#endif
#if defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  if (auto st = SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval); !st) return st;
  if (auto st = SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, keep_alive.probes); !st) return st;
#endif
  const int give_up = idle + interval * keep_alive.probes;
#if defined(TCP_USER_TIMEOUT)
  if (auto st = SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, give_up * 1000); !st) return st;
#elif defined(TCP_RXT_CONNDROPTIME)
  if (auto st = SetOption(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, give_up); !st) return st;
#else
  (void)give_up;
#endif
  return {};
}

}  // namespace tallo::platform
