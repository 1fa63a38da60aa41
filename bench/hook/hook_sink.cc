// hook_sink: a stand-in for the service's hook intake, for timing the hook command.
//
// Usage: hook_sink HOME
// Listens on HOME/.tallo/agent.sock, prints "ready" once it accepts connections, drains and
// counts the events, and on SIGINT or SIGTERM prints "events N" and exits 0.
#include <cstdio>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "agentipc/agentipc.h"

namespace {

using tallo::agentipc::Listener;

asio::awaitable<void> Drain(Listener& listener, long& count) {
  // Kept out of the loop condition: g++ 12 mishandles a co_await there.
  for (;;) {
    const auto ev = co_await listener.Receive();
    if (!ev) break;
    ++count;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hook_sink HOME\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/.tallo/agent.sock";
  tallo::agentipc::SetSocketPath([path]() -> tallo::Result<std::string> { return path; });

  asio::io_context io;
  auto listener = Listener::Listen(io);
  if (!listener) {
    std::fprintf(stderr, "hook_sink: %s\n", listener.error().Message().c_str());
    return 1;
  }
  long count = 0;
  asio::co_spawn(io, Drain(**listener, count), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) (void)(*listener)->Close();
  });
  std::printf("ready\n");
  std::fflush(stdout);
  io.run();  // ends once the queue is closed and drained
  std::printf("events %ld\n", count);
  return 0;
}
