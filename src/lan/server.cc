#include <algorithm>
#include <chrono>
#include <list>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/accept_retry.h"
#include "base/log.h"
#include "lan/lan.h"
#include "platform/platform.h"

namespace tallo::lan {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// So many connections at once that their end is worth returning memory for.
constexpr size_t kFloodConnections = 64;
// As many connections as a user's own phones make.
constexpr size_t kFewConnections = 4;

// The peer's address, an IPv4-mapped IPv6 address as the IPv4 address it stands for, so that
// one host counts once whether the listener is IPv4 or dual-stack. Unspecified when the peer is
// already gone.
asio::ip::address SourceAddress(const tcp::socket& socket) {
  asio::error_code ec;
  const asio::ip::address addr = socket.remote_endpoint(ec).address();
  if (ec) return {};
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "host:port", "[v6]:port" or ":port"; an empty port means 0, as with any free port.
Result<HostPort> SplitHostPort(std::string_view addr) {
  const auto bad = [&](std::string_view why) {
    return Fail(fmt::format("address {}: {}", addr, why));
  };
  HostPort hp;
  std::string_view port;
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 == addr.size()) return bad("missing port in address");
    if (addr[close + 1] != ':') return bad("unexpected ']' in address");
    hp.host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    if (addr.substr(0, colon).find(':') != std::string_view::npos) {
      return bad("too many colons in address");
    }
    hp.host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  uint32_t value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return bad("invalid port");
    value = value * 10 + static_cast<uint32_t>(ch - '0');
    if (value > 65535) return bad("invalid port");
  }
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

Result<tcp::acceptor> BindAndListen(asio::io_context& io, const tcp::endpoint& ep, bool dual_stack,
                                    asio::error_code& bind_ec) {
  tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec) return Fail(Error::Prefix("socket", ErrorFromAsio(ec)));
  if (dual_stack) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return Fail(Error::Prefix("setsockopt", ErrorFromAsio(ec)));
  }
  // A restarted service must be able to re-bind while old connections linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, bind_ec);
  if (bind_ec) return Fail(Error::Prefix("bind", ErrorFromAsio(bind_ec)));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error::Prefix("listen", ErrorFromAsio(ec)));
  return acceptor;
}

Result<tcp::acceptor> OpenListener(asio::io_context& io, const HostPort& hp) {
  asio::error_code bind_ec;
  if (hp.host.empty()) {
    auto dual =
        BindAndListen(io, tcp::endpoint(asio::ip::address_v6::any(), hp.port), true, bind_ec);
    // Only a machine without usable IPv6 falls back; a taken port is an error either way.
    if (dual || bind_ec == asio::error::address_in_use || bind_ec == asio::error::access_denied) {
      return dual;
    }
    return BindAndListen(io, tcp::endpoint(asio::ip::address_v4::any(), hp.port), false, bind_ec);
  }
  asio::error_code ec;
  asio::ip::address ip = asio::ip::make_address(hp.host, ec);
  if (ec) {
    tcp::resolver resolver(io);
    auto results =
        resolver.resolve(hp.host, std::to_string(hp.port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return Fail(Error::Prefix(fmt::format("lookup {}", hp.host),
                                ec ? ErrorFromAsio(ec) : Error::New("no such host")));
    }
    // Like other listeners given a name, take one address, IPv4 first.
    ip = results.begin()->endpoint().address();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        ip = entry.endpoint().address();
        break;
      }
    }
  }
  return BindAndListen(io, tcp::endpoint(ip, hp.port), false, bind_ec);
}

}  // namespace

struct Server::Client {
  Client(SecureConn c, const asio::any_io_executor& ex, const asio::ip::address& source)
      : conn(std::move(c)), out(ex, kClientQueueFrames), from(source) {}
  SecureConn conn;
  // Every try_send and close happens under the server's lock.
  asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<const Frame>)> out;
  const asio::ip::address from;
  // On the io thread only.
  bool placed = true;          // counted among the connections until its place is given back
  bool authenticated = false;  // a frame from it opened under the key: it never makes room
  std::list<std::shared_ptr<Client>>::iterator in_line;  // among its address's evictable ones
};

Server::Server(asio::io_context& io, tcp::acceptor acceptor, std::span<const uint8_t, 32> klan,
               const ServerLimits& limits)
    : io_(io),
      acceptor_(std::move(acceptor)),
      accept_retry_(io),
      klan_(klan),
      limits_(limits),
      unauthenticated_(limits.unauthenticated_bytes) {
  asio::error_code ec;
  addr_ = acceptor_.local_endpoint(ec);
}

