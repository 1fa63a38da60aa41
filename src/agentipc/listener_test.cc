#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agentipc/agentipc.h"
#include "agentipc/internal/test_support.h"
#include "base/fs.h"

namespace tallo::agentipc {
namespace {

using namespace std::chrono_literals;
using testing::PeerClosed;
using testing::RawConnect;
using testing::RawListen;
using testing::ReadToEof;
using testing::ScopedSocketPath;
using testing::TempDir;
using testing::WriteAll;

Event Ev(std::string session, int64_t ts = 1) {
  return Event{"claude", "Stop", std::move(session), ts, false};
}

std::string Line(const Event& ev) { return EncodeEvent(ev) + "\n"; }

// Runs the io_context on the test thread: clients write into socket buffers first (a Unix
// connect completes before the accept), then the test runs the loop until what it waits for
// has happened, bounded by a deadline.
class ListenerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (listener_) (void)listener_->Close();
    listener_.reset();
    RunUntil([] { return false; }, 0ms);
  }

  void StartListener(ListenOptions options = {}) {
    auto ln = Listener::Listen(io_, options);
    ASSERT_TRUE(ln) << ln.error().Message();
    listener_ = std::move(*ln);
  }

  // Runs handlers until `done` holds or `limit` passes; returns `done()`.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (io_.stopped()) io_.restart();
      if (io_.poll() > 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      io_.run_one_for(std::min<std::chrono::steady_clock::duration>(end - now, 10ms));
    }
    return done();
  }

  // Runs every handler that is ready, without waiting for anything.
  void RunReady() {
    if (io_.stopped()) io_.restart();
    while (io_.poll() > 0) {
    }
  }

  // Receives until the queue closes (or `max` events).
  std::vector<Event> Drain(Listener& ln, size_t max = SIZE_MAX) {
    auto got = std::make_shared<std::vector<Event>>();
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        io_,
        [](Listener& l, std::shared_ptr<std::vector<Event>> out, size_t n,
           std::shared_ptr<bool> fin) -> asio::awaitable<void> {
          while (out->size() < n) {
            auto ev = co_await l.Receive();
            if (!ev) break;
            out->push_back(std::move(*ev));
          }
          *fin = true;
        }(ln, got, max, done),
        asio::detached);
    EXPECT_TRUE(RunUntil([&] { return *done; })) << "received " << got->size();
    return *got;
  }

  std::vector<Event> Receive(size_t n) { return Drain(*listener_, n); }

  // Closes the listener and returns every event it still delivers.
  std::vector<Event> CloseAndDrain() {
    EXPECT_TRUE(listener_->Close());
    return Drain(*listener_);
  }

  TempDir dir_;
  std::string path_ = dir_.Path() + "/home/.tallo/agent.sock";
  ScopedSocketPath scoped_{path_};
  asio::io_context io_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, DeliveredEventsArrive) {
  StartListener();
  struct stat st{};
  ASSERT_EQ(::stat((dir_.Path() + "/home/.tallo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::vector<Event> sent = {Ev("a", 1), {"codex", "Notification", "b", 2, true}, Ev("c", 3)};
  for (const auto& ev : sent) ASSERT_TRUE(Deliver(ev));
  EXPECT_EQ(Receive(sent.size()), sent);
  EXPECT_EQ(CloseAndDrain(), std::vector<Event>{});
}

struct StreamCase {
  const char* name;
  std::string bytes;
  std::vector<Event> want;
};

TEST_F(ListenerTest, ReadsEveryWellFormedLineOfAConnection) {
  const std::string pad(kMaxLineBytes, ' ');
  // A valid line whose length, line feed included, is exactly `n` bytes.
  const auto line_of = [&](size_t n, const Event& ev) {
    std::string body = EncodeEvent(ev);
    return body + pad.substr(0, n - body.size() - 1) + "\n";
  };
  const StreamCase cases[] = {
      {"two lines in order", Line(Ev("1")) + Line(Ev("2")), {Ev("1"), Ev("2")}},
      {"ts as text dropped, next line kept",
       R"({"tool":"claude","kind":"Stop","sessionId":"x","ts":"1"})"
       "\n" +
           Line(Ev("2")),
       {Ev("2")}},
      {"invalid JSON, empty lines, wrong value kinds dropped",
       "nonsense\n\n\r\n[]\nnull\n{\"tool\":7}\n" + Line(Ev("3")),
       {Ev("3")}},
      {"CR-LF endings",
       EncodeEvent(Ev("4")) + "\r\n" + EncodeEvent(Ev("5")) + "\r\n",
       {Ev("4"), Ev("5")}},
      {"last line without line feed", Line(Ev("6")) + EncodeEvent(Ev("7")), {Ev("6"), Ev("7")}},
      {"last line without line feed after CR", EncodeEvent(Ev("8")) + "\r", {Ev("8")}},
      {"line of exactly the limit",
       line_of(kMaxLineBytes, Ev("9")) + Line(Ev("10")),
       {Ev("9"), Ev("10")}},
      {"line over the limit ends the connection",
       Line(Ev("11")) + line_of(kMaxLineBytes + 1, Ev("12")) + Line(Ev("13")),
       {Ev("11")}},
      {"unterminated line over the limit",
       Line(Ev("14")) + std::string(kMaxLineBytes + 10, 'x'),
       {Ev("14")}},
      {"invalid UTF-8 in a string",
       "{\"sessionId\":\"a\xff\"}\n",
       {Event{"", "", "a\uFFFD", 0, false}}},
  };
  StartListener();
  for (const auto& c : cases) {
    const int fd = RawConnect(path_);
    ASSERT_GE(fd, 0) << c.name;
    std::thread writer([&] {
      WriteAll(fd, c.bytes);
      ::shutdown(fd, SHUT_WR);
    });
    // The server closes the connection once it has read everything it will read.
    EXPECT_TRUE(RunUntil([&] { return PeerClosed(fd); })) << c.name;
    writer.join();
    ::close(fd);
    EXPECT_EQ(Receive(listener_->Queued()), c.want) << c.name;
  }
}

TEST_F(ListenerTest, SilentClientIsCutAtTheDeadlineWithoutBlockingOthers) {
  StartListener();
  const auto start = std::chrono::steady_clock::now();
  const int silent = RawConnect(path_);
  ASSERT_GE(silent, 0);
  RunReady();
  ASSERT_TRUE(Deliver(Ev("other")));
  EXPECT_EQ(Receive(1), std::vector<Event>{Ev("other")});
  EXPECT_FALSE(PeerClosed(silent));
  EXPECT_TRUE(RunUntil([&] { return PeerClosed(silent); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
  ::close(silent);
}

TEST_F(ListenerTest, StalledLineIsTakenAtTheDeadline) {
  StartListener(ListenOptions{20ms});
  const int fd = RawConnect(path_);
  ASSERT_TRUE(WriteAll(fd, Line(Ev("whole")) + EncodeEvent(Ev("no line feed yet"))));
  EXPECT_TRUE(RunUntil([&] { return PeerClosed(fd); }));
  ::close(fd);
  EXPECT_EQ(CloseAndDrain(), (std::vector<Event>{Ev("whole"), Ev("no line feed yet")}));
}

TEST_F(ListenerTest, ManyConnectionsAtOnce) {
  StartListener();
  constexpr int kThreads = 8, kPerThread = 25;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(Deliver(Ev(std::to_string(t) + "/" + std::to_string(i), i)));
      }
    });
  }
  const auto got = Receive(kThreads * kPerThread);
  for (auto& c : clients) c.join();
  std::set<std::string> sessions;
  std::vector<int> last(kThreads, -1);
  for (const auto& ev : got) {
    sessions.insert(ev.session_id);
    // Each client's events arrive in the order it sent them.
    const auto t = static_cast<size_t>(std::stoi(ev.session_id));
    EXPECT_GT(ev.ts, last[t]);
    last[t] = static_cast<int>(ev.ts);
  }
  EXPECT_EQ(sessions.size(), size_t{kThreads * kPerThread});
}

TEST_F(ListenerTest, FullQueueMakesSendersWaitAndLosesNothing) {
  // A passed deadline: connection tasks take only what is already sent, never wait on a peer.
  StartListener(ListenOptions{0ms});
  std::vector<Event> sent;
  for (int i = 0; i < 65; ++i) {
    sent.push_back(Ev("single", i));
    ASSERT_TRUE(Deliver(sent.back()));
  }
  // One connection with far more lines than the queue holds or one read takes.
  std::string burst;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(Ev("burst", i));
    burst += Line(sent.back());
  }
  const int fd = RawConnect(path_);
  ASSERT_TRUE(WriteAll(fd, burst));
  ::shutdown(fd, SHUT_WR);

  RunReady();  // the event loop is not reading
  EXPECT_EQ(listener_->Queued(), kQueueCapacity);
  EXPECT_FALSE(PeerClosed(fd));  // its task waits for room

  auto got = Receive(sent.size());
  std::sort(got.begin(), got.end(), [](const Event& a, const Event& b) {
    return std::tie(a.session_id, a.ts) < std::tie(b.session_id, b.ts);
  });
  std::sort(sent.begin(), sent.end(), [](const Event& a, const Event& b) {
    return std::tie(a.session_id, a.ts) < std::tie(b.session_id, b.ts);
  });
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(RunUntil([&] { return PeerClosed(fd); }));
  ::close(fd);
}

TEST_F(ListenerTest, CloseDropsWhatWaitsForRoomAndThenEndsTheQueue) {
  StartListener(ListenOptions{0ms});
  for (int i = 0; i < 64 + 10; ++i) ASSERT_TRUE(Deliver(Ev("s", i)));
  const int idle = RawConnect(path_);  // a connection still open at Close
  RunReady();
  ASSERT_EQ(listener_->Queued(), kQueueCapacity);

  const auto got = CloseAndDrain();
  ASSERT_EQ(got.size(), kQueueCapacity);  // queued events are still handed out, then the end
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].session_id, "s");
  EXPECT_EQ(listener_->Queued(), 0u);
  // Nothing lands in the closed queue, and no file is left to dial.
  auto late = Deliver(Ev("late"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Message().starts_with("agentipc: dial: ")) << late.error().Message();
  RunReady();
  EXPECT_EQ(listener_->Queued(), 0u);
  EXPECT_EQ(::access(path_.c_str(), F_OK), -1);
  ::close(idle);

  auto again = listener_->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "agentipc: close: listener already closed");
}

