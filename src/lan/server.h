// The LAN state server: pushes sealed JSON frames to every connected phone.
//
// Each accepted connection becomes a client with an outgoing queue of kClientQueueFrames frames,
// a writer task (encodes and seals outside the lock, one frame after another) and a reader task
// (reads and discards whatever the phone sends; the first failure, such as a frame that does not
// authenticate, drops the client). Broadcast only queues: a full queue makes that phone miss the
// frame, so a phone that stops reading delays no other. The last state frame is replayed to
// every phone that connects, before any frame broadcast after it joined. A frame whose JSON
// exceeds the sealed-frame limit is skipped; a failed write or read drops the phone.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "lan/frame.h"
#include "lan/secure_conn.h"

namespace tallo::lan {

inline constexpr size_t kClientQueueFrames = 16;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Opens a TCP listener on `addr` ("host:port"; an empty host means all interfaces, dual-stack
  // [::] with IPv4 mapped, falling back to 0.0.0.0 without IPv6; port 0 picks a free port) and
  // starts accepting on `io`, which the caller owns and runs on one thread. Fails with
  // "lan: listen %s: %w" (the address text, then the cause).
  static Result<std::shared_ptr<Server>> Listen(asio::io_context& io, std::string_view addr,
                                                std::span<const uint8_t, 32> klan);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Hands the frame to every connected phone's queue without waiting and, for a state frame,
  // keeps it for phones that connect later. Never blocks and does no I/O. Thread-safe; still
  // works after Close but reaches nobody.
  void Broadcast(const Frame& f);
  // Closes every client and the listener; newly accepted connections are closed at once.
  // Returns the listener's close error. Must run on the io_context's thread (or while it is not
  // running). Calling it twice is harmless.
  Status Close();
  // The bound address (for example [::]:47600). Thread-safe.
  asio::ip::tcp::endpoint Addr() const { return addr_; }
  // Host:port text of Addr() for log lines, IPv6 hosts in brackets. Thread-safe.
  std::string AddrText() const;
  // Number of connected phones. Thread-safe.
  size_t ClientCount() const;

 private:
  struct Client;
  Server(asio::io_context& io, asio::ip::tcp::acceptor acceptor, std::span<const uint8_t, 32> klan);

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self);
  static asio::awaitable<void> clientTask(std::shared_ptr<Server> self,
                                          asio::ip::tcp::socket socket);
  static asio::awaitable<void> readerTask(std::shared_ptr<Server> self, std::shared_ptr<Client> c);
  void drop(const std::shared_ptr<Client>& c);

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint addr_;
  asio::steady_timer accept_retry_;
  std::array<uint8_t, 32> klan_{};

  mutable std::mutex mu_;  // guards clients_, last_state_, closed_ and every queue put/close
  std::unordered_set<std::shared_ptr<Client>> clients_;
  std::shared_ptr<const Frame> last_state_;
  bool closed_ = false;
};

// Whether an accept error is a passing shortage (descriptors, buffers, memory, a connection
// aborted before it was taken) after which accepting should be retried.
bool isTransientAcceptError(const std::error_code& ec);

}  // namespace tallo::lan