Result<std::shared_ptr<Server>> Server::Listen(asio::io_context& io, std::string_view addr,
                                               std::span<const uint8_t, 32> klan,
                                               const ServerLimits& limits) {
  const auto fail = [&](const Error& cause) {
    return Fail(Error::Prefix(fmt::format("lan: listen {}", addr), cause));
  };
  auto hp = SplitHostPort(addr);
  if (!hp) return fail(hp.error());
  auto acceptor = OpenListener(io, *hp);
  if (!acceptor) return fail(acceptor.error());
  std::shared_ptr<Server> server(new Server(io, std::move(*acceptor), klan, limits));
  asio::co_spawn(io, AcceptLoop(server), asio::detached);
  return server;
}

asio::awaitable<void> Server::AcceptLoop(std::shared_ptr<Server> self) {
  AcceptBackoff backoff;
  for (;;) {
    asio::error_code ec;
    tcp::socket socket =
        co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Running out of descriptors (say, a flood of connections) must not end accepting for
      // good; anything else, including the listener being closed, ends the task quietly.
      if (!IsTransientAcceptError(ec) || !self->acceptor_.is_open()) co_return;
      self->accept_retry_.expires_after(backoff.Next());
      co_await self->accept_retry_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!self->acceptor_.is_open()) co_return;
      continue;
    }
    backoff.Reset();
    const asio::ip::address from = SourceAddress(socket);
    if (!self->MakeRoom(from)) {
      // Over the bound of its address, or no address holds more than one connection that could
      // make room: closed at once, and the connections already there keep their places.
      socket.close(ec);
      continue;
    }
    Serve(self, std::move(socket), from);
  }
}

bool Server::MakeRoom(const asio::ip::address& from) {
  if (auto it = per_address_.find(from);
      it != per_address_.end() && it->second.connections >= limits_.max_clients_per_address) {
    return false;
  }
  if (connections_ < limits_.max_clients) return true;
  // The table is full. A phone holds one connection and a flood many, and a phone may never
  // send a byte, so the address with the most connections gives up its newest one that has not
  // shown the key. The newest, not the oldest: a phone that shares its address with a flood
  // (the same host or network) was most likely there first.
  if (by_connections_.empty()) return false;
  const auto [most, address] = *by_connections_.rbegin();
  if (most < 2) return false;
  const std::shared_ptr<Client> victim = per_address_.at(address).evictable.back();
  Release(*victim);
  Drop(victim);
  return true;
}

void Server::Unindex(const asio::ip::address& from, const AddressPlaces& places) {
  if (!places.evictable.empty()) by_connections_.erase({places.connections, from});
}

void Server::Index(const asio::ip::address& from, const AddressPlaces& places) {
  if (!places.evictable.empty()) by_connections_.insert({places.connections, from});
}

void Server::Admit(const std::shared_ptr<Client>& c) {
  AddressPlaces& places = per_address_[c->from];
  Unindex(c->from, places);
  ++places.connections;
  c->in_line = places.evictable.insert(places.evictable.end(), c);
  Index(c->from, places);
  ++connections_;
  most_connections_ = std::max(most_connections_, connections_);
  if (connections_ >= kFloodConnections) flooded_ = true;
}

void Server::Authenticated(Client& c) {
  if (!c.placed || c.authenticated) return;
  AddressPlaces& places = per_address_.at(c.from);
  Unindex(c.from, places);
  places.evictable.erase(c.in_line);
  c.authenticated = true;
  ++authenticated_;
  Index(c.from, places);
}

void Server::Release(Client& c) {
  if (!c.placed) return;
  c.placed = false;
  --connections_;
  auto it = per_address_.find(c.from);
  Unindex(c.from, it->second);
  --it->second.connections;
  if (c.authenticated) {
    --authenticated_;
  } else {
    it->second.evictable.erase(c.in_line);
  }
  if (it->second.connections == 0) {
    per_address_.erase(it);
  } else {
    Index(c.from, it->second);
  }
  // Once a flood of connections has mostly gone, the memory it took goes back to the system
  // instead of staying with the allocator: when a quarter of the most is left, and again when
  // no more than a user's own phones are.
  if (flooded_ && (connections_ <= most_connections_ / 4 || connections_ <= kFewConnections)) {
    platform::ReleaseFreeMemory();
    most_connections_ = connections_;
    flooded_ = connections_ > kFewConnections;
  }
}

