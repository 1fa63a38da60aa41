/*
 * Tests the report command's helpers and the HTTP post. parseSlots and flipFirstBase64Byte are
 * checked against tables of inputs with expected results or exact error texts. SendReport runs
 * against a fake poster that records each URL and report and returns a fixed answer, so
 * signatures, dates and printed lines can be checked without a network. postReport runs against
 * OneShotServer, a real loopback server that accepts one connection, records the raw request and
 * answers as told or stays silent.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cloudpush/cloudpush.h"
#include "cloudreport/cloudreport.h"

namespace tallo::cloudpush {
namespace {

using namespace std::chrono_literals;

pairing::Material AllOnesSecretMaterial() {
  pairing::Secret secret;
  // Every byte of the secret is 0xff, so each test derives the same material.
  std::ranges::fill(secret.Span(), 0xff);
  auto m = pairing::Derive(secret);
  EXPECT_TRUE(m.has_value());
  // If Derive fails, the EXPECT above already marks the test failed, and an empty Material lets
  // the test carry on.
  return std::move(m).value_or(pairing::Material{});
}

TEST(ParseSlotsTest, AcceptedLists) {
  struct Case {
    const char* text;
    std::vector<canonical::Slot> want;
  } cases[] = {
      {"", {{0, 2}}},
      {"0:2", {{0, 2}}},
      {"1:3, 0:4", {{1, 3}, {0, 4}}},
      {" 7:9 ,\t255:255", {{7, 9}, {255, 255}}},
      {"0:2,0:3", {{0, 2}, {0, 3}}},
      {"007:002", {{7, 2}}},
  };
  for (const Case& c : cases) {
    auto got = parseSlots(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseSlotsTest, Errors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"0:2,", R"(bad --slots entry "", want slot:code)"},
      {"0:2, 3 ", R"(bad --slots entry " 3 ", want slot:code)"},
      {"0 :2", R"(bad slot number "0 ": strconv.ParseUint: parsing "0 ": invalid syntax)"},
      {":2", R"(bad slot number "": strconv.ParseUint: parsing "": invalid syntax)"},
      {"256:1", R"(bad slot number "256": strconv.ParseUint: parsing "256": value out of range)"},
      {"-1:1", R"(bad slot number "-1": strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"+1:1", R"(bad slot number "+1": strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"0:2:1", R"(bad state code "2:1": strconv.ParseUint: parsing "2:1": invalid syntax)"},
      {"0:256", R"(bad state code "256": strconv.ParseUint: parsing "256": value out of range)"},
      {"0:3000x",
       R"(bad state code "3000x": strconv.ParseUint: parsing "3000x": value out of range)"},
      {"0:0x2", R"(bad state code "0x2": strconv.ParseUint: parsing "0x2": invalid syntax)"},
      {"0:", R"(bad state code "": strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const Case& c : cases) {
    auto got = parseSlots(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
}

TEST(FlipFirstBase64ByteTest, KeepsLengthAndAlphabet) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"AAAA==", "BAAA=="}, {"B+/=", "A+/="}, {"xyz", "Ayz"}, {"", ""}}) {
    std::string s = in;
    flipFirstBase64Byte(s);
    EXPECT_EQ(s, out);
  }
}

class SendReportTest : public ::testing::Test {
 protected:
  ReportPoster Relay(Result<RelayResponse> answer) {
    // The fake captures `this` to record every call in urls_ and sent_. It also keeps its own copy
    // of the answer and returns that copy on each call.
    return [this, answer](std::string_view url, const cloudreport::Report& r) {
      urls_.emplace_back(url);
      sent_.push_back(r);
      return answer;
    };
  }
  const pairing::Material material_ = AllOnesSecretMaterial();
  // A fraction of a second that must be dropped from ts.
  const WallClock::time_point now_ = WallClock::time_point(1700000000s + 999ms);
  std::vector<std::string> urls_;
  std::vector<cloudreport::Report> sent_;
};

TEST_F(SendReportTest, DefaultsSendOneSignedUpdate) {
  ReportRequest req;
  // 2^53 + 1 cannot be held exactly by a double. The JSON check below therefore shows the sequence
  // is written as an exact integer.
  req.seq = (uint64_t{1} << 53) + 1;
  auto out = SendReport(req, material_, now_, Relay(RelayResponse{204, ""}));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  ASSERT_EQ(sent_.size(), 1u);
  const auto& r = sent_[0];
  // The fake poster sees the relay text as given; adding /v1/report is the real poster's job.
  EXPECT_EQ(urls_[0], "http://127.0.0.1:8787");
  EXPECT_EQ(r.event, "update");
  EXPECT_EQ(r.slots, (std::vector<cloudreport::SlotPayload>{{0, 2}}));
  EXPECT_EQ(r.ts, 1700000000u);
  // The default ttl of 120 s is added to ts.
  EXPECT_EQ(r.valid_until, 1700000120u);
  EXPECT_EQ(r.desktop_name, "MBP-Vask");
  EXPECT_FALSE(r.alert);
  EXPECT_TRUE(r.lan_addr.empty());
  EXPECT_NE(cloudreport::EncodeJSON(r).find("\"seq\":9007199254740993,"), std::string::npos);
  EXPECT_TRUE(cloudreport::Verify(r, cloudreport::kContentContext, material_.sign_pub).has_value());
  EXPECT_TRUE(cloudreport::Verify(r, cloudreport::kUploadContext, material_.sign_pub).has_value());
  // An empty body prints no body line, and no marker follows validUntil.
  EXPECT_EQ(*out,
            "POST http://127.0.0.1:8787/v1/report \u2192 204\n"
            "  relayId=" +
                r.relay_id + " seq=9007199254740993 event=update validUntil=1700000120\n");
}

TEST_F(SendReportTest, TamperAndExpiredAsTheRelaySeesThem) {
  struct Case {
    const char* name;
    bool tamper, expired;
    bool l3ok;
    uint64_t valid_until;
    const char* markers;
  } cases[] = {
      {"tamper", true, false, false, 1700000000 + 30, " [TAMPERED L3]"},
      {"expired ignores ttl", false, true, true, 1700000000 - 60, " [EXPIRED]"},
      {"both", true, true, false, 1700000000 - 60, " [TAMPERED L3] [EXPIRED]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    ReportRequest req;
    req.relay = "http://relay.test//";
    req.event = "anything";
    req.slots = "1:3, 0:4";
    req.ttl = 30;
    req.seq = 42;
    req.tamper = c.tamper;
    req.expired = c.expired;
    auto out =
        SendReport(req, material_, now_, Relay(RelayResponse{403, "  refused: bad l2sig\n"}));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(sent_.size(), 1u);
    // The report is encoded and parsed back so the signatures are checked on what the relay would
    // receive.
    auto wire = cloudreport::ParseJSON(cloudreport::EncodeJSON(sent_[0]));
    ASSERT_TRUE(wire.has_value());
    // The upload signature verifies in every case, even when the content signature was broken by
    // --tamper.
    EXPECT_TRUE(
        cloudreport::Verify(*wire, cloudreport::kUploadContext, material_.sign_pub).has_value());
    EXPECT_EQ(
        cloudreport::Verify(*wire, cloudreport::kContentContext, material_.sign_pub).has_value(),
        c.l3ok);
    // The tamper case uses ttl 30. Both cases with expired drop the ttl and give ts - 60.
    EXPECT_EQ(wire->valid_until, c.valid_until);
    EXPECT_EQ(wire->event, "anything");
    EXPECT_EQ(wire->slots, (std::vector<cloudreport::SlotPayload>{{1, 3}, {0, 4}}));
    // The printed URL keeps the base's trailing slashes, and the body line is trimmed before the
    // two-space indent.
    EXPECT_EQ(*out, fmt::format("POST http://relay.test///v1/report \u2192 403\n"
                                "  refused: bad l2sig\n"
                                "  relayId={} seq=42 event=anything validUntil={}{}\n",
                                wire->relay_id, c.valid_until, c.markers));
  }
}

TEST_F(SendReportTest, FailuresCarryTheFatalMessage) {
  struct Case {
    const char* slots;
    Result<RelayResponse> answer;
    const char* error;
    size_t posted;
  } cases[] = {
      {"0:2,0:3", RelayResponse{204, ""},
       "build report: cloudreport: L3 sign: canonical: duplicate slot number", 0},
      {"0:256", RelayResponse{204, ""},
       R"(bad state code "256": strconv.ParseUint: parsing "256": value out of range)", 0},
      {"0:2", Fail("Post \"http://x/v1/report\": timed out"),
       "post report: Post \"http://x/v1/report\": timed out", 1},
  };
  for (const Case& c : cases) {
    sent_.clear();
    ReportRequest req;
    req.slots = c.slots;
    auto out = SendReport(req, material_, now_, Relay(c.answer));
    ASSERT_FALSE(out.has_value()) << c.slots;
    EXPECT_EQ(out.error().Message(), c.error);
    EXPECT_EQ(sent_.size(), c.posted);
  }
}

// A one-connection HTTP server on 127.0.0.1 that records the request and answers as told.
class OneShotServer {
 public:
  struct Reply {
    int status = 204;
    std::string body;
    bool never = false;  // accept and read, but never answer
  };
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  explicit OneShotServer(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Writing to this pipe wakes every poll in Serve, which lets the destructor stop the thread at
    // any stage.
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    // The write must come before join: a Serve blocked in poll would otherwise wait up to its 20 s
    // limit.
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The raw request once it has been read completely (waits up to 10 s).
  std::string Request() {
    std::unique_lock lock(mu_);
    // Bounded so a client that never connects cannot hang the test; the request may then be empty.
    cv_.wait_for(lock, 10s, [&] { return done_reading_; });
    return request_;
  }

 private:
  // Waits for `fd` to become readable; false when the server is being shut down.
  bool WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // Returns true only when `fd` is readable and no stop was signalled. A stop, an error or 20 s
    // of silence all return false.
    return ::poll(p, 2, 20000) > 0 && (p[1].revents & POLLIN) == 0;
  }
  void Serve() {
    if (!WaitReadable(fd_)) return;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    size_t want = std::string::npos;
    // `want` stays npos until the header block is complete, so reading continues until the full
    // request or a stop.
    while (req.size() < want && WaitReadable(c)) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      if (const size_t end = req.find("\r\n\r\n");
          end != std::string::npos && want == std::string::npos) {
        size_t length = 0;
        if (const size_t cl = req.find("Content-Length: "); cl != std::string::npos)
          length = std::stoul(req.substr(cl + 16));
        // For headers ending at offset 100 with Content-Length 50, want is 100 + 4 + 50 = 154
        // bytes.
        want = end + 4 + length;
      }
    }
    {
      std::lock_guard lock(mu_);
      request_ = req;
      done_reading_ = true;
    }
    // Notifying outside the lock lets Request() wake without contending for mu_.
    cv_.notify_all();
    if (reply_.never) {
      // Holds the connection open without answering until the destructor signals, so the client
      // runs into its own time limit.
      WaitReadable(stop_[0]);
    } else {
      // The reason phrase "X" is arbitrary. Content-Length and Connection: close let the client
      // know where the answer ends.
      const std::string head = "HTTP/1.1 " + std::to_string(reply_.status) +
                               " X\r\nContent-Length: " + std::to_string(reply_.body.size()) +
                               "\r\nConnection: close\r\n\r\n";
      const std::string all = head + reply_.body;
      ::send(c, all.data(), all.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string request_;
  bool done_reading_ = false;
};

cloudreport::Report SampleReport() {
  const std::vector<canonical::Slot> slots{{0, canonical::kBusy}};
  // The desktop name contains <, > and &, which puts characters that JSON encoders sometimes
  // escape into the body.
  auto r = cloudreport::Build(1, 2, 3, slots, "update", true, AllOnesSecretMaterial(), "a<b>&c");
  EXPECT_TRUE(r.has_value());
  return r.value_or(cloudreport::Report{});
}

TEST(PostReportTest, PostsJsonToTheReportPath) {
  struct Case {
    const char* suffix;  // appended to the server's base URL
    int status;
    std::string body;
  } cases[] = {
      {"", 204, ""},
      {"/", 202, "no live activity\n"},
      {"///", 410, "gone"},
      {"", 500, "relay broke"},
  };
  const auto report = SampleReport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    OneShotServer server({c.status, c.body});
    auto got = postReport(server.Base() + c.suffix, report);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
    const std::string req = server.Request();
    EXPECT_TRUE(req.starts_with("POST /v1/report HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
    // The body sent must be exactly EncodeJSON's output, with nothing added after it.
    EXPECT_TRUE(req.ends_with("\r\n\r\n" + cloudreport::EncodeJSON(report))) << req;
  }
}

TEST(PostReportTest, ReadsAtMost4096BytesOfTheAnswer) {
  std::string big;
  // The answer is about 100000 bytes, far more than the 4096-byte cap.
  for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i) + ",";
  OneShotServer server({200, big});
  auto got = postReport(server.Base(), SampleReport());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  // The status survives even though the transfer was cut short when the cap was reached.
  EXPECT_EQ(got->body, big.substr(0, 4096));
}

TEST(PostReportTest, TransportFailuresAreErrors) {
  const auto report = SampleReport();
  {
    OneShotServer silent({0, "", /*never=*/true});
    const auto started = std::chrono::steady_clock::now();
    // A 300 ms limit against a server that never answers must give an error long before the 5 s
    // bound below.
    auto got = internal::PostReportWithin(silent.Base() + "/", report, 300ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("Post \"" + silent.Base() + "/v1/report\": "))
        << got.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  int closed_port;
  {
    OneShotServer gone({});
    // The port belonged to a listener that is already closed, so connecting to it is expected to
    // be refused.
    closed_port = std::stoi(gone.Base().substr(gone.Base().rfind(':') + 1));
  }
  auto refused = postReport("http://127.0.0.1:" + std::to_string(closed_port), report);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("Post \"http://127.0.0.1:"))
      << refused.error().Message();

  for (const auto& [base, scheme] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:8787", ""}, {"ftp://127.0.0.1", "ftp"}, {"file:///etc/passwd#", "file"}}) {
    auto got = postReport(base, report);
    ASSERT_FALSE(got.has_value()) << base;
    EXPECT_EQ(got.error().Message(), "Post \"" + internal::ReportUrl(base) +
                                         "\": unsupported protocol scheme \"" + scheme + "\"");
  }
}

}  // namespace
}  // namespace tallo::cloudpush
