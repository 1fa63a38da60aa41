// Runs the tallo-phone program against a real LAN server on loopback.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "lan/lan.h"
#include "testutil/testutil.h"

namespace tallo::lan {
namespace {

// The text `form` of the "secrets" golden vector `name`. For example, Secret("counting",
// "encode_secret") is the form the phone takes with --secret.
std::string Secret(const char* name, const char* form) {
  return testutil::StringAt(testutil::Vector("secrets", name), form);
}

// Each test gets a LAN server on a free loopback port, keyed with the "counting" vector's KLAN and
// run by io_ on its own thread. The real tallo-phone binary is then started against addr_.
class PhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto key = testutil::UnhexArray<32>(Secret("counting", "klan_hex"));
    // Port 0 lets the system choose the port. addr_ is built from the port the server actually
    // bound.
    auto s = Server::Listen(io_, "127.0.0.1:0", key);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = *s;
    addr_ = fmt::format("127.0.0.1:{}", server_->Addr().port());
    // work_ keeps io_.run() going while no handler is pending, until TearDown resets it.
    io_thread_ = std::thread([this] { io_.run(); });
  }

  // A set-up that failed has no server and no thread; tear-down then has nothing to wait for.
  void TearDown() override {
    if (!io_thread_.joinable()) return;
    // Close runs on the server's thread. Dropping work_ afterwards lets run() return once the
    // remaining handlers finish, so the join cannot wait on an idle loop.
    OnIo([this] { (void)server_->Close(); });
    work_.reset();
    io_thread_.join();
  }

  // Runs `fn` on the server's thread and waits for it.
  void OnIo(std::function<void()> fn) {
    std::promise<void> done;
    // The handler captures fn and done by reference. The wait below keeps both alive until
    // set_value has run.
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Starts the phone in the background.
  std::future<RunResult> Start(std::vector<std::string> args,
                               std::optional<std::string> input = {}) {
    args.insert(args.begin(), (testutil::BinDir() / "tallo-phone").string());
    // The phone runs to its end on another thread, so the test can keep broadcasting while it
    // waits on the future. If the run cannot start, the result is a default-built RunResult.
    return std::async(std::launch::async, [args, input] {
      RunOptions o;
      o.argv = args;
      o.input = input;
      o.timeout = std::chrono::seconds(60);  // the phone's own limits are shorter
      auto r = tallo::Run(o);
      return r ? *r : RunResult{};
    });
  }

  // Yields until the server counts at least n clients. It gives false after 10 s, and callers turn
  // that into a failed ASSERT.
  bool WaitConnected(size_t n = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_->ClientCount() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  // The file lives in dir_ and goes with it. The path is returned for use as a flag value.
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ / name;
    testutil::WriteFile(path, text);
    return path;
  }

  // The expected output for a frame: its encoding plus a line feed. This matches what the phone
  // prints when compact single-line text passes through unchanged.
  static std::string Line(const Frame& f) { return *Encode(f) + "\n"; }

  asio::io_context io_;
  // Declared after io_ because it is initialised from it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread io_thread_;
  std::shared_ptr<Server> server_;
  std::string addr_;
  testutil::TempDir dir_{"tallo-phone-test"};
};

TEST_F(PhoneTest, PrintsEveryFrameUntilGoodbye) {
  const Frame state = NewStateFrame("desk", 1, 100, std::vector<canonical::Slot>{{0, 2}},
                                    std::vector<SlotBindingView>{{0, "claude"}});
  // This is broadcast before the phone connects, yet it is expected first in the output, so a
  // client that connects later still receives it.
  server_->Broadcast(state);
  // The "did" key is ignored by the payload parser. Only "v", "s", "exp" and "addr" are read.
  const std::string payload =
      fmt::format(R"({{"v":1,"addr":["{}"],"s":"{}","did":"Desk","exp":4102444800}})", addr_,
                  Secret("counting", "encode_secret"));
  auto phone = Start({"--payload-file", WriteFile("payload.json", payload + "\n"), "--addr", addr_,
                      "--timeout", "20"});
  // The remaining frames are broadcast only after the phone is counted as a client, so none can be
  // missed.
  ASSERT_TRUE(WaitConnected());
  const Frame heartbeat = NewHeartbeatFrame("desk", 2, 110);
  const Frame bye = NewByeFrame("desk", 3, 111);
  server_->Broadcast(heartbeat);
  server_->Broadcast(bye);
  // The bye frame ends the phone with status 0, well before its 20 s limit.
  const RunResult r = phone.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Line(state) + Line(heartbeat) + Line(bye));
}

