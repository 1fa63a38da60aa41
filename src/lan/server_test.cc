#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lan/internal/test_support.h"
#include "lan/lan.h"

namespace tallo::lan {
namespace {

using asio::ip::tcp;
using testing::Prefix;
using testing::RunUntil;

// A phone: a SecureConn whose reader collects every frame until the connection ends.
struct Phone {
  std::optional<SecureConn> conn;
  std::vector<Frame> frames;
  std::optional<Error> end;
  bool reading = false;

  std::vector<uint64_t> Seqs() const {
    std::vector<uint64_t> out;
    for (const auto& f : frames) out.push_back(f.seq);
    return out;
  }
};

asio::awaitable<void> ReadLoop(std::shared_ptr<Phone> p) {
  for (;;) {
    auto plain = co_await p->conn->ReadFrame();
    if (!plain) {
      p->end = plain.error();
      co_return;
    }
    auto f = DecodeFrame(*plain);
    if (!f) {
      p->end = f.error();
      co_return;
    }
    p->frames.push_back(std::move(*f));
  }
}

// A raw peer that sends arbitrary bytes and notices when the server closes the connection.
struct RawPeer {
  explicit RawPeer(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  bool closed_by_server = false;
};

asio::awaitable<void> DrainUntilClosed(std::shared_ptr<RawPeer> p) {
  std::array<char, 4096> buf;
  for (;;) {
    asio::error_code ec;
    co_await p->socket.async_read_some(asio::buffer(buf),
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      p->closed_by_server =
          ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor;
      co_return;
    }
  }
}

size_t ClosedByServer(const std::vector<std::shared_ptr<RawPeer>>& peers) {
  return static_cast<size_t>(
      std::count_if(peers.begin(), peers.end(), [](const auto& p) { return p->closed_by_server; }));
}

// A socket connected to `server` from the loopback address `from`.
tcp::socket ConnectFrom(asio::io_context& io, const tcp::endpoint& server,
                        const std::string& from) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  s.connect(server);
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Listen(); }

  void Listen(const ServerLimits& limits = {}) {
    if (server_) (void)server_->Close();
    auto s = Server::Listen(io_, "127.0.0.1:0", key_, limits);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = *s;
  }

  void TearDown() override {
    if (server_) (void)server_->Close();
    for (auto& p : phones_) {
      if (p->conn) (void)p->conn->Close();
    }
    for (auto& r : raws_) r->socket.close();
    // Everything ends once its connection is closed; run until no work is left.
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
  }

  // Connects a phone holding `key` from `from`; `read` starts its reader at once.
  std::shared_ptr<Phone> Connect(bool read = true, const std::string& from = "127.0.0.1") {
    auto conn = NewSecureConn(ConnectFrom(io_, server_->Addr(), from), key_);
    EXPECT_TRUE(conn.has_value());
    auto p = std::make_shared<Phone>();
    p->conn.emplace(std::move(*conn));
    phones_.push_back(p);
    if (read) StartReading(p);
    return p;
  }

  void StartReading(const std::shared_ptr<Phone>& p) {
    p->reading = true;
    asio::co_spawn(io_, ReadLoop(p), asio::detached);
  }

  std::shared_ptr<RawPeer> ConnectRaw(const std::string& from = "127.0.0.1") {
    auto r = std::make_shared<RawPeer>(io_);
    r->socket = ConnectFrom(io_, server_->Addr(), from);
    raws_.push_back(r);
    return r;
  }
  // A raw peer that notices when the server closes it.
  std::shared_ptr<RawPeer> ConnectWatched(const std::string& from) {
    auto r = ConnectRaw(from);
    asio::co_spawn(io_, DrainUntilClosed(r), asio::detached);
    return r;
  }

  bool WaitClients(size_t n) {
    return RunUntil(io_, [&] { return server_->ClientCount() == n; });
  }
  bool WaitFrames(const std::shared_ptr<Phone>& p, size_t n) {
    return RunUntil(io_, [&] { return p->frames.size() >= n || p->end.has_value(); }) &&
           p->frames.size() >= n;
  }

