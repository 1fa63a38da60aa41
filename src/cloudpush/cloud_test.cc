/*
 * Tests for CloudPusher and AsyncPusher. Each CloudPusher built here sends its posts to a
 * FakeRelay, which records every report and answers from a script, and writes its log lines into a
 * guarded vector, so each test can check both what went on the wire and what was logged.
 * FakeInterfaces sets the network interfaces that address lookups see. AsyncPusherTest builds the
 * async pusher either with a real task thread, or with none and then calls OnWake, OnRekey,
 * OnAddressCheck and OnKeepaliveCheck by hand in a fixed order. Its options.now reads two atomic
 * nanosecond counters that the test moves, so wall and monotonic time are under the test's control
 * even when read from the task thread.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "cloudpush/cloudpush.h"
#include "cloudreport/cloudreport.h"
#include "crypto/crypto.h"
#include "lan/lan.h"
#include "platform/platform.h"
#include "testutil/fake_interfaces.h"

namespace tallo::cloudpush {
namespace {

using namespace std::chrono_literals;
using canonical::Slot;
using namespace canonical;
using testutil::FakeInterfaces;
using testutil::Iface;
using testutil::Mapped;
using testutil::V4;

// The arrow that the expected log lines place between the state summary and the relay's status.
constexpr std::string_view kArrow = "\u2192";

// A secret whose bytes count 0, 1, 2 and so on gives fixed key material. If Derive fails, the
// EXPECT records the failure and a default Material is returned, so the fixture still builds.
pairing::Material CountingSecretMaterial() {
  pairing::Secret secret;
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i);
  auto m = pairing::Derive(secret);
  EXPECT_TRUE(m.has_value());
  return std::move(m).value_or(pairing::Material{});
}

// Slots are listed in the order given, not sorted, and a value without a log name, here 8, is
// printed as code8.
TEST(CloudNamesTest, SlotSummariesUseTheLogNames) {
  EXPECT_EQ(slotsSummary({}), "state=[]");
  const std::vector<Slot> snap{{3, kBusy}, {0, kIdle}, {1, 8}};
  EXPECT_EQ(slotsSummary(snap), "state=[3:BUSY,0:IDLE,1:code8]");
}

TEST(CloudAddrsTest, OnlyPrivateIPv4OfUpNonLoopbackInterfaces) {
  FakeInterfaces fake;
  platform::Interface broken = Iface("broken", {V4(10, 9, 9, 9)});
  broken.addrs_failed = true;
  fake.Set({
      Iface("lo0", {V4(127, 0, 0, 1), V4(10, 0, 0, 1)}, true, true),
      Iface("en0", {V4(192, 168, 1, 20), V4(8, 8, 8, 8), V4(100, 64, 1, 1), V4(169, 254, 3, 4),
                    V4(172, 15, 0, 1), V4(172, 16, 0, 1), V4(172, 31, 255, 1), V4(172, 32, 0, 1),
                    V4(192, 169, 0, 1)}),
      Iface("en1",
            {Mapped(10, 0, 0, 7, /*mask=*/false), V4(11, 0, 0, 1, false), V4(10, 1, 2, 3, false)}),
      Iface("en2", {V4(192, 168, 9, 9)}, /*up=*/false),
      broken,
  });
  // The result keeps interface order, then address order, with the given port appended to each.
  EXPECT_EQ(localLANAddrs(47600),
            (std::vector<std::string>{"192.168.1.20:47600", "172.16.0.1:47600",
                                      "172.31.255.1:47600", "10.0.0.7:47600", "10.1.2.3:47600"}));
  fake.Set({Iface("en0", {V4(100, 64, 1, 1), V4(203, 0, 113, 5)})});
  EXPECT_TRUE(localLANAddrs(1).empty());
  // A failed interface enumeration yields an empty list, not an error.
  fake.SetFailure(Error::New("getifaddrs: operation not permitted"));
  EXPECT_TRUE(localLANAddrs(1).empty());
}

