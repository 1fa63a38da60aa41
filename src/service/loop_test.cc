#include "service/internal/loop.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agentipc/agentipc.h"
#include "testutil/testutil.h"

namespace tallo::service {
namespace {

using namespace std::chrono_literals;

// Records every frame and lets the test wait for a count with a deadline.
class RecordingSink : public FrameSink {
 public:
  void Broadcast(const lan::Frame& frame) override {
    std::lock_guard lock(mu_);
    frames_.push_back(frame);
    cv_.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
  }
  std::vector<lan::Frame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<lan::Frame> frames_;
};

class RecordingPusher : public cloudpush::SnapshotSink {
 public:
  void submit(std::vector<canonical::Slot> snapshot) override {
    std::lock_guard lock(mu_);
    snapshots_.push_back(std::move(snapshot));
  }
  std::vector<std::vector<canonical::Slot>> Snapshots() {
    std::lock_guard lock(mu_);
    return snapshots_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<canonical::Slot>> snapshots_;
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tallo-loop-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    socket_ = (dir_ / "agent.sock").string();
    agentipc::SetSocketPath([path = socket_] { return Result<std::string>(path); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
    agentipc::SetSocketPath(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Starts the loop on its own thread with fast timers.
  void Start(LoopTimings timings, cloudpush::SnapshotSink* pusher = nullptr) {
    auto l = agentipc::Listener::Listen(io_);
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    asio::co_spawn(
        io_,
        [this, timings, pusher]() -> asio::awaitable<void> {
          co_await run(io_, listener_, sink_, "desk", pusher, timings);
          {
            std::lock_guard lock(mu_);
            returned_ = true;
          }
          cv_.notify_all();
          (void)listener_->Close();
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  bool WaitReturned(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return returned_; });
  }

  static void Send(const std::string& kind, const std::string& session) {
    agentipc::Event ev;
    ev.tool = "claude";
    ev.kind = kind;
    ev.session_id = session;
    ev.ts = 1;
    auto s = agentipc::Deliver(ev);
    ASSERT_TRUE(s) << s.error().Message();
  }

  // A connection to the socket path, or -1 when nothing accepts there (a dead socket file
  // refuses connections).
  int Connect() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool Accepts() const {
    const int fd = Connect();
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }

  // Writes the events as lines of one connection, so the loop receives them in this order.
  void SendLines(const std::vector<agentipc::Event>& events) {
    std::string lines;
    for (const auto& ev : events) lines += agentipc::EncodeEvent(ev) + "\n";
    const int fd = Connect();
    ASSERT_GE(fd, 0) << "nothing accepts connections at " << socket_;
    for (size_t off = 0; off < lines.size();) {
      const ssize_t n = ::write(fd, lines.data() + off, lines.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  std::filesystem::path dir_;
  std::string socket_;
  asio::io_context io_{1};
  std::unique_ptr<agentipc::Listener> listener_;
  RecordingSink sink_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool returned_ = false;
};

LoopTimings Fast() {
  LoopTimings t;
  t.tick = 10ms;
  t.socket_check = 50ms;
  t.heartbeat = 100ms;
  t.goodbye_pause = 150ms;
  return t;
}

TEST_F(LoopTest, HeartbeatsCarryRisingSequenceNumbers) {
  Start(Fast());
  ASSERT_TRUE(sink_.WaitFor(3));
  const auto frames = sink_.Frames();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].type, "heartbeat");
    EXPECT_EQ(frames[i].seq, i + 1);
    EXPECT_EQ(frames[i].src, "desk");
    EXPECT_EQ(frames[i].l1, "OK");
  }
}

TEST_F(LoopTest, PublishesOnlyReportedChanges) {
  LoopTimings t = Fast();
  t.heartbeat = 60s;  // keep heartbeats out of the way
  RecordingPusher pusher;
  Start(t, &pusher);
  Send("UserPromptSubmit", "s1");
  ASSERT_TRUE(sink_.WaitFor(1));
  Send("PreToolUse", "s1");  // BUSY already: no change
  Send("PostToolUse", "s1");
  Send("SessionStart", "s2");  // a new session: a change
  ASSERT_TRUE(sink_.WaitFor(2));
  std::this_thread::sleep_for(100ms);  // room for a wrong extra frame to show up
  const auto frames = sink_.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, "state");
  EXPECT_EQ(frames[0].seq, 1u);
  ASSERT_EQ(frames[0].slots.size(), 1u);
  EXPECT_EQ(frames[0].slots[0].tool, "claude");
  EXPECT_EQ(frames[0].slots[0].state, "BUSY");
  EXPECT_EQ(frames[1].seq, 2u);
  // The pusher receives the same snapshots, one per state frame.
  const auto snaps = pusher.Snapshots();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0], (std::vector<canonical::Slot>{{0, canonical::kBusy}}));
}

// Intake refuses a tool name over 128 bytes, so that one hook call cannot make every later
// state frame too large to send; the first refusal of the run is logged, escaped and cut.
TEST_F(LoopTest, ToolNamesOver128BytesAreDroppedOnReceipt) {
  testutil::CapturedStderr log;
  LoopTimings t = Fast();
  t.heartbeat = 60s;
  Start(t);
  const std::string escaped = "\x1b[2J\n" + std::string(kMaxToolNameBytes + 1 - 5, 'e');
  ASSERT_EQ(escaped.size(), kMaxToolNameBytes + 1);
  const std::string huge(65000, 'h');  // still fits one socket line
  const std::string longest(kMaxToolNameBytes, 'k');
  SendLines({{escaped, "UserPromptSubmit", "dropped-1", 1, false},
             {huge, "UserPromptSubmit", "dropped-2", 1, false},
             {longest, "UserPromptSubmit", "kept-1", 1, false},
             {"claude", "UserPromptSubmit", "kept-2", 1, false}});
  ASSERT_TRUE(sink_.WaitFor(2));
  SendLines({{huge + "2", "SessionStart", "dropped-3", 1, false},
             {"claude", "SessionStart", "kept-3", 1, false}});
  ASSERT_TRUE(sink_.WaitFor(3));

  const auto frames = sink_.Frames();
  ASSERT_EQ(frames.size(), 3u);
  const std::vector<lan::SlotView> want = {{0, longest, "BUSY"}, {1, "claude", "BUSY"}};
  EXPECT_EQ(frames[1].slots, want);
  EXPECT_EQ(frames[2].slots, want);
  const auto dropped = log.LinesWith("hook event dropped");
  ASSERT_EQ(dropped.size(), 1u) << log.Text();
  EXPECT_TRUE(dropped[0].ends_with(
      " hook event dropped: tool name of 129 bytes is longer than 128: \"\\x1b[2J\\n" +
      std::string(55, 'e') + "\" (later ones are dropped without a log line)"))
      << dropped[0];
  EXPECT_EQ(log.LinesWith("session=dropped"), std::vector<std::string>{}) << log.Text();
  EXPECT_EQ(log.LinesWith("session=kept").size(), 3u) << log.Text();
}

// Whatever tool names arrive, every state frame fits a sealed frame and Claude Code's and Codex's
// states reach the phone: other tools share 16 slots, and an event of a tool that finds them all
// held is dropped, the first of the run logged.
struct ToolFlood {
  const char* name;
  size_t tools;
  std::string (*tool)(size_t i);
  std::string logged_tool;  // as the drop's log line quotes it
};
void PrintTo(const ToolFlood& c, std::ostream* os) { *os << c.name; }

class LoopToolFloodTest : public LoopTest, public ::testing::WithParamInterface<ToolFlood> {};

TEST_P(LoopToolFloodTest, EveryStateFrameFitsAndClaudeAndCodexGetTheirSlots) {
  const ToolFlood& c = GetParam();
  testutil::CapturedStderr log;
  LoopTimings t = Fast();
  t.heartbeat = 60s;
  Start(t);
  std::vector<agentipc::Event> events;
  for (size_t i = 0; i < c.tools; ++i) events.push_back({c.tool(i), "SessionStart", "s", 1, false});
  events.push_back({"claude", "UserPromptSubmit", "c", 1, false});
  events.push_back({"codex", "UserPromptSubmit", "x", 1, false});
  SendLines(events);
  const auto last_slots = [&] {
    const auto frames = sink_.Frames();
    return frames.empty() ? std::vector<lan::SlotView>{} : frames.back().slots;
  };
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        const auto slots = last_slots();
        return !slots.empty() && slots.back().tool == "codex" && slots.back().state == "BUSY";
      },
      10s))
      << last_slots().size() << " slots";
  for (const auto& f : sink_.Frames()) {
    EXPECT_LE(lan::Encode(f)->size(), lan::kMaxPlaintext) << "seq " << f.seq;
  }
  const auto slots = last_slots();
  ASSERT_EQ(slots.size(), 18u);
  for (size_t i = 0; i < 16; ++i)
    EXPECT_EQ(slots[i], (lan::SlotView{uint8_t(i), c.tool(i), "IDLE"}));
  EXPECT_EQ(slots[16], (lan::SlotView{16, "claude", "BUSY"}));
  EXPECT_EQ(slots[17], (lan::SlotView{17, "codex", "BUSY"}));
  const auto dropped = log.LinesWith("hook event dropped");
  ASSERT_EQ(dropped.size(), 1u) << log.Text();
  EXPECT_TRUE(dropped[0].ends_with(
      " hook event dropped: no slot for tool " + c.logged_tool +
      ": the 16 slots for tools other than claude and codex are held; one comes free 5 min "
      "after its tool's last session and event (later ones are dropped without a log line)"))
      << dropped[0];
  EXPECT_EQ(log.LinesWith(" hook event: ").size(), 18u) << log.Text();
}

std::string ControlName(size_t i) { return fmt::format("{}", 100 + i) + std::string(125, '\x01'); }
std::string JunkName(size_t i) { return fmt::format("junk{}", i); }
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, LoopToolFloodTest,
    ::testing::Values(
        // Escaped, each name takes 753 bytes: 85 of them used to pass the 65508 a frame holds.
        ToolFlood{"85 short names of control characters", 85, ControlName,
                  "\"116" + Repeat("\\x01", 57) + "\""},
        ToolFlood{"256 throw-away names", 256, JunkName, "\"junk16\""}),
    [](const auto& param_info) {
      return param_info.index == 0 ? std::string("ControlCharacters") : "Junk";
    });

