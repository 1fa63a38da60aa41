#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "agentipc/agentipc.h"
#include "base/accept_retry.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"

namespace tallo::agentipc {

namespace {

using Clock = asio::steady_timer::clock_type;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 4096;

// Keeps the descriptor out of child processes the service starts.
void SetCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

Error ErrorOf(const asio::error_code& ec) {
  return ec.category() == asio::system_category() ? Error::FromErrno(ec.value())
                                                  : Error::New(ec.message());
}

Status BindAndListen(Acceptor& acceptor, const std::string& path) {
  asio::error_code ec;
  if (acceptor.open(asio::local::stream_protocol(), ec); ec) {
    return Fail(Error::Prefix("socket", ErrorOf(ec)));
  }
  SetCloseOnExec(acceptor.native_handle());
  if (acceptor.bind(asio::local::stream_protocol::endpoint(path), ec); ec) {
    return Fail(Error::Prefix("bind", ErrorOf(ec)));
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(Error::Prefix("listen", ErrorOf(ec)));
  }
  return {};
}

// Strips the carriage return of a CR-LF line ending.
std::string_view TrimCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

const Error& ErrAnotherAgent() {
  static const Error kErr =
      Error::New("agentipc: another agent is already listening on the socket");
  return kErr;
}

namespace detail {

// One accepted hook connection and its deadline.
struct Connection {
  Connection(asio::io_context& io, Socket s) : socket(std::move(s)), deadline(io) {}
  Socket socket;
  asio::steady_timer deadline;
};

// State shared by the Listener, its accept task, its connection tasks and pending Receive calls.
struct ListenerShared {
  ListenerShared(asio::io_context& io_context, ListenOptions opts, std::string socket_path)
      : io(io_context),
        options(opts),
        path(std::move(socket_path)),
        acceptor(io_context),
        accept_retry(io_context),
        receiver_wake(io_context, Clock::time_point::max()),
        sender_wake(io_context, Clock::time_point::max()) {}

  asio::io_context& io;
  const ListenOptions options;
  const std::string path;
  // Identity of the socket file this listener created, so Close never removes another's.
  bool have_identity = false;
  dev_t dev = 0;
  ino_t ino = 0;

  Acceptor acceptor;
  asio::steady_timer accept_retry;  // the pause after a passing accept failure
  std::deque<Event> queue;
  bool closing = false;       // Close ran: nothing more is delivered
  bool queue_closed = false;  // every task has ended: Receive drains the queue, then ends
  size_t tasks = 0;           // the accept task and the connection tasks still running
  std::set<Connection*> connections;
  // Timers that never expire, used as wake-up signals: cancelling one resumes its waiters.
  asio::steady_timer receiver_wake;
  asio::steady_timer sender_wake;

  bool long_kind_logged = false;  // the first event dropped for its kind was logged

  // Whether the event's kind is within kMaxKindBytes; the first longer one is logged, escaped
  // and cut to 60 bytes, and every longer one is dropped.
  bool KindFits(const Event& ev) {
    if (ev.kind.size() <= kMaxKindBytes) return true;
    if (!long_kind_logged) {
      long_kind_logged = true;
      Logf(
          "hook event dropped: event kind of {} bytes is longer than {}: {} (later ones are "
          "dropped without a log line)",
          ev.kind.size(), kMaxKindBytes, Quote(CutBytes(ev.kind, 60)));
    }
    return false;
  }

  // Queues one event, waiting while the queue is full. False when the listener closed first.
  asio::awaitable<bool> Put(Event ev) {
    for (;;) {
      if (closing) co_return false;
      if (queue.size() < kQueueCapacity) {
        queue.push_back(std::move(ev));
        receiver_wake.cancel();
        co_return true;
      }
      co_await sender_wake.async_wait(kUseTuple);
    }
  }

  void TaskEnded() {
    if (--tasks == 0) {
      queue_closed = true;
      receiver_wake.cancel();
    }
  }

  // Whether the file at the path is the socket this listener bound: false when it is gone or
  // another file took its place.
  Result<bool> OwnsFile() const {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return Fail(Error::FromErrno(errno, "lstat", path));
    }
    return have_identity && st.st_dev == dev && st.st_ino == ino;
  }