// A relay stand-in: records every report and answers from a script (then 204).
class FakeRelay {
 public:
  // Each call keeps the decoded report and also its JSON encoding, so tests can check which keys
  // are left out on the wire.
  struct Call {
    std::string url;
    cloudreport::Report report;
    std::string json;
  };
  // The call is recorded and TakeWhen waiters are woken before the answer is chosen. Scripted
  // answers are taken front first, and once the script runs out every post gets 204 with an empty
  // body.
  Result<RelayResponse> Post(std::string_view url, const cloudreport::Report& r) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(url), r, cloudreport::EncodeJSON(r)});
    cv_.notify_all();
    if (script_.empty()) return RelayResponse{204, ""};
    auto next = script_.front();
    script_.erase(script_.begin());
    return next;
  }
  // Replaces whatever remains of the previous script; it does not append.
  void Answer(std::vector<Result<RelayResponse>> script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // Returns the calls so far and clears them, so each step of a test sees only its own posts.
  std::vector<Call> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // Waits up to 10 s until `n` calls arrived, then takes them.
  std::vector<Call> TakeWhen(size_t n) {
    // After the 10 s limit it returns whatever has arrived, possibly fewer than n, and leaves the
    // size assertion to the caller.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<Result<RelayResponse>> script_;
};

class CloudPusherTest : public ::testing::Test {
 protected:
  // 2023-11-14 22:13:20.700 UTC: the fraction must be dropped, not rounded.
  const WallClock::time_point t0_ = WallClock::time_point(1700000000s + 700ms);
  // The monotonic clock at t0_: any value, it only measures intervals.
  const MonoClock::time_point m0_ = MonoClock::time_point(5000s);
  // The moment `d` after t0_ on both clocks.
  PushTime At(std::chrono::nanoseconds d = {}) const {
    // Both clocks move by the same d. The wall time is cast to the platform's wall-clock
    // resolution.
    return {t0_ + std::chrono::duration_cast<WallClock::duration>(d), m0_ + d};
  }

  // Each pusher gets its own clone of material_, so the fixture keeps the original for verifying
  // signatures and opening blobs. The log is locked because a task thread may log while the test
  // reads it.
  std::unique_ptr<CloudPusher> Make(int port = 47600) {
    CloudEffects fx;
    fx.post = [this](std::string_view url, const cloudreport::Report& r) {
      return relay_.Post(url, r);
    };
    fx.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    // The desktop name holds an apostrophe and angle brackets, and the report must carry it
    // unchanged.
    return std::make_unique<CloudPusher>("https://relay.example/", "Vask's <MBP>", port,
                                         material_.Clone(), t0_, fx);
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(log_mu_);
    return std::exchange(log_, {});
  }

  const pairing::Material material_ = CountingSecretMaterial();
  FakeInterfaces ifaces_;
  FakeRelay relay_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(CloudPusherTest, ReportFieldsPolicyAndLogLine) {
  auto cp = Make();
  // t0_ in nanoseconds: 1700000000 s plus 700 ms gives 1700000000700000000, and each push takes
  // the next number.
  const uint64_t seed = 1700000000700000000ull;
  struct Case {
    const char* name;
    std::vector<Slot> snap;
    uint64_t horizon;
    std::chrono::seconds keepalive;
  } cases[] = {
      {"one busy", {{0, kIdle}, {1, kBusy}}, 240, 90s},
      {"idle and done", {{0, kIdle}, {1, kDone}}, 900, 300s},
      {"empty", {}, 900, 300s},
  };
  uint64_t want_seq = seed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cp->push(c.snap, At());
    auto calls = relay_.Take();
    ASSERT_EQ(calls.size(), 1u);
    const auto& r = calls[0].report;
    EXPECT_EQ(calls[0].url, "https://relay.example/");
    EXPECT_EQ(r.seq, ++want_seq);
    // The 700 ms fraction is dropped: ts is 1700000000, not ...001.
    EXPECT_EQ(r.ts, 1700000000u);
    // The horizon is 240 s when a slot is busy and 900 s otherwise. The keepalive interval is 90 s
    // and 300 s for the same cases.
    EXPECT_EQ(r.valid_until, 1700000000u + c.horizon);
    EXPECT_EQ(r.event, "update");
    EXPECT_EQ(r.desktop_name, "Vask's <MBP>");
    EXPECT_TRUE(
        cloudreport::Verify(r, cloudreport::kUploadContext, material_.sign_pub).has_value());
    EXPECT_TRUE(
        cloudreport::Verify(r, cloudreport::kContentContext, material_.sign_pub).has_value());
    // The trailing space is the empty response body after the status 204.
    EXPECT_EQ(TakeLog(),
              (std::vector<std::string>{fmt::format("cloud: report event=update seq={} {} {} 204 ",
                                                    want_seq, slotsSummary(c.snap), kArrow)}));
    // The keepalive interval is counted on the monotonic clock from m0_, the time of the push just
    // made, one second short and then exactly due.
    EXPECT_FALSE(cp->dueForKeepalive(m0_ + c.keepalive - 1s));
    EXPECT_TRUE(cp->dueForKeepalive(m0_ + c.keepalive));
  }
  // The sequence starts at the creation time in nanoseconds, far above 2^53, and is written
  // exactly.
  EXPECT_GT(cp->LastSeq(), uint64_t{1} << 53);
}

// Before any push there is no picture to repeat, so even a day later nothing is due.
TEST_F(CloudPusherTest, NoKeepaliveBeforeTheFirstPush) {
  auto cp = Make();
  EXPECT_FALSE(cp->dueForKeepalive(m0_ + 24h));
}

TEST_F(CloudPusherTest, AlertOnlyWhenTheOverallStateTurnsIntoAnAttentionState) {
  auto cp = Make();
  struct Step {
    std::vector<Slot> snap;
    bool alert;
  } steps[] = {
      {{{0, kWaiting}}, true},              // first push of a waiting picture
      {{{0, kWaiting}}, false},             // keepalive of the same picture
      {{{0, kDone}}, true},                 // WAITING -> DONE alerts again
      {{{0, kIdle}}, false},                // DONE -> IDLE does not
      {{{0, kBusy}, {1, kWaiting}}, true},  // the winner is WAITING
      {{{0, kError}, {1, kWaiting}}, true},
      {{{0, kBusy}}, false},
      {{}, false},
  };
  // Each step runs one second after the last, so no two pushes share a time.
  auto t = 0s;
  for (size_t i = 0; i < std::size(steps); ++i) {
    cp->push(steps[i].snap, At(t += 1s));
    auto calls = relay_.Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].report.alert, steps[i].alert) << "step " << i;
    // A false alert is left out of the JSON altogether rather than written as false.
    EXPECT_EQ(calls[0].json.find("\"alert\"") != std::string::npos, steps[i].alert) << "step " << i;
  }
}