  Frame State(canonical::StateCode code) {
    const std::vector<canonical::Slot> slots = {{0, code}};
    const std::vector<SlotBindingView> bindings = {{0, "claude"}};
    return NewStateFrame("desk", ++seq_, 1700000000, slots, bindings);
  }
  Frame Heartbeat() { return NewHeartbeatFrame("desk", ++seq_, 1700000000); }

  asio::io_context io_;
  std::array<uint8_t, 32> key_ = testing::TestKey();
  std::shared_ptr<Server> server_;
  std::vector<std::shared_ptr<Phone>> phones_;
  std::vector<std::shared_ptr<RawPeer>> raws_;
  uint64_t seq_ = 0;
};

TEST_F(ServerTest, NewcomerGetsTheLastStateFrameFirst) {
  server_->Broadcast(State(canonical::kBusy));
  server_->Broadcast(State(canonical::kWaiting));
  server_->Broadcast(State(canonical::kDone));
  server_->Broadcast(Heartbeat());  // heartbeats never replace the kept state frame

  auto phone = Connect();
  ASSERT_TRUE(WaitClients(1));
  // Broadcast at once, before the replay can have been written: it must still come second.
  server_->Broadcast(State(canonical::kIdle));
  ASSERT_TRUE(WaitFrames(phone, 2));
  EXPECT_EQ(phone->Seqs(), (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(phone->frames[0].slots[0].state, "DONE");

  auto later = Connect();
  ASSERT_TRUE(WaitFrames(later, 1));
  EXPECT_EQ(later->Seqs(), (std::vector<uint64_t>{5}));
}

TEST_F(ServerTest, NothingIsSentBeforeTheFirstBroadcast) {
  auto phone = Connect();
  ASSERT_TRUE(WaitClients(1));
  server_->Broadcast(Heartbeat());
  ASSERT_TRUE(WaitFrames(phone, 1));
  ASSERT_EQ(phone->frames.size(), 1u);
  EXPECT_EQ(phone->frames[0].type, "heartbeat");
}

TEST_F(ServerTest, FullQueueSkipsFramesWithoutDroppingThePhone) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(WaitClients(2));
  // With the io_context idle nothing is written: each writer holds one frame and its queue the
  // next 16; the rest are skipped.
  for (int i = 0; i < 20; ++i) server_->Broadcast(Heartbeat());
  server_->Broadcast(State(canonical::kBusy));
  std::vector<uint64_t> want;
  for (uint64_t s = 1; s <= 1 + kClientQueueFrames; ++s) want.push_back(s);
  for (const auto& p : {a, b}) {
    ASSERT_TRUE(WaitFrames(p, want.size()));
    EXPECT_EQ(p->Seqs(), want);
  }
  server_->Broadcast(Heartbeat());
  for (const auto& p : {a, b}) {
    ASSERT_TRUE(WaitFrames(p, want.size() + 1));
    EXPECT_EQ(p->frames.back().seq, seq_);
  }
  EXPECT_EQ(server_->ClientCount(), 2u);
}

TEST_F(ServerTest, StalledPhoneDelaysNoOther) {
  auto good = Connect();
  auto stalled_raw = ConnectRaw();  // reads nothing until told
  ASSERT_TRUE(WaitClients(2));

  // Frames of about 60 KB fill the stalled phone's socket buffers and then its queue.
  std::vector<SlotBindingView> bindings;
  std::vector<canonical::Slot> slots;
  for (int i = 0; i < 255; ++i) {
    bindings.push_back({static_cast<uint8_t>(i), std::string(200, 't')});
    slots.push_back({static_cast<uint8_t>(i), canonical::kBusy});
  }
  constexpr size_t kBig = 200;
  for (size_t i = 0; i < kBig; ++i) {
    server_->Broadcast(NewStateFrame("desk", ++seq_, 1, slots, bindings));
    ASSERT_TRUE(WaitFrames(good, i + 1)) << "good phone stuck at frame " << i + 1;
  }
  EXPECT_EQ(good->Seqs().back(), kBig);
  EXPECT_EQ(server_->ClientCount(), 2u);

  // Now the stalled phone reads: it gets an unbroken run of the first frames, misses the rest
  // of the burst, and gets new frames again once its queue has room (each heartbeat is paced by
  // the good phone's receipt).
  auto stalled = std::make_shared<Phone>();
  stalled->conn.emplace(std::move(*NewSecureConn(std::move(stalled_raw->socket), key_)));
  phones_.push_back(stalled);
  StartReading(stalled);
  const auto got_new = [&] {
    return !stalled->frames.empty() && stalled->frames.back().seq > kBig;
  };
  for (size_t i = 0; i < 1000 && !got_new() && !stalled->end; ++i) {
    server_->Broadcast(Heartbeat());
    ASSERT_TRUE(WaitFrames(good, kBig + i + 1));
  }
  ASSERT_TRUE(got_new()) << (stalled->end ? stalled->end->Message() : "");
  const auto seqs = stalled->Seqs();
  size_t run = 0;
  while (run < seqs.size() && seqs[run] == run + 1) ++run;
  EXPECT_GE(run, 1 + kClientQueueFrames);
  EXPECT_LT(run, kBig) << "nothing was skipped";
  for (size_t i = run; i < seqs.size(); ++i) {
    EXPECT_GT(seqs[i], kBig) << "a frame of the burst arrived after a gap";
    if (i > run) {
      EXPECT_GT(seqs[i], seqs[i - 1]);
    }
  }
  EXPECT_EQ(good->Seqs().size(), seq_);
}

TEST_F(ServerTest, BadInputDropsOnlyTheOffendingConnection) {
  const std::string good_frame = *SealFrame(key_, R"({"hello":"desktop"})");
  std::string altered = good_frame;
  altered[20] = static_cast<char>(altered[20] ^ 0x40);
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after = false;  // the peer closes after sending
  };
  const Case cases[] = {
      {"wrong key", *SealFrame(testing::OtherKey(), R"({"hello":"desktop"})")},
      {"altered byte", altered},
      {"oversized length", Prefix(65537) + std::string(64, 'x')},
      {"huge length", Prefix(0xffffffff)},
      {"undersized length", Prefix(5) + "12345"},
      {"nonce only", Prefix(12) + std::string(12, 'n')},
      {"plain text", "GET / HTTP/1.1\r\nHost: desktop\r\n\r\n"},
      {"half frame then close", good_frame.substr(0, good_frame.size() / 2), true},
      {"half length then close", good_frame.substr(0, 2), true},
      {"close at once", "", true},
  };
  auto good = Connect();
  ASSERT_TRUE(WaitClients(1));
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = ConnectRaw();
    ASSERT_TRUE(WaitClients(2));
    asio::co_spawn(io_, DrainUntilClosed(bad), asio::detached);
    server_->Broadcast(State(canonical::kBusy));
    ++sent;
    if (!c.bytes.empty()) asio::write(bad->socket, asio::buffer(c.bytes));
    if (c.close_after) bad->socket.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(WaitClients(1));
    if (!c.close_after) {
      EXPECT_TRUE(RunUntil(io_, [&] { return bad->closed_by_server; }));
    }

    // The good phone talks correctly sealed frames: ignored, and it stays.
    auto wrote = testing::Await(io_, good->conn->WriteFrame(R"({"v":1})"));
    ASSERT_TRUE(wrote && *wrote);
    server_->Broadcast(Heartbeat());
    ++sent;
    ASSERT_TRUE(WaitFrames(good, sent));
    EXPECT_EQ(server_->ClientCount(), 1u);
  }
  std::vector<uint64_t> want;
  for (uint64_t s = 1; s <= seq_; ++s) want.push_back(s);
  EXPECT_EQ(good->Seqs(), want);
  EXPECT_FALSE(good->end.has_value());
}

