/*
 * Checks SetKeepAlive on a real connected loopback TCP socket. Keepalive is off beforehand. After
 * a call with 7 s idle, 2 s interval and 4 probes, each option the system defines reads back with
 * that value. A descriptor that is not a socket fails with a "setsockopt" error.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "platform/platform.h"

namespace tallo::platform {
namespace {

// Reads an int socket option; the expectation is non-fatal, so a failed read returns -1.
int Option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST(KeepAliveTest, SetsProbesAndTheBoundOnUnacknowledgedData) {
  // A connected loopback socket.
  UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port stays 0, so bind picks a free port, and getsockname then writes it back into `sa` for
  // connect.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(server.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(server.Get(), 1), 0);
  ASSERT_EQ(::getsockname(server.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Succeeds without accept, because the listen backlog queues the connection.
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(Option(client.Get(), SOL_SOCKET, SO_KEEPALIVE), 0);

  ASSERT_TRUE(
      SetKeepAlive(client.Get(), KeepAlive{std::chrono::seconds(7), std::chrono::seconds(2), 4}));
  EXPECT_NE(Option(client.Get(), SOL_SOCKET, SO_KEEPALIVE), 0);
#if defined(TCP_KEEPIDLE)
  EXPECT_EQ(Option(client.Get(), IPPROTO_TCP, TCP_KEEPIDLE), 7);
#elif defined(TCP_KEEPALIVE)
  EXPECT_EQ(Option(client.get(), IPPROTO_TCP, TCP_KEEPALIVE), 7);
#endif
#if defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  EXPECT_EQ(Option(client.Get(), IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(Option(client.Get(), IPPROTO_TCP, TCP_KEEPCNT), 4);
#endif
#if defined(TCP_USER_TIMEOUT)
  // (7 + 2 × 4) s = 15 s, set in milliseconds.
  EXPECT_EQ(Option(client.Get(), IPPROTO_TCP, TCP_USER_TIMEOUT), 15000);
#endif

  // The first setsockopt, SO_KEEPALIVE, already fails on a file, so the error carries the
  // "setsockopt" prefix.
  const UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto not_a_socket = SetKeepAlive(file.Get(), KeepAlive{});
  ASSERT_FALSE(not_a_socket);
  EXPECT_TRUE(not_a_socket.error().Message().starts_with("setsockopt"))
      << not_a_socket.error().Message();
}

}  // namespace
}  // namespace tallo::platform