// Cooldown trace: the start at 0 s blocks 410 and 202 until 15 s, so the steps at 5 s and 14 s log
// the skip line. At 20 s a start goes out again, even though the relay answers it with 500. A 204
// at 21 s clears the cooldown, so the 202 at 22 s starts at once. The 500 and the failed post at
// 23 s and 24 s leave that cooldown running, so at 25 s the start is skipped.
TEST_F(CloudPusherTest, PushToStartAndItsCooldown) {
  auto cp = Make();
  const std::vector<Slot> snap{{0, kBusy}};
  const std::string start_line = "cloud: no live activity to update; issuing push-to-start";
  const std::string skip_line =
      "cloud: skip push-to-start (within cooldown, awaiting token registration)";
  struct Step {
    const char* name;
    std::chrono::seconds at;
    std::vector<Result<RelayResponse>> answers;
    std::vector<std::string> events;
    const std::string* note;  // the policy line logged between the reports, if any
  } steps[] = {
      {"410 sends a start",
       0s,
       {RelayResponse{410, "gone"}, RelayResponse{202, ""}},
       {"update", "start"},
       &start_line},
      {"410 within 15 s is skipped", 5s, {RelayResponse{410, ""}}, {"update"}, &skip_line},
      {"202 at 14 s still skipped", 14s, {RelayResponse{202, ""}}, {"update"}, &skip_line},
      {"410 at 20 s starts again",
       20s,
       {RelayResponse{410, ""}, RelayResponse{500, ""}},
       {"update", "start"},
       &start_line},
      {"204 clears the cooldown", 21s, {RelayResponse{204, ""}}, {"update"}, nullptr},
      {"202 right after starts at once",
       22s,
       {RelayResponse{202, ""}, RelayResponse{410, ""}},
       {"update", "start"},
       &start_line},
      {"other statuses change nothing", 23s, {RelayResponse{500, ""}}, {"update"}, nullptr},
      {"failed post changes nothing",
       24s,
       {Fail("Post \"x\": connection refused")},
       {"update"},
       nullptr},
      {"still cooling down after failures", 25s, {RelayResponse{410, ""}}, {"update"}, &skip_line},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    relay_.Answer(s.answers);
    // An update and the start that follows it take consecutive sequence numbers.
    const uint64_t before = cp->LastSeq();
    cp->push(snap, At(s.at));
    auto calls = relay_.Take();
    ASSERT_EQ(calls.size(), s.events.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].report.event, s.events[i]);
      EXPECT_EQ(calls[i].report.seq, before + 1 + i);
      // The start repeats the update's signed times and blob under a new seq.
      EXPECT_EQ(calls[i].report.ts, calls[0].report.ts);
      EXPECT_EQ(calls[i].report.valid_until, calls[0].report.valid_until);
      EXPECT_EQ(calls[i].report.alert, calls[0].report.alert);
      EXPECT_EQ(calls[i].report.lan_addr, calls[0].report.lan_addr);
    }
    auto log = TakeLog();
    if (s.note != nullptr) {
      ASSERT_GE(log.size(), 2u);
      // log[0] is the update's report line, so the policy line comes second.
      EXPECT_EQ(log[1], *s.note);
    } else {
      // With no policy note, there is exactly one report line per post.
      EXPECT_EQ(log.size(), calls.size());
    }
  }
}