// Intake refuses a session id over 256 bytes: a flood of huge ids would otherwise be kept for
// half an hour. The first refusal of the run is logged, escaped and cut.
TEST_F(LoopTest, SessionIdsOver256BytesAreDroppedOnReceipt) {
  testutil::CapturedStderr log;
  LoopTimings t = Fast();
  t.heartbeat = 60s;
  Start(t);
  const std::string escaped = "\x1b]0;x\a" + std::string(kMaxSessionIdBytes + 1 - 6, 'e');
  ASSERT_EQ(escaped.size(), kMaxSessionIdBytes + 1);
  const std::string huge(65000, 'h');
  const std::string longest(kMaxSessionIdBytes, 'k');
  // Had the flood's events been taken in, the tool "flood" would hold a slot.
  SendLines({{"flood", "UserPromptSubmit", escaped, 1, false},
             {"flood", "SessionStart", huge, 1, false},
             {"claude", "UserPromptSubmit", longest, 1, false},
             {"codex", "UserPromptSubmit", "kept", 1, false}});
  ASSERT_TRUE(sink_.WaitFor(2));
  SendLines({{"flood", "UserPromptSubmit", huge + "2", 1, false},
             {"codex", "SessionEnd", "kept", 1, false}});
  ASSERT_TRUE(sink_.WaitFor(3));

  const auto frames = sink_.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].slots,
            (std::vector<lan::SlotView>{{0, "claude", "BUSY"}, {1, "codex", "BUSY"}}));
  EXPECT_EQ(frames[2].slots,
            (std::vector<lan::SlotView>{{0, "claude", "BUSY"}, {1, "codex", "IDLE"}}));
  const auto dropped = log.LinesWith("hook event dropped");
  ASSERT_EQ(dropped.size(), 1u) << log.Text();
  EXPECT_TRUE(dropped[0].ends_with(
      " hook event dropped: session id of 257 bytes is longer than 256: \"\\x1b]0;x\\a" +
      std::string(54, 'e') + "\" (later ones are dropped without a log line)"))
      << dropped[0];
  EXPECT_EQ(log.LinesWith(" hook event: ").size(), 3u) << log.Text();
  EXPECT_EQ(log.LinesWith(" hook event: UserPromptSubmit session=" + std::string(60, 'k')).size(),
            1u)
      << log.Text();
}