TEST_F(ServerTest, OversizedFrameIsSkippedLoggedAndThePhoneKept) {
  // Any text can name a tool, so a state frame can outgrow the sealed-frame limit.
  testutil::CapturedStderr log;
  const std::vector<canonical::Slot> slots = {{0, canonical::kBusy}};
  const std::vector<SlotBindingView> bindings = {{0, std::string(kMaxPlaintext, 'x')}};
  auto phone = Connect();
  ASSERT_TRUE(WaitClients(1));
  const Frame oversized = NewStateFrame("desk", ++seq_, 1, slots, bindings);
  server_->Broadcast(oversized);
  server_->Broadcast(Heartbeat());
  ASSERT_TRUE(WaitFrames(phone, 1));
  // A newcomer is offered the oversized state frame as its replay, and also stays.
  auto later = Connect();
  ASSERT_TRUE(WaitClients(2));
  server_->Broadcast(Heartbeat());
  ASSERT_TRUE(WaitFrames(phone, 2));
  ASSERT_TRUE(WaitFrames(later, 1));
  EXPECT_EQ(phone->Seqs(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(later->Seqs(), (std::vector<uint64_t>{3}));
  EXPECT_EQ(server_->ClientCount(), 2u);
  // Once for each phone that missed it, so the log says why a phone shows an old picture.
  const std::string why = fmt::format(
      " lan: state frame seq=1 not sent: its JSON is {} bytes, over the 65508 a sealed frame "
      "holds; "
      "the phone keeps its previous state",
      Encode(oversized)->size());
  const auto lines = log.LinesWith(" lan: ");
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  for (const auto& line : lines) EXPECT_TRUE(line.ends_with(why)) << line;
}

TEST_F(ServerTest, FloodOfConnectionsLeavesOtherPhonesServed) {
  auto good = Connect();
  ASSERT_TRUE(WaitClients(1));
  constexpr int kRounds = 10, kPerRound = 30;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      // From twenty addresses: within the bound per address.
      auto r = ConnectRaw("127.0.0." + std::to_string(2 + (round * kPerRound + i) % 20));
      switch (i % 3) {
        case 0: r->socket.close(); break;
        case 1: asio::write(r->socket, asio::buffer(Prefix(3) + "abc")); break;
        default: break;  // silent: stays connected and receives frames it cannot use
      }
    }
    server_->Broadcast(State(round % 2 ? canonical::kBusy : canonical::kIdle));
    ASSERT_TRUE(WaitFrames(good, static_cast<size_t>(round) + 1));
  }
  const size_t silent = kRounds * (kPerRound / 3);
  ASSERT_TRUE(WaitClients(1 + silent));
  for (auto& r : raws_) r->socket.close();
  ASSERT_TRUE(WaitClients(1));
  EXPECT_EQ(good->frames.size(), static_cast<size_t>(kRounds));
  auto late = Connect();
  ASSERT_TRUE(WaitFrames(late, 1));
  EXPECT_EQ(late->frames[0].seq, seq_);
}