// A transport failure is logged with the seq it used, and the post still counts as one call to the
// relay.
TEST_F(CloudPusherTest, FailuresAreLoggedAndNothingIsSent) {
  auto cp = Make();
  relay_.Answer({Fail("Post \"https://relay.example/v1/report\": Connection refused")});
  cp->push(std::vector<Slot>{{0, kIdle}}, At());
  EXPECT_EQ(
      TakeLog(),
      (std::vector<std::string>{fmt::format(
          "cloud: post report seq={}: Post \"https://relay.example/v1/report\": Connection refused",
          cp->LastSeq())}));
  EXPECT_EQ(relay_.Take().size(), 1u);

  const std::vector<Slot> dup{{1, kBusy}, {1, kIdle}};
  // Duplicate slot numbers make signing fail: nothing is posted, sendOnce returns 0, and the whole
  // error chain is logged.
  EXPECT_EQ(cp->sendOnce(dup, 1, 2, "update", false, ""), 0);
  EXPECT_TRUE(relay_.Take().empty());
  EXPECT_EQ(TakeLog(),
            (std::vector<std::string>{
                "cloud: build report: cloudreport: L3 sign: canonical: duplicate slot number"}));
}

// Trace of the cases: the body is cut to its first 60 characters, trailing whitespace and newlines
// are trimmed, leading spaces are kept, and a tab is written as \t. The log holds one line, so
// sendOnce posts only once even after a 202.
TEST_F(CloudPusherTest, ResponseTextInTheLogLine) {
  auto cp = Make();
  const std::string hundred(100, 'x');
  struct Case {
    std::string body;
    std::string logged;
  } cases[] = {
      {hundred + "\n", hundred.substr(0, 60)},
      {"accepted \n\n", "accepted"},
      {"  spaced\tout", "  spaced\\tout"},
      {"", ""},
  };
  for (const Case& c : cases) {
    relay_.Answer({RelayResponse{202, c.body}, RelayResponse{204, ""}});
    EXPECT_EQ(cp->sendOnce({}, 1, 2, "end", false, ""), 202);
    EXPECT_EQ(
        TakeLog(),
        (std::vector<std::string>{fmt::format("cloud: report event=end seq={} state=[] {} 202 {}",
                                              cp->LastSeq(), kArrow, c.logged)}));
  }
}

// The relay's answer and the transport's error text come from the network: their control
// characters are escaped, so a relay (or whoever sits in its place) cannot write log lines.
TEST_F(CloudPusherTest, RelayTextCannotForgeLogLines) {
  auto cp = Make();
  const std::string fake = "2026/12/15 09:00:00 fake line";
  struct Case {
    const char* name;
    Result<RelayResponse> answer;
    std::string logged;  // the end of the line, after "seq=N"
  } cases[] = {
      {"response body", RelayResponse{202, "ok\n" + fake},
       fmt::format(" state=[] {} 202 ok\\n{}", kArrow, fake)},
      {"escape sequences and line separators",
       RelayResponse{500,
                     "\x1b[2K\r\xe2\x80\xa8"
                     "done\n\n"},
       fmt::format(" state=[] {} 500 \\x1b[2K\\r\\u2028done", kArrow)},
      {"a JSON body is kept as it is", RelayResponse{400, "{\"error\":\"bad \\\"sig\\\"\"}"},
       fmt::format(" state=[] {} 400 {{\"error\":\"bad \\\"sig\\\"\"}}", kArrow)},
      {"transport error", Fail("Post \"https://relay.example/v1/report\": weird reply\n" + fake),
       ": Post \"https://relay.example/v1/report\": weird reply\\n" + fake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_.Answer({c.answer});
    cp->sendOnce({}, 1, 2, "update", false, "");
    const auto log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].ends_with(c.logged)) << log[0];
    // No raw newline may remain anywhere in the line.
    EXPECT_EQ(log[0].find('\n'), std::string::npos) << log[0];
  }
}