// Hook events come from any process of the user: the kind and the session id reach the log
// with their control characters escaped, so no event can write a line of its own. Ordinary
// values are logged as they are.
TEST_F(LoopTest, HookEventsCannotForgeLogLines) {
  testutil::CapturedStderr log;
  LoopTimings t = Fast();
  t.heartbeat = 60s;
  Start(t);
  const std::string fake = "2026/12/15 09:00:00 fake line";
  struct Case {
    std::string kind, session;
    std::string logged;  // the end of the "hook event" line
  } cases[] = {
      {"Stop", "s3", " hook event: Stop session=s3"},
      {"Stop", "s4\n" + fake, " hook event: Stop session=s4\\n" + fake},
      {"Stop\r\n" + fake, "s5", " hook event: Stop\\r\\n" + fake + " session=s5"},
      {"PreToolUse", "s6\x1b[1A\xe2\x80\xa8\xc2\x85" + fake + " \n",
       " hook event: PreToolUse session=s6\\x1b[1A\\u2028\\u0085" + fake},
      {"Notification", "s7 \"quoted\" back\\slash \xc3\xa9t\xc3\xa9",
       " hook event: Notification session=s7 \"quoted\" back\\slash \xc3\xa9t\xc3\xa9"},
  };
  std::vector<agentipc::Event> events;
  for (const Case& c : cases) events.push_back({"claude", c.kind, c.session, 1, false});
  SendLines(events);
  ASSERT_TRUE(sink_.WaitFor(std::size(cases)));  // every session is new: one frame each

  const std::string text = log.Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    const auto lines = log.LinesWith(c.logged);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(lines[0].ends_with(c.logged)) << lines[0];
  }
  EXPECT_EQ(text.find("\n" + fake), std::string::npos) << text;
  EXPECT_EQ(log.LinesWith(" hook event: ").size(), std::size(cases)) << text;
}

