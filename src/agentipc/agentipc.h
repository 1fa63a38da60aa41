// The local event socket between hook processes and the service: one JSON line per event over
// the per-user Unix socket ~/.tallo/agent.sock. The line format is described in
// docs/hook-socket.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "base/error.h"
#include "canonical/canonical.h"

// The hook event's line on the socket.
namespace tallo::agentipc {

using canonical::Event;

// Compact JSON with the keys in the order of Event, without a line feed.
std::string EncodeEvent(const Event& ev);
// Lenient decoding of one line: unknown keys ignored, missing keys empty; nullopt for invalid
// JSON, a value that is not an object, or a key of the wrong type.
std::optional<Event> DecodeEvent(std::string_view line);

// The sending side of the local event socket and the checks on the socket file.
//
// Hook processes deliver one Event per connection as one line (compact JSON + "\n") to the
// per-user Unix stream socket ~/.tallo/agent.sock; the service reads it with a Listener
// (below). This side needs no event loop: it uses one blocking socket whose connect and
// write are bounded by kDialTimeout, so a missing or stuck service never delays the caller
// for long. A peer that closed the connection never raises SIGPIPE.
//
// Thread-safety: Deliver, Responding and FilePresent may be called from any thread.
// SetSocketPath must not run concurrently with any other call of this module.

// Bound of the whole client side: connect, set the deadline and write.
inline constexpr std::chrono::milliseconds kDialTimeout{300};

using SocketPathProvider = std::function<Result<std::string>()>;

// The socket path, resolved again at every call through the current provider.
Result<std::string> SocketPath();
// Replaces the provider (tests, embedding programs); nullptr restores defaultSocketPath.
void SetSocketPath(SocketPathProvider provider);
// HOME/.tallo/agent.sock; "agentipc: home dir: %w" when the home directory is unknown.
Result<std::string> defaultSocketPath();

// Connects, writes EncodeEvent(ev) + "\n" and hangs up; reads no answer. Errors: the path
// provider's error unchanged, "agentipc: dial: %w" (nobody listening, no socket file, or no
// connection within kDialTimeout; a path too long for a Unix socket says so and gives the
// limit), "agentipc: set deadline: %w", "agentipc: write: %w" (also when the line could not be
// written before the deadline).
Status Deliver(const Event& ev);

// True when a connection to the socket path succeeds within kDialTimeout; the connection is
// closed at once. Any failure, including an unresolvable path, is false.
bool Responding();

// Whether anything exists at the socket path (symbolic links followed; the file is not
// opened). Its absence is false without error; an unresolvable path or any other lookup
// failure is that error.
Result<bool> FilePresent();

// The receiving side of the local event socket: accepts hook connections and queues their
// events for the service's event loop.
//
// Wire form: each line is one compact JSON Event followed by "\n" (a "\r" before the "\n" is
// removed; a last line without "\n" counts). Lines, "\n" included, are at most 64 KiB; a longer
// line ends the connection. Lines that do not decode, and events whose kind is longer than
// kMaxKindBytes, are dropped and later lines still read.
// Each connection gets ListenOptions::connection_timeout from its accept; bytes the peer sent
// before that deadline are still read, even when the task had to wait for room in the queue.
//
// Threading: every member must be used on the thread that runs the io_context passed to
// Listen (or before that io_context runs). The io_context must outlive the Listener and the
// coroutines it started.

namespace detail {
struct ListenerShared;
}  // namespace detail

// Capacity of the event queue: connection tasks wait while it is full.
inline constexpr size_t kQueueCapacity = 64;
// Longest line, its line feed included.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// Longest event kind taken in (the hosts' hook event names have at most 17 bytes). The kind is
// logged for every event and passed to the session machine, so it is bounded like the tool name
// and the session id: an event with a longer kind is dropped on receipt, and the first such drop
// of a listener is logged with the kind escaped and cut to 60 bytes.
inline constexpr size_t kMaxKindBytes = 64;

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
  // stale socket file, listens at SocketPath() ("agentipc: listen: %w") and starts the accept
  // task on `io`. Anything at the path that is not a socket (a file, a directory, a symbolic
  // link) is left alone and refused: "agentipc: PATH exists and is not a socket; move it away
  // and start again". A path longer than a Unix socket path may be is refused before anything
  // is created: "agentipc: listen: listen unix PATH: path is N bytes long; a Unix socket path
  // may be at most M bytes" (base's CheckUnixSocketPath). A path provider error is returned
  // unchanged.
  //
  // The accept task outlives passing failures (out of descriptors or memory, an aborted
  // connection): it pauses (5 ms, doubling up to 1 s) and accepts again. Only another failure,
  // or Close, ends it.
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

  // Whether the file at the socket path is still the socket this listener bound (same device
  // and inode): false when it is gone or another file took its place (say, a dead socket left
  // by a start that lost a race), so that hook processes no longer reach this listener. Fails
  // when the path cannot be looked up for another reason.
  Result<bool> OwnsSocketFile() const;

 private:
  explicit Listener(std::shared_ptr<detail::ListenerShared> shared);
  std::shared_ptr<detail::ListenerShared> shared_;
};

}  // namespace tallo::agentipc