TEST_F(ListenerTest, ShutdownRaceWithBusyClients) {
  StartListener();
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        (void)Deliver(Ev(std::to_string(t), i));
        const int fd = RawConnect(SocketPath().value_or(""));
        if (fd >= 0) {
          WriteAll(fd, Line(Ev("raw")) + "{\"half");
          ::close(fd);
        }
      }
    });
  }
  // Read some of the traffic, then close in the middle of it.
  EXPECT_EQ(Receive(100).size(), 100u);
  const auto rest = CloseAndDrain();
  EXPECT_LE(rest.size(), kQueueCapacity);
  for (auto& c : clients) c.join();
  RunReady();
  EXPECT_EQ(listener_->Queued(), 0u);
}

TEST_F(ListenerTest, ReceiveOutlivesTheListenerObject) {
  StartListener();
  auto done = std::make_shared<std::optional<std::optional<Event>>>();
  asio::co_spawn(
      io_,
      [](Listener& l, auto out) -> asio::awaitable<void> { *out = co_await l.Receive(); }(
                                    *listener_, done),
      asio::detached);
  RunReady();
  listener_.reset();  // closes: the pending wait ends with no event
  EXPECT_TRUE(RunUntil([&] { return done->has_value(); }));
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ(**done, std::nullopt);
  EXPECT_EQ(::access(path_.c_str(), F_OK), -1);
}