TEST_F(PhoneTest, SecretForms) {
  const Frame state = NewStateFrame("desk", 7, 100, {}, {});
  server_->Broadcast(state);
  // With "exp":0 the phone prints no expiry note, because it notes only exp > 0.
  const std::string payload = fmt::format(R"({{"v":1,"addr":["{}"],"s":"{}","did":"D","exp":0}})",
                                          addr_, Secret("counting", "encode_secret"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  // The cases cover single- and double-dash flags. The last one reads the payload from standard
  // input and takes the address from it, with no --addr.
  const Case cases[] = {
      {"base64url", {"--secret", Secret("counting", "encode_secret"), "--addr", addr_}, {}},
      {"hex", {"-secret", Secret("counting", "secret_hex"), "-addr", addr_}, {}},
      {"secret on stdin",
       {"--secret-file", "-", "--addr", addr_},
       Secret("counting", "encode_secret") + "\n"},
      {"payload text", {"--payload", payload, "--addr", addr_}, {}},
      {"payload address", {"--payload-file", "-", "--use-payload-addr"}, payload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    // --count 1 ends each run after the state frame, with status 0.
    args.insert(args.end(), {"--count", "1", "--timeout", "20"});
    const RunResult r = Start(args, c.input).get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Line(state));
  }
}

TEST_F(PhoneTest, Failures) {
  // A phone that did connect would have a frame to print. Every case expects empty standard output
  // all the same.
  server_->Broadcast(NewStateFrame("desk", 1, 100, {}, {}));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* err;
  };
  // The "zeros" secret derives another KLAN, so reading the first frame fails authentication. "no
  // secret" exits 1 from the program's own check, while only the flag parser's error gives 2.
  // Payload and timeout errors come before any connection, so those cases need no --addr.
  const Case cases[] = {
      {"wrong secret",
       {"--secret", Secret("zeros", "encode_secret"), "--addr", addr_},
       1,
       "tallo-phone: lan: authentication failed: message authentication failed (wrong pairing "
       "secret?)\n"},
      {"bad secret text",
       {"--secret", "short", "--addr", addr_},
       1,
       "tallo-phone: secret must be 43 characters of URL-safe base64 or 64 hex digits\n"},
      {"no secret",
       {"--addr", addr_},
       1,
       "tallo-phone: give exactly one of -payload-file, -payload, -secret-file, -secret\n"},
      {"payload version",
       {"--payload", R"({"v":2,"s":"x"})"},
       1,
       "tallo-phone: unsupported pairing payload version 2\n"},
      {"payload without address",
       {"--payload", fmt::format(R"({{"v":1,"s":"{}"}})", Secret("counting", "encode_secret")),
        "--use-payload-addr"},
       1,
       "tallo-phone: pairing payload lists no address\n"},
      {"bad timeout",
       {"--secret", Secret("counting", "secret_hex"), "--timeout", "soon"},
       1,
       "tallo-phone: invalid -timeout \"soon\": want a positive number of seconds\n"},
      {"unknown flag", {"--nonsense"}, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Start(c.args).get();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.err) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(PhoneTest, TimeoutWithoutFrames) {
  // Nothing is broadcast here, so the phone waits until 0.3 s pass and exits 3. The message
  // repeats the flag text as given.
  const RunResult r =
      Start({"--secret", Secret("counting", "encode_secret"), "--addr", addr_, "--timeout", "0.3"})
          .get();
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.err, "tallo-phone: timed out after 0.3 seconds\n");
}

TEST_F(PhoneTest, ClosedConnection) {
  // Closed before any frame: an error.
  auto early =
      Start({"--secret", Secret("counting", "encode_secret"), "--addr", addr_, "--timeout", "20"});
  ASSERT_TRUE(WaitConnected());
  // The close comes after the connection but before any frame, which the phone treats as an error.
  OnIo([this] { (void)server_->Close(); });
  RunResult r = early.get();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "tallo-phone: connection closed before any frame\n");
}

TEST_F(PhoneTest, ClosedAfterFramesIsClean) {
  auto phone =
      Start({"--secret", Secret("counting", "encode_secret"), "--addr", addr_, "--timeout", "20"});
  ASSERT_TRUE(WaitConnected());
  const Frame heartbeat = NewHeartbeatFrame("desk", 1, 100);
  server_->Broadcast(heartbeat);
  // The writer takes the frame (and writes it at once) in the handler the broadcast posted,
  // which runs before anything posted after it, so the close comes after the frame.
  OnIo([] {});
  OnIo([this] { (void)server_->Close(); });
  // The heartbeat was written before the close, so the end of the connection comes after one frame
  // and counts as a clean exit.
  RunResult r = phone.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Line(heartbeat));
}

TEST_F(PhoneTest, ConnectionRefused) {
  // With the server closed first, the connect itself fails. The message carries
  // lan::ErrorFromAsio's text.
  OnIo([this] { (void)server_->Close(); });
  const RunResult r =
      Start({"--secret", Secret("counting", "encode_secret"), "--addr", addr_}).get();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("tallo-phone: connect {}: connection refused\n", addr_));
}

}  // namespace
}  // namespace tallo::lan