TEST_F(CloudPusherTest, SealedPrivateEndpointsTravelInTheReport) {
  ifaces_.Set(
      {Iface("en0", {V4(192, 168, 1, 20), V4(8, 8, 8, 8)}), Iface("en1", {V4(10, 0, 0, 7)})});
  auto cp = Make(47600);
  cp->push(std::vector<Slot>{{0, kBusy}}, At());
  auto calls = relay_.Take();
  ASSERT_EQ(calls.size(), 1u);
  const std::string& blob = calls[0].report.lan_addr;
  ASSERT_FALSE(blob.empty());
  // The blob is standard Base64 of a box sealed with klan.
  auto sealed = crypto::DecodeBase64(blob, crypto::Base64Variant::kStandard);
  ASSERT_TRUE(sealed.has_value()) << blob;
  auto opened = lan::OpenBlob(*sealed, material_.klan);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "10.0.0.7:47600,192.168.1.20:47600");
  // The push just recorded the current address set, so right after it nothing has changed.
  EXPECT_FALSE(cp->lanAddrsChanged());

  // Same addresses, new nonce.
  EXPECT_NE(cp->lanAddrBlob(), blob);
  // Joining another network is noticed; losing every private address is a change too.
  ifaces_.Set({Iface("en0", {V4(192, 168, 7, 3)})});
  // A change is noticed by comparison alone; nothing is recorded until the next push.
  EXPECT_TRUE(cp->lanAddrsChanged());
  ifaces_.Set({Iface("en0", {V4(100, 64, 0, 9)})});
  // With no private address left, lan_addr is empty and its key is left out of the JSON. That push
  // records the empty set, so no change remains.
  cp->push(std::vector<Slot>{{0, kBusy}}, At(1s));
  calls = relay_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].report.lan_addr.empty());
  EXPECT_EQ(calls[0].json.find("lanAddr"), std::string::npos);
  EXPECT_FALSE(cp->lanAddrsChanged());
}

// The queue and the task, driven by hand (no thread) so every rule is checked step by step.
class AsyncPusherTest : public CloudPusherTest {
 protected:
  // With thread false no task runs and the test calls the On* handlers itself. The one-hour
  // default periods keep the task's timers quiet in threaded tests unless a test asks for shorter
  // ones.
  std::unique_ptr<AsyncPusher> MakeAsync(bool thread, std::chrono::milliseconds address_check = 1h,
                                         std::chrono::milliseconds keepalive_check = 1h) {
    AsyncPusherOptions o;
    o.start_task = thread;
    o.address_check = address_check;
    o.keepalive_check = keepalive_check;
    o.now = [this] {
      return PushTime{WallNow(),
                      MonoClock::time_point(std::chrono::duration_cast<MonoClock::duration>(
                          std::chrono::nanoseconds(mono_ns_.load())))};
    };
    return std::make_unique<AsyncPusher>(Make(), o);
  }
  // Time passes: both clocks move.
  void Advance(std::chrono::nanoseconds d) {
    // Atomic adds, because a task thread may be reading the clocks meanwhile.
    wall_ns_ += d.count();
    mono_ns_ += d.count();
  }
  // The computer's clock is set: only the wall clock moves.
  void StepWall(std::chrono::nanoseconds d) { wall_ns_ += d.count(); }
  WallClock::time_point WallNow() const {
    // libc++'s wall clock counts microseconds, libstdc++'s nanoseconds.
    return WallClock::time_point(
        std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(wall_ns_.load())));
  }

  // Both counters start at the fixture's t0_ and m0_, so a push with no Advance is dated t0_.
  std::atomic<int64_t> wall_ns_{std::chrono::nanoseconds(t0_.time_since_epoch()).count()};
  std::atomic<int64_t> mono_ns_{std::chrono::nanoseconds(m0_.time_since_epoch()).count()};
};

// OnWake reports false before any submit. Ten submits only overwrite the pending snapshot, so
// exactly one push carries the tenth, and the second OnWake finds nothing queued.
TEST_F(AsyncPusherTest, BurstsCollapseIntoOnePushOfTheNewest) {
  auto ap = MakeAsync(false);
  EXPECT_FALSE(ap->OnWake());
  for (uint8_t i = 1; i <= 10; ++i) ap->submit({{0, kBusy}, {1, i}});
  EXPECT_TRUE(ap->OnWake());
  EXPECT_FALSE(ap->OnWake());
  auto calls = relay_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].report.slots, (std::vector<cloudreport::SlotPayload>{{0, kBusy}, {1, 10}}));
}