// Which connections a full table keeps. A phone may never send a byte, so the rule goes by
// source address: a connection over its address's bound is closed at once; in a full table a
// newcomer takes the place of the newest connection of the address holding the most, if that
// address holds two or more; a connection that is the only one of its address, or that has
// sent a frame opening under the key, is never pushed out.
TEST_F(ServerTest, AFullTablePushesOutTheNewestConnectionOfTheBusiestAddress) {
  struct Conn {
    std::string from;
    bool authenticates = false;  // sends a sealed frame after connecting
  };
  const struct {
    const char* name;
    size_t max_clients, per_address;
    std::vector<Conn> conns;   // connected one after another
    std::vector<size_t> gone;  // the ones the server closed, in the end
  } cases[] = {
      {"over the bound of its address", 4, 2, {{"127.0.0.1"}, {"127.0.0.1"}, {"127.0.0.1"}}, {2}},
      {"full: the busiest address's newest makes room",
       4,
       2,
       {{"127.0.0.1"}, {"127.0.0.1"}, {"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.4"}},
       {1}},
      {"full of single connections: the newcomer is refused",
       4,
       2,
       {{"127.0.0.1"}, {"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.4"}, {"127.0.0.5"}},
       {4}},
      {"the newcomer's own address is the busiest",
       3,
       3,
       {{"127.0.0.1"}, {"127.0.0.1"}, {"127.0.0.2"}, {"127.0.0.1"}},
       {1}},
      {"a connection that showed the key never makes room",
       3,
       3,
       {{"127.0.0.1", true}, {"127.0.0.1"}, {"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.4"}},
       {1, 4}},
      {"an address of authenticated connections only is passed over",
       3,
       3,
       {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.2"}, {"127.0.0.3"}},
       {3}},
  };
  const std::string sealed = *SealFrame(key_, R"({"v":1})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits;
    limits.max_clients = c.max_clients;
    limits.max_clients_per_address = c.per_address;
    Listen(limits);
    std::vector<std::shared_ptr<RawPeer>> peers;
    size_t authenticated = 0;
    for (const auto& conn : c.conns) {
      peers.push_back(ConnectWatched(conn.from));
      // Each connection is served (or refused) before the next one comes.
      ASSERT_TRUE(RunUntil(
          io_, [&] { return server_->ClientCount() + ClosedByServer(peers) == peers.size(); }));
      if (conn.authenticates && !peers.back()->closed_by_server) {
        asio::write(peers.back()->socket, asio::buffer(sealed));
        ++authenticated;
        ASSERT_TRUE(RunUntil(io_, [&] { return server_->AuthenticatedCount() == authenticated; }));
      }
    }
    std::vector<size_t> gone;
    ASSERT_TRUE(RunUntil(io_, [&] {
      gone.clear();
      for (size_t i = 0; i < peers.size(); ++i) {
        if (peers[i]->closed_by_server) gone.push_back(i);
      }
      return gone == c.gone && server_->ClientCount() == peers.size() - gone.size();
    })) << ::testing::PrintToString(gone);
    for (auto& p : peers) p->socket.close();
  }
}

// The flood from the report: many idle connections from many addresses fill the table. A new
// phone still gets the last state at once, and the phone that was there keeps receiving.
TEST_F(ServerTest, IdleConnectionsFromManyAddressesLockNoPhoneOut) {
  ServerLimits limits;
  limits.max_clients = 64;
  limits.max_clients_per_address = 16;
  Listen(limits);
  auto early = Connect(true, "127.0.0.1");
  ASSERT_TRUE(WaitClients(1));
  server_->Broadcast(State(canonical::kBusy));
  ASSERT_TRUE(WaitFrames(early, 1));
  // 33 addresses with 16 idle connections each: the table is full many times over.
  for (int address = 2; address < 2 + 33; ++address) {
    for (int i = 0; i < 16; ++i) ConnectWatched("127.0.0." + std::to_string(address));
  }
  ASSERT_TRUE(RunUntil(io_, [&] { return ClosedByServer(raws_) == 33 * 16 - 63; }));
  EXPECT_EQ(server_->ClientCount(), 64u);

  auto late = Connect(true, "127.0.0.250");
  ASSERT_TRUE(WaitFrames(late, 1)) << "the replayed state";
  EXPECT_EQ(late->frames[0].seq, seq_);
  server_->Broadcast(State(canonical::kWaiting));
  ASSERT_TRUE(WaitFrames(early, 2));
  ASSERT_TRUE(WaitFrames(late, 2));
  EXPECT_EQ(early->frames[1].slots[0].state, "WAITING");
  EXPECT_EQ(late->frames[1].slots[0].state, "WAITING");
  EXPECT_EQ(server_->ClientCount(), 64u);
}

// The partial frames of connections that have not shown the key share one budget: a peer that
// needs more than is left is dropped, the holder keeps its room until it goes, and then the
// room is free again.
TEST_F(ServerTest, UnauthenticatedFramesShareABoundedBudget) {
  ServerLimits limits;
  limits.unauthenticated_bytes = 16384 + 4096;
  Listen(limits);
  // Announces the largest frame and sends 10 000 bytes: room of 4, 8, then 16 KiB.
  auto hog = ConnectWatched("127.0.0.2");
  asio::write(hog->socket, asio::buffer(Prefix(65536) + std::string(10000, 'h')));
  ASSERT_TRUE(RunUntil(io_, [&] { return server_->UnauthenticatedBytes() == 16384; }))
      << server_->UnauthenticatedBytes();
  // Gets its first 4 KiB, then needs 4 KiB more than is left.
  auto late = ConnectWatched("127.0.0.3");
  asio::write(late->socket, asio::buffer(Prefix(65536) + std::string(5000, 'l')));
  EXPECT_TRUE(RunUntil(io_, [&] { return late->closed_by_server; }));
  EXPECT_EQ(server_->UnauthenticatedBytes(), 16384u);
  EXPECT_FALSE(hog->closed_by_server);

  hog->socket.close();
  ASSERT_TRUE(RunUntil(io_, [&] { return server_->UnauthenticatedBytes() == 0; }));
  auto next = ConnectWatched("127.0.0.4");
  asio::write(next->socket, asio::buffer(Prefix(65536) + std::string(10000, 'n')));
  EXPECT_TRUE(RunUntil(io_, [&] { return server_->UnauthenticatedBytes() == 16384; }));
  EXPECT_FALSE(next->closed_by_server);
}

// Once a frame from a phone has opened under the key, its frames draw on no budget: a frame far
// larger than the budget is read in full and the phone stays.
TEST_F(ServerTest, APhoneThatShowedTheKeyDrawsOnNoBudget) {
  ServerLimits limits;
  limits.unauthenticated_bytes = 8192;
  Listen(limits);
  auto phone = Connect();
  ASSERT_TRUE(WaitClients(1));
  for (size_t size : {40u, 30000u}) {
    auto wrote = testing::Await(io_, phone->conn->WriteFrame(std::string(size, 'p')));
    ASSERT_TRUE(wrote && *wrote);
  }
  server_->Broadcast(Heartbeat());
  ASSERT_TRUE(WaitFrames(phone, 1));
  EXPECT_FALSE(phone->end.has_value());
  EXPECT_EQ(server_->ClientCount(), 1u);
  EXPECT_EQ(server_->UnauthenticatedBytes(), 0u);
}

// The server's end of a phone connection has TCP keepalive on, with the server's settings.
TEST_F(ServerTest, PhoneConnectionsHaveKeepAlive) {
  ServerLimits limits;
  limits.keep_alive = {std::chrono::seconds(11), std::chrono::seconds(3), 2};
  Listen(limits);
  auto phone = Connect();
  ASSERT_TRUE(WaitClients(1));
  // Find the accepted socket among this process's descriptors: its peer is the phone.
  const tcp::endpoint peer = phone->conn->Socket().local_endpoint();
  int accepted = -1;
  for (int fd = 0; fd < 4096 && accepted < 0; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET)
      continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    if (ntohs(in->sin_port) == peer.port()) accepted = fd;
  }
  ASSERT_GE(accepted, 0);
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_NE(on, 0);
#ifdef TCP_KEEPIDLE
  ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  EXPECT_EQ(idle, 11);
#endif
  (void)idle;
}

