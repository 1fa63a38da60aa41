/*
 * Drives SecretServiceAnswers against FakeSessionBus on a socket in a temporary directory. Each
 * case picks a fake mode: answer, big-endian answer, error reply, rejected auth, garbage or
 * silence. It checks the result and that exactly one connection was made. For modes that get past
 * authentication, it also checks that the client sent the leading NUL, AUTH EXTERNAL, BEGIN, Hello
 * and the Ping.
 */
#include "keystore/internal/session_bus.h"

#include <chrono>

#include <gtest/gtest.h>

#include "keystore/internal/fake_session_bus.h"
#include "testutil/testutil.h"

namespace tallo::keystore {
namespace {

using namespace std::chrono_literals;
using testing::FakeSessionBus;

TEST(SecretServiceAnswersTest, ReplyDecidesTheAnswer) {
  struct Case {
    const char* name;
    FakeSessionBus::Mode mode;
    bool answers;
  } const cases[] = {
      {"method return", FakeSessionBus::Mode::kAnswer, true},
      {"big-endian method return", FakeSessionBus::Mode::kAnswerBigEndian, true},
      {"service unknown", FakeSessionBus::Mode::kErrorReply, false},
      {"authentication rejected", FakeSessionBus::Mode::kRejectAuth, false},
      {"not a bus", FakeSessionBus::Mode::kGarbage, false},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSessionBus bus(dir.Path() + "/bus", c.mode);
    EXPECT_EQ(SecretServiceAnswers(bus.Address(), 5s), c.answers);
    EXPECT_EQ(bus.Connections(), 1);
    // After a rejected authentication the client sends nothing more, so only the other modes look
    // for Hello and Ping.
    if (c.mode != FakeSessionBus::Mode::kRejectAuth) {
      const std::string sent = bus.Received();
      EXPECT_EQ(sent.find(std::string(1, '\0') + "AUTH EXTERNAL "), 0u);
      EXPECT_NE(sent.find("BEGIN\r\n"), std::string::npos);
      for (const char* word : {"Hello", "org.freedesktop.secrets", "org.freedesktop.DBus.Peer", "Ping"}) {
        EXPECT_NE(sent.find(word), std::string::npos) << word;
      }
    }
  }
}

// The probe must wait out the full 200 ms rather than give up early, yet finish well before the 5
// s bound.
TEST(SecretServiceAnswersTest, SilentBusIsGivenUpAtTheDeadline) {
  testutil::TempDir dir;
  FakeSessionBus bus(dir.Path() + "/bus", FakeSessionBus::Mode::kSilent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SecretServiceAnswers(bus.Address(), 200ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
}

TEST(SecretServiceAnswersTest, AddressForms) {
  testutil::TempDir dir;
  // The socket name contains a comma, which has to be escaped as %2c in the address because commas
  // separate keys.
  FakeSessionBus bus(dir.Path() + "/b,us", FakeSessionBus::Mode::kAnswer);
  const std::string escaped = "unix:path=" + dir.Path() + "/b%2cus";
  struct Case {
    std::string address;
    bool answers;
  } const cases[] = {
      {escaped, true},
      {escaped + ",guid=0123456789abcdef", true},
      {"unix:guid=0123,path=" + dir.Path() + "/b%2Cus", true},
      {"unix:path=" + dir.Path() + "/missing;" + escaped, true},
      {"tcp:host=127.0.0.1,port=1;" + escaped, true},
      {"unix:path=" + dir.Path() + "/missing", false},
      {"unix:path=" + dir.Path() + "/b%2", false},
      {"unix:path=" + dir.Path() + "/b%zzus", false},
      {"unix:path=", false},
      {"tcp:host=127.0.0.1,port=1", false},
      {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", false},
      {"unix:path=/" + std::string(200, 'x'), false},
      {"", false},
  };
  // Covers both hex cases, a guid before or after the path, and falling back past an unreachable
  // or tcp entry. It also checks that these are rejected: a truncated or non-hex escape, an empty
  // path, a path longer than sun_path, a lone tcp entry, a launchd entry and an empty address.
  for (const auto& c : cases) EXPECT_EQ(SecretServiceAnswers(c.address, 5s), c.answers) << c.address;
}

}  // namespace
}  // namespace tallo::keystore