TEST_F(LoopTest, RebindsAVanishedSocketFile) {
  LoopTimings t = Fast();
  t.heartbeat = 60s;
  Start(t);
  std::filesystem::remove(socket_);
  // Within a few checks the file is back and delivery works again.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_));
  Send("UserPromptSubmit", "after-rebind");
  ASSERT_TRUE(sink_.WaitFor(1));
  EXPECT_EQ(sink_.Frames()[0].type, "state");  // no frame was sent for the re-bind itself
  EXPECT_EQ(sink_.Frames()[0].seq, 1u);
}

// Another socket file in the service's place (here a dead one, as a start that lost a race used
// to leave) leaves hook processes talking to nobody: the check notices the file is not the
// listener's own and listens anew.
TEST_F(LoopTest, RebindsAReplacedSocketFile) {
  LoopTimings t = Fast();
  t.heartbeat = 60s;
  Start(t);
  const std::string dead = (dir_ / "dead.sock").string();
  {
    asio::io_context other;
    asio::local::stream_protocol::acceptor gone(other,
                                                asio::local::stream_protocol::endpoint(dead));
  }
  ASSERT_EQ(::rename(dead.c_str(), socket_.c_str()), 0);
  ASSERT_FALSE(Accepts());

  // Judged by whether the file accepts connections, not by its inode number: the file system may
  // give the new socket file the number the dead one had.
  EXPECT_TRUE(testutil::WaitUntil([&] { return Accepts(); }, 5s))
      << "the dead socket file is still in place";
  Send("UserPromptSubmit", "after-replacement");
  ASSERT_TRUE(sink_.WaitFor(1));
  EXPECT_EQ(sink_.Frames()[0].type, "state");
  EXPECT_EQ(sink_.Frames()[0].seq, 1u);
}

TEST_F(LoopTest, SignalSendsGoodbyeAndReturnsAfterThePause) {
  LoopTimings t = Fast();
  t.heartbeat = 30ms;
  Start(t);
  ASSERT_TRUE(sink_.WaitFor(1));  // the loop runs, so its signal handler is installed
  const auto sent = std::chrono::steady_clock::now();
  ::raise(SIGTERM);
  ASSERT_TRUE(WaitReturned());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 140ms);
  const auto frames = sink_.Frames();
  const lan::Frame& last = frames.back();
  EXPECT_EQ(last.type, "bye");
  EXPECT_EQ(last.l1, "TRANSPORT_FAIL");
  EXPECT_EQ(last.seq, frames.size());  // one counter, no gaps
  EXPECT_TRUE(last.slots.empty());
}

TEST_F(LoopTest, ClosedHookQueueEndsWithoutGoodbye) {
  LoopTimings t = Fast();
  t.heartbeat = 60s;
  t.socket_check = 60s;
  Start(t);
  asio::post(io_, [this] { (void)listener_->Close(); });
  ASSERT_TRUE(WaitReturned());
  EXPECT_TRUE(sink_.Frames().empty());
}

TEST(LoopBindingsTest, ConvertsOneToOneInOrder) {
  auto registry = statemachine::NewRegistry(statemachine::DefaultParams());
  const auto now = std::chrono::steady_clock::now();
  registry.OnEvent({"codex", "PreToolUse", "a", 1, false}, now);
  registry.OnEvent({"claude", "PreToolUse", "b", 1, false}, now);
  const auto views = bindings(registry);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].slot, 0);
  EXPECT_EQ(views[0].tool, "codex");
  EXPECT_EQ(views[1].slot, 1);
  EXPECT_EQ(views[1].tool, "claude");
}

}  // namespace
}  // namespace tallo::service
