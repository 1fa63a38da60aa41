// The receiving side of the local event socket: accepts hook connections and queues their
// events for the service's event loop.
//
// Wire form: each line is one compact JSON Event followed by "\n" (a "\r" before the "\n" is
// removed; a last line without "\n" counts). Lines, "\n" included, are at most 64 KiB; a longer
// line ends the connection. Lines that do not decode are dropped and later lines still read.
// Each connection gets ListenOptions::connection_timeout from its accept; bytes the peer sent
// before that deadline are still read, even when the task had to wait for room in the queue.
//
// Threading: every member must be used on the thread that runs the io_context passed to
// Listen (or before that io_context runs). The io_context must outlive the Listener and the
// coroutines it started.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "agentipc/event.h"
#include "base/error.h"

namespace tallo::agentipc {

namespace detail {
struct ListenerShared;
}  // namespace detail

// Capacity of the event queue: connection tasks wait while it is full.
inline constexpr size_t kQueueCapacity = 64;
// Longest line, its line feed included.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

struct ListenOptions {
  // How long a connection may take to send its lines, counted from its accept.
  std::chrono::nanoseconds connection_timeout = std::chrono::milliseconds(600);
};

// "agentipc: another agent is already listening on the socket": Listen found a live service
// on the socket path. Compare with Error::Is.
const Error& ErrAnotherAgent();

class Listener {
 public:
  // Creates the socket's directory (mode 0700, with missing parents; "agentipc: mkdir: %w"),
  // returns ErrAnotherAgent without touching the socket file when Responding(), removes a
  // stale file, listens at SocketPath() ("agentipc: listen: %w") and starts the accept task
  // on `io`. A path provider error is returned unchanged.
  static Result<std::unique_ptr<Listener>> Listen(asio::io_context& io, ListenOptions options = {});

  // Closes the listener if it is still open (errors ignored).
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next event, oldest first; waits while the queue is empty. After Close the events still
  // queued are returned first, then std::nullopt once the queue is closed: when the accept task
  // and every connection task of this listener have ended (after Close, or when accepting
  // failed). Await the result at once; the wait itself may outlive this object. Meant for
  // one reader at a time.
  asio::awaitable<std::optional<Event>> Receive();

  // Closes the listening socket, stops the connection tasks (they deliver no further events)
  // and removes the socket file if it is still the one this listener created. Returns the
  // error of closing the socket; a second call does nothing and reports
  // "agentipc: close: listener already closed". Callable from a coroutine on the io thread.
  Status Close();

  // Events waiting in the queue.
  size_t Queued() const;

 private:
  explicit Listener(std::shared_ptr<detail::ListenerShared> shared);
  std::shared_ptr<detail::ListenerShared> shared_;
};

}  // namespace tallo::agentipc