TEST_F(ListenerTest, StaleSocketFileIsReplaced) {
  ASSERT_TRUE(Listener::Listen(io_));  // creates the directory; closed at once
  ::close(RawListen(path_));           // the socket of a killed service
  ASSERT_EQ(::access(path_.c_str(), F_OK), 0);
  StartListener();
  ASSERT_TRUE(Deliver(Ev("after a killed service")));
  EXPECT_EQ(Receive(1), std::vector<Event>{Ev("after a killed service")});
}

// Whatever is at the socket path and is not a socket is someone's data: Listen leaves it as it
// is and says what to do.
TEST_F(ListenerTest, NonSocketFileAtThePathIsLeftAloneAndRefused) {
  ASSERT_TRUE(Listener::Listen(io_));  // creates the directory; closed at once
  const std::string elsewhere = dir_.Path() + "/elsewhere";
  ::close(::open(elsewhere.c_str(), O_CREAT | O_WRONLY, 0600));
  const struct {
    const char* name;
    std::function<void()> make;
    mode_t type;
  } cases[] = {
      {"regular file", [&] { ::close(::open(path_.c_str(), O_CREAT | O_WRONLY, 0600)); }, S_IFREG},
      {"symbolic link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), path_.c_str()), 0); },
       S_IFLNK},
      {"directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }, S_IFDIR},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, S_IFIFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto ln = Listener::Listen(io_);
    ASSERT_FALSE(ln);
    EXPECT_EQ(ln.error().Message(),
              "agentipc: " + path_ + " exists and is not a socket; move it away and start again");
    struct stat st{};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    if (c.type == S_IFDIR) {
      ::rmdir(path_.c_str());
    } else {
      ::unlink(path_.c_str());
    }
  }
  EXPECT_EQ(::access(elsewhere.c_str(), F_OK), 0);
}

// The listener knows its own socket file by device and inode: a file removed, or replaced by
// another socket, is no longer its own.
TEST_F(ListenerTest, OwnsItsSocketFileUntilRemovedOrReplaced) {
  StartListener();
  EXPECT_EQ(listener_->OwnsSocketFile().value_or(false), true);

  const std::string dead = dir_.Path() + "/home/.tallo/dead.sock";
  ::close(RawListen(dead));
  ASSERT_EQ(::rename(dead.c_str(), path_.c_str()), 0);
  EXPECT_EQ(listener_->OwnsSocketFile().value_or(true), false);
  EXPECT_TRUE(FilePresent().value_or(false)) << "something is there, but not this listener's";

  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(listener_->OwnsSocketFile().value_or(true), false);
}

// Running out of descriptors makes accepting fail for a while; the listener pauses and accepts
// again instead of ending hook delivery. Runs in a child process, which lowers its own limit.
int AcceptPastTheDescriptorLimit(const std::string& path) {
  ScopedSocketPath scoped(path);
  asio::io_context io;
  auto ln = Listener::Listen(io);
  if (!ln) return 10;
  // Take every free descriptor but one, which the client below uses; the accept then fails.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 17;
  std::vector<int> hogs;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
  if (hogs.empty()) return 11;
  ::close(hogs.back());
  hogs.pop_back();
  const int client = RawConnect(path);
  if (client < 0) return 12;
  if (!WriteAll(client, Line(Ev("while out of descriptors")))) return 13;
  // Let the accept fail a few times, then give the descriptors back (the client's last).
  for (int i = 0; i < 5; ++i) io.run_one_for(20ms);
  for (int fd : hogs) ::close(fd);
  ::close(client);

  std::optional<Event> got;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await (*ln)->Receive();
        done = true;
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
  if (!done) return 14;
  if (!got) return 15;  // the queue was closed: the listener gave up
  return got->session_id == "while out of descriptors" ? 0 : 16;
}

TEST_F(ListenerTest, AcceptingOutlivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' run-time checks open descriptors of their own (a type check on a path not
  // taken before fails without one), and running out of them is what this test does.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(AcceptPastTheDescriptorLimit(path_)), ::testing::ExitedWithCode(0), "");
}

TEST_F(ListenerTest, SecondListenerSeesTheLiveOne) {
  StartListener();
  struct stat before{};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);

  auto second = Listener::Listen(io_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrAnotherAgent()));
  EXPECT_EQ(second.error().Message(), "agentipc: another agent is already listening on the socket");

  struct stat after{};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_TRUE(Deliver(Ev("still works")));
  // The probe's empty connection delivers nothing; the real event follows.
  EXPECT_EQ(Receive(1), std::vector<Event>{Ev("still works")});
}