// A connection's place among the server's bounds, given back when its writer task ends (unless
// it was given back earlier to make room). Named, not local: the task's coroutine frame holds it.
struct Server::ConnectionPlace {
  Server& server;
  std::shared_ptr<Client> client;
  ~ConnectionPlace() { server.Release(*client); }
};

void Server::Serve(const std::shared_ptr<Server>& self, tcp::socket socket,
                   const asio::ip::address& from) {
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  (void)platform::SetKeepAlive(socket.native_handle(), self->limits_.keep_alive);
  auto conn = NewSecureConn(std::move(socket), self->klan_);
  if (!conn) return;
  auto c = std::make_shared<Client>(std::move(*conn), self->io_.get_executor(), from);
  self->Admit(c);
  bool closed = false;
  {
    std::lock_guard lock(self->mu_);
    closed = self->closed_;
    if (!closed) {
      self->clients_.insert(c);
      if (self->last_state_) c->out.try_send(asio::error_code{}, self->last_state_);
    }
  }
  if (closed) {
    self->Release(*c);
    (void)c->conn.Close();
    return;
  }
  asio::co_spawn(self->io_, ReaderTask(self, c), asio::detached);
  asio::co_spawn(self->io_, WriterTask(self, c), asio::detached);
}

asio::awaitable<void> Server::WriterTask(std::shared_ptr<Server> self, std::shared_ptr<Client> c) {
  // The connection's place is given back when this task ends, by which time its socket is closed.
  ConnectionPlace place{*self, c};
  asio::error_code ec;
  for (;;) {
    std::shared_ptr<const Frame> frame =
        co_await c->out.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // the queue was closed by a drop or by Close
    auto json = Encode(*frame);
    if (!json) continue;
    auto written = co_await c->conn.WriteFrame(*json);
    if (!written) {
      // An oversized frame leaves nothing on the wire and the connection intact: skip it like
      // a frame that cannot be encoded, instead of dropping (and, by the replay, re-dropping)
      // every phone.
      if (written.error().Is(ErrFrameTooLarge())) {
        // Said for each phone it misses, so a phone stuck on an old picture is explained.
        Logf(
            "lan: {} frame seq={} not sent: its JSON is {} bytes, over the {} a sealed frame "
            "holds; the phone keeps its previous state",
            frame->type, frame->seq, json->size(), kMaxPlaintext);
        continue;
      }
      self->Drop(c);
      break;
    }
  }
}

asio::awaitable<void> Server::ReaderTask(std::shared_ptr<Server> self, std::shared_ptr<Client> c) {
  // Phones have nothing to tell the desktop; reading only notices a bad peer or a close. Until
  // a frame opens under the key, the connection's frames draw on the shared budget.
  bool authenticated = false;
  for (;;) {
    auto frame = co_await c->conn.ReadFrame(authenticated ? nullptr : &self->unauthenticated_);
    if (!frame) break;
    authenticated = true;
    self->Authenticated(*c);
  }
  self->Drop(c);
}

void Server::Drop(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard lock(mu_);
    if (clients_.erase(c) > 0) c->out.close();
  }
  (void)c->conn.Close();
}

void Server::Broadcast(const Frame& f) {
  auto shared = std::make_shared<const Frame>(f);
  std::lock_guard lock(mu_);
  if (f.type == kFrameState) last_state_ = shared;
  // A full queue refuses the put: that phone misses this frame and nothing else happens.
  for (const auto& c : clients_) c->out.try_send(asio::error_code{}, shared);
}

size_t Server::Rekey(std::span<const uint8_t, 32> klan) {
  std::vector<std::shared_ptr<Client>> dropped;
  {
    std::lock_guard lock(mu_);
    klan_ = crypto::SecretBytes<32>(klan);
    for (const auto& c : clients_) {
      c->out.close();
      dropped.push_back(c);
    }
    clients_.clear();
  }
  for (const auto& c : dropped) (void)c->conn.Close();
  return dropped.size();
}

Status Server::Close() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& c : clients_) {
      c->out.close();
      clients.push_back(c);
    }
    clients_.clear();
  }
  for (const auto& c : clients) (void)c->conn.Close();
  accept_retry_.cancel();
  asio::error_code ec;
  acceptor_.close(ec);
  if (ec) return Fail(Error::Prefix("lan: close listener", ErrorFromAsio(ec)));
  return {};
}

std::string Server::AddrText() const {
  if (addr_.address().is_v6()) {
    return fmt::format("[{}]:{}", addr_.address().to_string(), addr_.port());
  }
  return fmt::format("{}:{}", addr_.address().to_string(), addr_.port());
}

size_t Server::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace tallo::lan