  void RemoveSocketFile() const {
    if (OwnsFile().value_or(false)) ::unlink(path.c_str());
  }
};

}  // namespace detail

namespace {

asio::awaitable<void> ServeConnection(std::shared_ptr<detail::ListenerShared> s,
                                      std::shared_ptr<detail::Connection> c) {
  if (s->closing) co_return;
  s->connections.insert(c.get());
  const auto deadline = Clock::now() + s->options.connection_timeout;
  c->deadline.expires_at(deadline);
  // At the deadline a pending read is cancelled; the task then takes only what is already there.
  c->deadline.async_wait([weak = std::weak_ptr<detail::Connection>(c)](const asio::error_code& ec) {
    if (ec) return;
    if (auto conn = weak.lock()) {
      asio::error_code ignored;
      conn->socket.cancel(ignored);
    }
  });

  std::string buf;
  bool ended = false;
  for (;;) {
    if (s->closing) break;
    if (const size_t lf = buf.find('\n'); lf != std::string::npos) {
      auto ev = DecodeEvent(TrimCr(std::string_view(buf).substr(0, lf)));
      buf.erase(0, lf + 1);
      if (ev && s->KindFits(*ev) && !co_await s->Put(std::move(*ev))) break;
      continue;
    }
    // A line that does not fit, line feed included, ends the connection.
    if (buf.size() >= kMaxLineBytes) break;
    if (ended) {
      // The last line may lack its line feed.
      if (auto ev = DecodeEvent(TrimCr(buf)); ev && s->KindFits(*ev))
        co_await s->Put(std::move(*ev));
      break;
    }

    const size_t old = buf.size();
    const size_t room = std::min(kReadChunk, kMaxLineBytes - old);
    buf.resize(old + room);
    const auto into = asio::buffer(buf.data() + old, room);
    asio::error_code ec;
    size_t n = 0;
    if (Clock::now() >= deadline) {
      // Past the deadline: take what the peer has already sent, without waiting for more.
      c->socket.non_blocking(true, ec);
      if (!ec) n = c->socket.read_some(into, ec);
      if (ec) ended = true;
    } else {
      std::tie(ec, n) = co_await c->socket.async_read_some(into, kUseTuple);
      if (ec && ec != asio::error::operation_aborted) ended = true;
      // operation_aborted: the deadline passed (next round drains) or Close ran (loop ends).
    }
    buf.resize(old + n);
  }

  c->deadline.cancel();
  asio::error_code ignored;
  c->socket.close(ignored);
  s->connections.erase(c.get());
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<detail::ListenerShared> s) {
  AcceptBackoff backoff;
  for (;;) {
    auto [ec, socket] = co_await s->acceptor.async_accept(kUseTuple);
    if (s->closing) break;
    if (ec) {
      // A shortage of descriptors or memory, whoever caused it, must not end hook delivery:
      // pause and accept again. Anything else ends the listener.
      if (!IsTransientAcceptError(ec)) break;
      s->accept_retry.expires_after(backoff.Next());
      co_await s->accept_retry.async_wait(kUseTuple);
      continue;
    }
    backoff.Reset();
    SetCloseOnExec(socket.native_handle());
    auto conn = std::make_shared<detail::Connection>(s->io, std::move(socket));
    ++s->tasks;
    asio::co_spawn(s->io, ServeConnection(s, std::move(conn)),
                   [s](std::exception_ptr) { s->TaskEnded(); });
  }
}

}  // namespace

Listener::Listener(std::shared_ptr<detail::ListenerShared> shared) : shared_(std::move(shared)) {}

Listener::~Listener() {
  if (!shared_->closing) (void)Close();
}

Result<std::unique_ptr<Listener>> Listener::Listen(asio::io_context& io, ListenOptions options) {
  auto path = SocketPath();
  if (!path) return Fail(path.error());
  // Before anything is created for a socket that could never be bound.
  if (auto st = CheckUnixSocketPath(*path); !st) {
    return Fail(
        Error::Prefix("agentipc: listen", Error::Prefix("listen unix " + *path, st.error())));
  }
  if (const size_t slash = path->find_last_of('/'); slash != std::string::npos && slash > 0) {
    // The socket's directory must be the user's own, never a link to somewhere shared.
    if (auto st = EnsurePrivateDir(path->substr(0, slash)); !st) {
      return Fail(Error::Prefix("agentipc: mkdir", st.error()));
    }
  }
  if (Responding()) return Fail(ErrAnotherAgent());
  // A socket left at the path belongs to a service that ended without cleaning up. Anything
  // else there is someone's data, never removed.
  if (struct stat st{}; ::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Fail("agentipc: " + *path +
                  " exists and is not a socket; move it away and start again");
    }
    ::unlink(path->c_str());
  }

  auto shared = std::make_shared<detail::ListenerShared>(io, options, *path);
  if (auto st = BindAndListen(shared->acceptor, *path); !st) {
    return Fail(
        Error::Prefix("agentipc: listen", Error::Prefix("listen unix " + *path, st.error())));
  }
  if (struct stat st{}; ::lstat(path->c_str(), &st) == 0) {
    shared->have_identity = true;
    shared->dev = st.st_dev;
    shared->ino = st.st_ino;
  }
  shared->tasks = 1;
  asio::co_spawn(io, AcceptLoop(shared), [shared](std::exception_ptr) { shared->TaskEnded(); });
  return std::unique_ptr<Listener>(new Listener(std::move(shared)));
}

asio::awaitable<std::optional<Event>> Listener::Receive() {
  // Held by the coroutine so the wait stays valid if the Listener is destroyed meanwhile.
  const std::shared_ptr<detail::ListenerShared> s = shared_;
  for (;;) {
    if (!s->queue.empty()) {
      Event ev = std::move(s->queue.front());
      s->queue.pop_front();
      s->sender_wake.cancel_one();
      co_return ev;
    }
    if (s->queue_closed) co_return std::nullopt;
    co_await s->receiver_wake.async_wait(kUseTuple);
  }
}

Status Listener::Close() {
  detail::ListenerShared& s = *shared_;
  if (s.closing) return Fail("agentipc: close: listener already closed");
  s.closing = true;
  asio::error_code ec;
  s.acceptor.close(ec);
  s.accept_retry.cancel();
  for (detail::Connection* c : s.connections) {
    asio::error_code ignored;
    c->socket.cancel(ignored);
  }
  s.sender_wake.cancel();
  s.RemoveSocketFile();
  if (ec) return Fail(Error::Prefix("agentipc: close", ErrorOf(ec)));
  return {};
}

size_t Listener::Queued() const { return shared_->queue.size(); }

Result<bool> Listener::OwnsSocketFile() const { return shared_->OwnsFile(); }

}  // namespace tallo::agentipc