// The timers repeat the latest snapshot, and there is none before the first wake, so even an hour
// later with a private address present nothing is sent or logged.
TEST_F(AsyncPusherTest, TimersDoNothingBeforeTheFirstSnapshot) {
  ifaces_.Set({Iface("en0", {V4(192, 168, 1, 2)})});
  auto ap = MakeAsync(false);
  Advance(1h);
  ap->OnKeepaliveCheck();
  ap->OnAddressCheck();
  EXPECT_TRUE(relay_.Take().empty());
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(AsyncPusherTest, KeepaliveResendsTheLatestSnapshotOnceDue) {
  auto ap = MakeAsync(false);
  ap->submit({{0, kWaiting}});
  ASSERT_TRUE(ap->OnWake());
  auto first = relay_.Take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].report.alert);

  // Keepalive for this waiting picture falls due 90 s after the push: not at 89 s, but at 90 s.
  Advance(89s);
  ap->OnKeepaliveCheck();
  EXPECT_TRUE(relay_.Take().empty());
  Advance(1s);
  ap->OnKeepaliveCheck();
  auto keepalive = relay_.Take();
  ASSERT_EQ(keepalive.size(), 1u);
  EXPECT_EQ(keepalive[0].report.slots, first[0].report.slots);
  // The keepalive repeats the same picture, so it does not alert again. Its ts is 90 s later
  // because the wall clock moved too.
  EXPECT_FALSE(keepalive[0].report.alert);
  EXPECT_EQ(keepalive[0].report.ts, first[0].report.ts + 90);
}

TEST_F(AsyncPusherTest, AddressChangeReReportsTheLatestSnapshot) {
  ifaces_.Set({Iface("en0", {V4(192, 168, 1, 2)})});
  auto ap = MakeAsync(false);
  ap->submit({{0, kIdle}});
  ASSERT_TRUE(ap->OnWake());
  relay_.Take();
  TakeLog();
  // Same addresses as at the push, so no re-report.
  ap->OnAddressCheck();
  EXPECT_TRUE(relay_.Take().empty());

  ifaces_.Set({Iface("en0", {V4(192, 168, 1, 2)}), Iface("en1", {V4(10, 3, 3, 3)})});
  ap->OnAddressCheck();
  auto calls = relay_.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].report.lan_addr.empty());
  auto log = TakeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], fmt::format("cloud: LAN address changed {} re-reporting", kArrow));
  // The re-report recorded the new set, so the next check stays quiet.
  ap->OnAddressCheck();
  EXPECT_TRUE(relay_.Take().empty());
}

// After a rotation every report carries the new relay identifier and verifies with the new
// signing key only; the latest picture is re-reported at once, alerting the newly paired phone.
TEST_F(AsyncPusherTest, RekeyReReportsUnderTheNewKeys) {
  ifaces_.Set({Iface("en0", {V4(192, 168, 1, 2)})});
  pairing::Secret rotated;
  std::ranges::fill(rotated.Span(), 0x42);
  const pairing::Material next = pairing::Derive(rotated).value();

  auto ap = MakeAsync(false);
  // Before any snapshot the key is switched but nothing is pushed, because started is still false.
  ap->Rekey(next.Clone());  // before any snapshot: switches, reports nothing
  EXPECT_TRUE(ap->OnRekey());
  // The material was taken by the first call, so there is nothing left to apply.
  EXPECT_FALSE(ap->OnRekey());
  EXPECT_TRUE(relay_.Take().empty());

  // A second pusher posts to the same relay_, so its first push is the only call in the relay.
  auto fresh = MakeAsync(false);
  fresh->submit({{0, kWaiting}});
  ASSERT_TRUE(fresh->OnWake());
  auto before = relay_.Take();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(before[0].report.alert);
  EXPECT_EQ(before[0].report.relay_id, pairing::EncodeRelayID(material_.relay_id));

  Advance(1s);
  fresh->Rekey(next.Clone());
  ASSERT_TRUE(fresh->OnRekey());
  auto after = relay_.Take();
  ASSERT_EQ(after.size(), 1u);
  const auto& r = after[0].report;
  EXPECT_EQ(r.relay_id, pairing::EncodeRelayID(next.relay_id));
  EXPECT_EQ(r.slots, before[0].report.slots);
  // The re-report follows straight on in the sequence, and alerts again for the same picture.
  EXPECT_EQ(r.seq, before[0].report.seq + 1);
  EXPECT_TRUE(r.alert) << "the newly paired phone has seen no alert yet";
  EXPECT_TRUE(cloudreport::Verify(r, cloudreport::kUploadContext, next.sign_pub).has_value());
  EXPECT_TRUE(cloudreport::Verify(r, cloudreport::kContentContext, next.sign_pub).has_value());
  // The old signing key must no longer verify the report, nor may the old klan open its blob.
  EXPECT_FALSE(cloudreport::Verify(r, cloudreport::kUploadContext, material_.sign_pub).has_value());
  auto sealed = crypto::DecodeBase64(r.lan_addr, crypto::Base64Variant::kStandard);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(lan::OpenBlob(*sealed, next.klan).has_value());
  EXPECT_FALSE(lan::OpenBlob(*sealed, material_.klan).has_value());
}