TEST_F(ServerTest, CloseEndsEveryConnectionAndTheListener) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(WaitClients(2));
  server_->Broadcast(State(canonical::kBusy));
  ASSERT_TRUE(WaitFrames(a, 1));
  const auto addr = server_->Addr();
  ASSERT_TRUE(server_->Close().has_value());
  EXPECT_EQ(server_->ClientCount(), 0u);
  ASSERT_TRUE(RunUntil(io_, [&] { return a->end && b->end; }));
  EXPECT_TRUE(a->end->Is(ErrEOF())) << a->end->Message();
  server_->Broadcast(State(canonical::kDone));  // reaches nobody, harms nothing
  EXPECT_TRUE(server_->Close().has_value());
  tcp::socket s(io_);
  asio::error_code ec;
  s.connect(addr, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// After a rotation of the pairing secret: the phones holding the old key are dropped, a phone
// that comes back with it can open nothing, and one with the new key gets the kept state first.
TEST_F(ServerTest, RekeyDropsEveryPhoneAndServesNewcomersWithTheNewKey) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(WaitClients(2));
  server_->Broadcast(State(canonical::kBusy));
  ASSERT_TRUE(WaitFrames(a, 1));
  ASSERT_TRUE(WaitFrames(b, 1));

  EXPECT_EQ(server_->Rekey(testing::OtherKey()), 2u);
  EXPECT_EQ(server_->ClientCount(), 0u);
  ASSERT_TRUE(RunUntil(io_, [&] { return a->end && b->end; }));
  EXPECT_TRUE(a->end->Is(ErrEOF())) << a->end->Message();
  EXPECT_EQ(a->frames.size(), 1u);

  auto stale = Connect();
  ASSERT_TRUE(RunUntil(io_, [&] { return stale->end.has_value(); }));
  EXPECT_TRUE(stale->frames.empty());
  EXPECT_TRUE(stale->end->Message().starts_with("lan: authentication failed"))
      << stale->end->Message();
  (void)stale->conn->Close();  // as the phone does once it cannot open a frame
  ASSERT_TRUE(WaitClients(0));

  key_ = testing::OtherKey();
  auto fresh = Connect();
  ASSERT_TRUE(WaitFrames(fresh, 1));
  EXPECT_EQ(fresh->frames[0], a->frames[0]) << "the kept state frame, unchanged";
  server_->Broadcast(State(canonical::kDone));
  ASSERT_TRUE(WaitFrames(fresh, 2));
  EXPECT_EQ(fresh->frames[1].slots.at(0).state, "DONE");
  EXPECT_EQ(server_->Rekey(testing::OtherKey()), 1u);
}