TEST_F(ListenerTest, RebindAfterTheFileVanished) {
  StartListener();
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_FALSE(FilePresent().value_or(true));

  // What the service loop does, from a coroutine on the io thread.
  std::unique_ptr<Listener> replacement;
  bool ran = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(listener_->Close());
        auto ln = Listener::Listen(io_);
        EXPECT_TRUE(ln);
        if (ln) replacement = std::move(*ln);
        ran = true;
        co_return;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil([&] { return ran; }));
  ASSERT_TRUE(replacement);
  EXPECT_EQ(Drain(*listener_), std::vector<Event>{});  // the old queue ends
  ASSERT_TRUE(Deliver(Ev("after rebind")));
  EXPECT_EQ(Drain(*replacement, 1), std::vector<Event>{Ev("after rebind")});
  EXPECT_TRUE(FilePresent().value_or(false));
  listener_ = std::move(replacement);
}

TEST_F(ListenerTest, CloseLeavesAnotherListenersFileAlone) {
  StartListener();
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  auto newer = Listener::Listen(io_);  // nobody answers at the path any more
  ASSERT_TRUE(newer);
  EXPECT_TRUE(listener_->Close());
  EXPECT_EQ(::access(path_.c_str(), F_OK), 0);
  ASSERT_TRUE(Deliver(Ev("to the newer one")));
  EXPECT_EQ(Drain(**newer, 1), std::vector<Event>{Ev("to the newer one")});
}