TEST_F(AsyncPusherTest, RekeyReachesTheTaskThread) {
  pairing::Secret rotated;
  std::ranges::fill(rotated.Span(), 0x42);
  const pairing::Material next = pairing::Derive(rotated).value();
  auto ap = MakeAsync(true);
  ap->submit({{0, kBusy}});
  // TakeWhen waits because the push happens on the task thread, not in submit.
  ASSERT_EQ(relay_.TakeWhen(1).size(), 1u);
  ap->Rekey(next.Clone());
  auto after = relay_.TakeWhen(1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].report.relay_id, pairing::EncodeRelayID(next.relay_id));
  ap->stop();
  // Run sees done, leaves its loop and marks itself ended, so WaitStopped joins well within the
  // limit.
  EXPECT_TRUE(ap->WaitStopped(10000ms));
}

// Setting the computer's clock (by hand, or a time sync) moves only the report's dates: the
// keepalive interval and the start cooldown are measured on the monotonic clock.
TEST_F(AsyncPusherTest, WallClockStepsDoNotMoveTheTimers) {
  auto ap = MakeAsync(false);
  // The first wake at monotonic 0 gets 410 and then a start, which opens the 15 s cooldown.
  relay_.Answer({RelayResponse{410, ""}, RelayResponse{202, ""}});
  ap->submit({{0, kBusy}});
  ASSERT_TRUE(ap->OnWake());
  ASSERT_EQ(relay_.Take().size(), 2u);  // update and start

  struct Step {
    const char* name;
    std::chrono::seconds wall_step;  // the wall clock jumps by this much
    std::chrono::seconds elapsed;    // while this much time really passes
    bool submit;                     // a new snapshot (else a keepalive check)
    std::vector<Result<RelayResponse>> answers;
    std::vector<std::string> events;
  } steps[] = {
      {"cooldown holds after the clock went forward an hour",
       1h,
       5s,
       true,
       {RelayResponse{410, ""}},
       {"update"}},
      {"... and after it went back two hours", -2h, 5s, true, {RelayResponse{410, ""}}, {"update"}},
      {"cooldown over 15 s after the start, whatever the wall clock says",
       -1h,
       5s,
       true,
       {RelayResponse{410, ""}, RelayResponse{202, ""}},
       {"update", "start"}},
      {"keepalive on time after the clock went back an hour",
       -1h,
       90s,
       false,
       {RelayResponse{500, ""}},
       {"update"}},
      {"no early keepalive after the clock went forward a day", 24h, 30s, false, {}, {}},
  };

  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    StepWall(s.wall_step);
    Advance(s.elapsed);
    relay_.Answer(s.answers);
    if (s.submit) {
      ap->submit({{0, kBusy}});
      ASSERT_TRUE(ap->OnWake());
    } else {
      ap->OnKeepaliveCheck();
    }
    const auto calls = relay_.Take();
    std::vector<std::string> events;
    for (const auto& c : calls) {
      events.push_back(c.report.event);
      // The report is dated by the wall clock as it now reads.
      EXPECT_EQ(c.report.ts, static_cast<uint64_t>(canonical::UnixSeconds(WallNow())));
    }
    EXPECT_EQ(events, s.events);
  }
}