TEST_F(ServerTest, BroadcastIsSafeFromOtherThreads) {
  auto phone = Connect();
  ASSERT_TRUE(WaitClients(1));
  std::atomic<bool> stop{false};
  std::thread io_thread([&] {
    while (!stop) io_.run_for(std::chrono::milliseconds(5));
  });
  constexpr uint64_t kPerThread = 500;
  std::vector<std::thread> senders;
  for (uint64_t t = 1; t <= 2; ++t) {
    senders.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerThread; ++i)
        server_->Broadcast(NewHeartbeatFrame("desk", t * 1000 + i, 1));
    });
  }
  for (auto& t : senders) t.join();
  // Frames may have been skipped while the queue was full, so say goodbye until one arrives;
  // each round waits for the server's thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    server_->Broadcast(NewByeFrame("desk", 9999, 2));
    std::promise<bool> check;
    asio::post(io_, [&] {
      check.set_value(!phone->frames.empty() && phone->frames.back().type == "bye");
    });
    seen = check.get_future().get();
  }
  stop = true;
  io_thread.join();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(phone->end.has_value());
  EXPECT_EQ(server_->ClientCount(), 1u);
  // Whatever got through arrived whole and, per sender, in order.
  uint64_t last[3] = {0, 0, 0};
  size_t heartbeats = 0;
  for (const auto& f : phone->frames) {
    if (f.type != "heartbeat") continue;
    ++heartbeats;
    const uint64_t t = f.seq / 1000;
    ASSERT_TRUE(t == 1 || t == 2) << f.seq;
    EXPECT_GT(f.seq, last[t]);
    last[t] = f.seq;
  }
  EXPECT_GE(heartbeats, 1u + kClientQueueFrames);
}