TEST_F(ListenerTest, ListenErrors) {
  // A path provider's error is returned unchanged.
  const Error home = Error::New("agentipc: home dir: $HOME is not defined");
  SetSocketPath([home]() -> Result<std::string> { return Fail(home); });
  auto no_path = Listener::Listen(io_);
  ASSERT_FALSE(no_path);
  EXPECT_TRUE(no_path.error().Is(home));

  // The directory cannot be created under a regular file.
  const std::string file = dir_.Path() + "/file";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  SetSocketPath([file]() -> Result<std::string> { return file + "/sub/agent.sock"; });
  auto mkdir = Listener::Listen(io_);
  ASSERT_FALSE(mkdir);
  EXPECT_EQ(mkdir.error().Message(), "agentipc: mkdir: mkdir " + file + ": not a directory");

  // The socket's directory is a link to a directory others can write: refused, left alone.
  const std::string shared = dir_.Path() + "/shared";
  const std::string linked = dir_.Path() + "/linked";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(shared.c_str(), linked.c_str()), 0);
  SetSocketPath([linked]() -> Result<std::string> { return linked + "/agent.sock"; });
  auto link = Listener::Listen(io_);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(),
            "agentipc: mkdir: " + linked +
                " is a symbolic link; make it a directory of your own (mode 0700)");
  EXPECT_NE(::access((shared + "/agent.sock").c_str(), F_OK), 0);
  struct stat st{};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  // A path longer than a socket address holds says so and gives the limit, before anything is
  // created for it.
  const std::string long_dir = dir_.Path() + "/long";
  const std::string long_path = long_dir + "/" + std::string(120, 'x');
  SetSocketPath([long_path]() -> Result<std::string> { return long_path; });
  auto listen = Listener::Listen(io_);
  ASSERT_FALSE(listen);
  EXPECT_EQ(listen.error().Message(), "agentipc: listen: listen unix " + long_path + ": path is " +
                                          std::to_string(long_path.size()) +
                                          " bytes long; a Unix socket path may be at most " +
                                          std::to_string(MaxUnixSocketPathBytes()) + " bytes");
  EXPECT_NE(::access(long_dir.c_str(), F_OK), 0);
}

// The event kind is bounded at intake like the tool name and the session id: a longer one is
// dropped, the first drop is logged once, escaped and cut, and later lines are still read.
TEST_F(ListenerTest, AKindOverTheBoundIsDroppedAndTheFirstDropLogged) {
  testutil::CapturedStderr log;
  const auto with_kind = [](std::string kind, std::string session) {
    return Event{"claude", std::move(kind), std::move(session), 1, false};
  };
  const std::string at_bound(kMaxKindBytes, 'k');
  const std::string forged =
      "\x1b[2J\n2026/12/15 09:00:00 forged" + std::string(kMaxKindBytes, 'f');
  StartListener();
  const int fd = RawConnect(path_);
  ASSERT_GE(fd, 0);
  WriteAll(fd, Line(with_kind(at_bound, "kept")) + Line(with_kind(forged, "dropped-1")) +
                   Line(with_kind(at_bound + "k", "dropped-2")) + Line(with_kind("Stop", "after")));
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(RunUntil([&] { return PeerClosed(fd); }));
  ::close(fd);
  EXPECT_EQ(Receive(listener_->Queued()),
            (std::vector<Event>{with_kind(at_bound, "kept"), with_kind("Stop", "after")}));

  const auto lines = log.LinesWith("hook event dropped: ");
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_TRUE(
      lines[0].ends_with("hook event dropped: event kind of " + std::to_string(forged.size()) +
                         " bytes is longer than 64: \"\\x1b[2J\\n2026/12/15 09:00:00 forged" +
                         std::string(29, 'f') + "\" (later ones are dropped without a log line)"))
      << lines[0];
  EXPECT_EQ(log.Text().find("\n2026/12/15 09:00:00 forged"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace tallo::agentipc