// A relay that does not answer holds only the pusher's thread: submit, stop and the destructor
// return at once.
TEST_F(AsyncPusherTest, NeverWaitsOnAStuckRelay) {
  // The post blocks until release, counting itself in in_flight. The lambda holds these locals by
  // reference, so the test must see in_flight fall back to 0 before they go out of scope, even
  // after the pusher is gone.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int in_flight = 0;
  std::vector<std::vector<cloudreport::SlotPayload>> seen;
  CloudEffects fx;
  fx.log = [](std::string_view) {};
  fx.post = [&](std::string_view, const cloudreport::Report& r) -> Result<RelayResponse> {
    std::unique_lock lock(mu);
    seen.push_back(r.slots);
    ++in_flight;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --in_flight;
    cv.notify_all();
    return RelayResponse{204, ""};
  };
  AsyncPusherOptions o;
  // Default options start a task thread; no handler is called by hand here.
  auto ap = std::make_unique<AsyncPusher>(
      std::make_unique<CloudPusher>("http://127.0.0.1:9", "d", 1, material_.Clone(), t0_, fx), o);
  const auto wait_for = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  };

  ap->submit({{0, kBusy}});
  ASSERT_TRUE(wait_for([&] { return in_flight == 1; }));
  const auto started = std::chrono::steady_clock::now();
  // All ten submits return while the first push is blocked, because submit only swaps the pending
  // snapshot under the mutex.
  for (uint8_t i = 1; i <= 10; ++i) ap->submit({{0, i}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Exactly one further push, carrying the tenth snapshot.
  ASSERT_TRUE(wait_for([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], (std::vector<cloudreport::SlotPayload>{{0, 10}}));

  // Stuck again: stop and destruction must not wait for it.
  {
    std::lock_guard lock(mu);
    release = false;
  }
  ap->submit({{0, kDone}});
  ASSERT_TRUE(wait_for([&] { return in_flight == 1; }));
  const auto stopping = std::chrono::steady_clock::now();
  ap->stop();
  // The second stop returns at once because done is already set.
  ap->stop();
  // The task is inside a blocked push and has not ended, so the wait times out.
  EXPECT_FALSE(ap->WaitStopped(10ms));
  // The destructor sees busy rather than ended and detaches the task instead of joining it.
  ap.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_for([&] { return in_flight == 0; }));
  std::lock_guard lock(mu);
  // After release the detached task sees done and leaves without another push, so three posts in
  // all.
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(AsyncPusherTest, TimersRunOnTheTaskThread) {
  ifaces_.Set({Iface("en0", {V4(192, 168, 1, 2)})});
  // Both checks run every 5 ms on the task thread, driven by the real steady clock, while the
  // pusher's own times come from the fake clocks.
  auto ap = MakeAsync(true, 5ms, 5ms);
  ap->submit({{0, kBusy}});
  ASSERT_EQ(relay_.TakeWhen(1).size(), 1u);

  // The address check notices a new network.
  ifaces_.Set({Iface("en0", {V4(192, 168, 50, 2)})});
  auto readdr = relay_.TakeWhen(1);
  ASSERT_EQ(readdr.size(), 1u);
  EXPECT_EQ(readdr[0].report.slots, (std::vector<cloudreport::SlotPayload>{{0, kBusy}}));

  // The keepalive check sends once the (fake) clock says 90 s have passed.
  Advance(90s);
  auto keepalive = relay_.TakeWhen(1);
  ASSERT_EQ(keepalive.size(), 1u);
  EXPECT_EQ(keepalive[0].report.ts, readdr[0].report.ts + 90);

  ap->stop();
  EXPECT_TRUE(ap->WaitStopped(10s));
}

// An idle task is joined by the destructor, never left running: the process may exit right after.
TEST_F(AsyncPusherTest, DestroyingAnIdlePusherJoinsItsTask) {
  // The round is repeated 20 times so that a destructor which returned before the task ended would
  // show up in some round.
  for (int round = 0; round < 20; ++round) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    std::unique_ptr<AsyncPusher> ap;
    {
      CloudEffects fx;
      // The token's lambda lives in the pusher's effects, held by the Shared state that Run's
      // shared_ptr keeps alive.
      fx.log = [token](std::string_view) {};  // owned by the task's state until it has ended
      ap = std::make_unique<AsyncPusher>(
          std::make_unique<CloudPusher>("http://127.0.0.1:9", "d", 1, material_.Clone(), t0_, fx),
          AsyncPusherOptions{});
    }
    token.reset();
    ap.reset();
    // The task is idle, so the destructor joins it. Run's copy of the shared state is then
    // released and the token expires; a detached task would still hold it.
    EXPECT_TRUE(alive.expired()) << "round " << round;
  }
}

}  // namespace
}  // namespace tallo::cloudpush