struct ListenCase {
  const char* addr;
  const char* error_suffix;  // nullptr: listening works
};

TEST(ServerListenTest, AddressForms) {
  asio::io_context io;
  const auto key = testing::TestKey();
  const ListenCase cases[] = {
      {"127.0.0.1:0", nullptr},
      {"localhost:0", nullptr},
      {"127.0.0.1:", nullptr},
      {"nonsense", "address nonsense: missing port in address"},
      {"127.0.0.1:99999", "address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:http", "address 127.0.0.1:http: invalid port"},
      {"::1:5", "address ::1:5: too many colons in address"},
      {"[::1:5", "address [::1:5: missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto s = Server::Listen(io, c.addr, key);
    if (c.error_suffix == nullptr) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_NE((*s)->Addr().port(), 0);
      EXPECT_TRUE((*s)->Addr().address().is_loopback());
      EXPECT_EQ((*s)->AddrText(), fmt::format("127.0.0.1:{}", (*s)->Addr().port()));
      ASSERT_TRUE((*s)->Close().has_value());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), fmt::format("lan: listen {}: {}", c.addr, c.error_suffix));
    }
  }
  io.run_for(std::chrono::seconds(1));
}

TEST(ServerListenTest, PortInUseAndAllInterfaces) {
  asio::io_context io;
  const auto key = testing::TestKey();
  auto first = Server::Listen(io, "127.0.0.1:0", key);
  ASSERT_TRUE(first.has_value());
  const std::string taken = fmt::format("127.0.0.1:{}", (*first)->Addr().port());
  auto second = Server::Listen(io, taken, key);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "lan: listen " + taken + ": bind: address already in use");

  // An empty host listens on every interface; the test connects over loopback only.
  auto all = Server::Listen(io, ":0", key);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  const auto ep = (*all)->Addr();
  EXPECT_TRUE(ep.address().is_unspecified());
  EXPECT_EQ((*all)->AddrText(), ep.address().is_v6() ? fmt::format("[::]:{}", ep.port())
                                                     : fmt::format("0.0.0.0:{}", ep.port()));
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), ep.port()));
  ASSERT_TRUE(RunUntil(io, [&] { return (*all)->ClientCount() == 1; }));
  s.close();
  ASSERT_TRUE((*all)->Close().has_value());
  ASSERT_TRUE((*first)->Close().has_value());
  io.restart();
  io.run_for(std::chrono::seconds(1));
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Runs in a child process: exhausts the descriptor limit with a flood of connections, then
// frees them and checks that a new phone is still accepted and served.
int FloodPastTheDescriptorLimit() {
  asio::io_context io;
  const auto key = testing::TestKey();
  auto server = Server::Listen(io, "127.0.0.1:0", key);
  if (!server) return 10;
  // Serve one phone first, so that the run-time checks of sanitizer builds (which need
  // descriptors of their own) have seen every code path before descriptors run out.
  {
    tcp::socket warm(io);
    warm.connect((*server)->Addr());
    if (!RunUntil(io, [&] { return (*server)->ClientCount() == 1; })) return 15;
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    timer.async_wait([](const asio::error_code&) {});
    warm.close();
    if (!RunUntil(io, [&] { return (*server)->ClientCount() == 0; })) return 16;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = OpenDescriptors() + 16;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 11;
  std::vector<tcp::socket> flood;
  for (;;) {
    tcp::socket s(io);
    asio::error_code ec;
    s.open(tcp::v4(), ec);
    if (ec) break;  // out of descriptors
    s.connect((*server)->Addr(), ec);
    if (ec) break;
    flood.push_back(std::move(s));
    if (flood.size() > 64) return 12;
  }
  // Accepting now fails for lack of descriptors: let the server run into that.
  for (int i = 0; i < 10; ++i) io.poll();
  flood.clear();
  auto phone = std::make_shared<Phone>();
  tcp::socket s(io);
  asio::error_code ec;
  s.connect((*server)->Addr(), ec);
  if (ec) return 13;
  phone->conn.emplace(std::move(*NewSecureConn(std::move(s), key)));
  asio::co_spawn(io, ReadLoop(phone), asio::detached);
  (*server)->Broadcast(NewStateFrame("desk", 1, 1, {}, {}));
  if (!RunUntil(io, [&] { return !phone->frames.empty(); })) return 14;
  (void)(*server)->Close();
  return 0;
}

TEST(ServerAcceptDeathTest, AcceptingResumesAfterRunningOutOfDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(FloodPastTheDescriptorLimit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tallo::lan
