/*
 * Tests the client side against raw listening sockets in a temporary directory, so no real service
 * runs. The fixture's ScopedSocketPath points SocketPath at that directory's agent.sock, and the
 * expected error texts spell out that path. Each case drives Deliver, Responding or FilePresent
 * and checks the exact message, the bytes the listener received, or how long giving up took. The
 * connect failures covered are no file, a stale file, a path too long, a full backlog and a
 * failing provider.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agentipc/agentipc.h"
#include "agentipc/internal/test_support.h"
#include "base/fs.h"
#include "testutil/testutil.h"

namespace tallo::agentipc {
namespace {

using namespace std::chrono_literals;
using testing::RawListen;
using testing::ReadToEof;
using testing::ScopedSocketPath;
using testing::TempDir;

class ClientTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: dir_ must exist before path_ is built from it, and
  // path_ before scoped_ uses it.
  TempDir dir_;
  std::string path_ = dir_.Path() + "/agent.sock";
  ScopedSocketPath scoped_{path_};
};

// Accepts one connection on `listen_fd` and returns everything it carried.
std::string AcceptAll(int listen_fd) {
  // Deliver has already returned, and its connection waits in the backlog. ReadToEof reads until
  // the client hangs up, so the result shows the exact line and that nothing follows it.
  const int conn = ::accept(listen_fd, nullptr, nullptr);
  std::string got;
  EXPECT_TRUE(ReadToEof(conn, 5000ms, &got));
  ::close(conn);
  return got;
}

// The two cases show that permissionWait is written only when true, and then after ts.
TEST_F(ClientTest, DeliverWritesOneLineAndHangsUp) {
  const struct {
    Event ev;
    std::string line;
  } cases[] = {
      {{"claude", "Stop", "s1", 1765765765, false},
       "{\"tool\":\"claude\",\"kind\":\"Stop\",\"sessionId\":\"s1\",\"ts\":1765765765}\n"},
      {{"claude", "Notification", "s1", 1765765765, true},
       "{\"tool\":\"claude\",\"kind\":\"Notification\",\"sessionId\":\"s1\",\"ts\":1765765765,"
       "\"permissionWait\":true}\n"},
  };
  // One listener serves both cases in turn, because each Deliver finishes before AcceptAll takes
  // its connection from the backlog.
  const int ln = RawListen(path_);
  ASSERT_GE(ln, 0);
  for (const auto& c : cases) {
    ASSERT_TRUE(Deliver(c.ev)) << c.line;
    EXPECT_EQ(AcceptAll(ln), c.line);
  }
  ::close(ln);
}

TEST_F(ClientTest, DeliverErrors) {
  // Nobody listening: no file, then a file that is not a live socket.
  auto no_file = Deliver(Event{"claude", "Stop", "s", 1, false});
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().Message(),
            "agentipc: dial: dial unix " + path_ + ": connect: no such file or directory");

  // Closing the listening descriptor leaves the socket file behind, so connect finds the file but
  // gets ECONNREFUSED.
  const int stale = RawListen(path_);
  ::close(stale);  // the file stays behind, nobody answers
  auto refused = Deliver(Event{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "agentipc: dial: dial unix " + path_ + ": connect: connection refused");

  // A path too long for a socket address: the limit, not "invalid argument".
  const std::string long_path = "/" + std::string(MaxUnixSocketPathBytes(), 'x');
  SetSocketPath([long_path]() -> Result<std::string> { return long_path; });
  auto too_long = Deliver(Event{});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "agentipc: dial: dial unix " + long_path + ": path is " +
                                            std::to_string(MaxUnixSocketPathBytes() + 1) +
                                            " bytes long; a Unix socket path may be at most " +
                                            std::to_string(MaxUnixSocketPathBytes()) + " bytes");
  // Responding hits the same length check and returns false.
  EXPECT_FALSE(Responding());

  // A path provider's error comes back unchanged.
  const Error home = Error::New("agentipc: home dir: $HOME is not defined");
  SetSocketPath([home]() -> Result<std::string> { return Fail(home); });
  auto no_path = Deliver(Event{});
  ASSERT_FALSE(no_path);
  // Is compares against the provider's own error, showing that Deliver adds no prefix to it.
  EXPECT_TRUE(no_path.error().Is(home));
}

TEST_F(ClientTest, DeliverGivesUpWhenTheServiceDoesNotAccept) {
  // A listener that never accepts and whose backlog is full: the connect cannot complete.
  const int ln = RawListen(path_, 0);
  ASSERT_GE(ln, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const auto addr = testing::UnixAddr(path_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  auto st = Deliver(Event{"claude", "Stop", "s", 1, false});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("agentipc: dial: ")) << st.error().Message();
  // The bounds bracket the 300 ms kDialTimeout with slack for scheduling; staying under 2 s shows
  // that the deadline, not some longer wait, ended the attempt.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(Responding());
  for (int fd : fillers) ::close(fd);
  ::close(ln);
}

TEST_F(ClientTest, RespondingOnlyWithALiveListener) {
  EXPECT_FALSE(Responding());
  const int ln = RawListen(path_);
  ASSERT_GE(ln, 0);
  EXPECT_TRUE(Responding());
  // The probe connects and closes at once.
  const int conn = ::accept(ln, nullptr, nullptr);
  EXPECT_TRUE(ReadToEof(conn, 5000ms));
  ::close(conn);
  ::close(ln);
  EXPECT_FALSE(Responding());  // stale file, nobody answers
  // A failing provider also reads as false, not as an error.
  SetSocketPath([]() -> Result<std::string> { return Fail("no home"); });
  EXPECT_FALSE(Responding());
}

TEST_F(ClientTest, FilePresent) {
  auto absent = FilePresent();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  const int ln = RawListen(path_);
  auto present = FilePresent();
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);

  ::unlink(path_.c_str());  // deleted by hand while the listener lives
  auto deleted = FilePresent();
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  ::close(ln);

  // A regular file counts as present.
  ::close(::open(path_.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(FilePresent().value_or(false), true);

  // A lookup failure other than absence is an error.
  const std::string under_file = path_ + "/agent.sock";
  SetSocketPath([under_file]() -> Result<std::string> { return under_file; });
  auto bad = FilePresent();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "stat " + under_file + ": not a directory");

  SetSocketPath([]() -> Result<std::string> { return Fail("agentipc: home dir: gone"); });
  auto no_path = FilePresent();
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().Message(), "agentipc: home dir: gone");
}

TEST(SocketPathTest, DefaultIsUnderHome) {
  // The expected paths show that the default path follows HOME as set here.
  testutil::ScopedEnv env;
  env.Set("HOME", "/Users/someone");
  EXPECT_EQ(defaultSocketPath().value_or(""), "/Users/someone/.tallo/agent.sock");
  EXPECT_EQ(SocketPath().value_or(""), "/Users/someone/.tallo/agent.sock");
  SetSocketPath([]() -> Result<std::string> { return std::string("/x/y.sock"); });
  EXPECT_EQ(SocketPath().value_or(""), "/x/y.sock");
  // This TEST has no fixture, so it resets the provider itself; the reset returns to the
  // HOME-based default.
  SetSocketPath(nullptr);
  EXPECT_EQ(SocketPath().value_or(""), "/Users/someone/.tallo/agent.sock");
}

}  // namespace
}  // namespace tallo::agentipc
