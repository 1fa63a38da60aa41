// The path to the cloud relay: signed reports posted over HTTP (libcurl, opened on first use),
// the cloud pusher with its push policy, keepalive and live-activity start, the background
// pusher that the event loop feeds without ever waiting, and the hand-made reports of the
// report command. The report wire format is described in docs/cloud-report.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "canonical/canonical.h"
#include "cloudreport/cloudreport.h"
#include "pairing/pairing.h"

// Where the event loop hands every new slot snapshot besides the LAN: the cloud pusher.
namespace tallo::cloudpush {

class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  // Takes ownership of the snapshot. Must never block: it only queues, and the newest wins.
  virtual void submit(std::vector<canonical::Slot> snapshot) = 0;
};

// The cloud relay's HTTP interface: one POST of a signed report to <base>/v1/report.
//
// libcurl is opened at run time on the first request (never linked into the program, so the
// hook command never loads it). Thread-safe: the library is opened once, each request uses its
// own handle.

struct RelayResponse {
  int status = 0;    // the HTTP status code, whatever it is
  std::string body;  // at most the first 4096 bytes of the response body
};

// Posts the report's JSON with Content-Type "application/json" to the base URL with every
// trailing "/" removed, followed by "/v1/report". One attempt, no retries, at most 10 s for the
// whole exchange. Every HTTP status is a successful return; a transport failure, a time-out, a
// URL that is not http:// or https://, or a libcurl that cannot be loaded is an error
// "Post \"URL\": cause".
Result<RelayResponse> postReport(std::string_view base_url, const cloudreport::Report& report);

// The shape of postReport, for callers that let tests replace the HTTP exchange.
using ReportPoster =
    std::function<Result<RelayResponse>(std::string_view base_url, const cloudreport::Report&)>;

namespace internal {
// postReport with another total time limit, so tests can exercise the time-out quickly.
Result<RelayResponse> PostReportWithin(std::string_view base_url, const cloudreport::Report& report,
                                       std::chrono::milliseconds limit);
// The URL a report is posted to.
std::string ReportUrl(std::string_view base_url);
}  // namespace internal

// The cloud pusher: turns slot snapshots into signed reports for the cloud relay, applies the
// push policy, starts the phone's live activity when the relay has none to update, and carries
// the desktop's private LAN endpoints sealed for the phone.
//
// A CloudPusher is used by one thread only (the task of its AsyncPusher, below); it is not
// thread-safe. Every outcome is logged; nothing here fails the service.

using WallClock = std::chrono::system_clock;
// Every interval (keepalive, start cooldown) is measured on this clock, which setting the
// computer's time does not move.
using MonoClock = std::chrono::steady_clock;

// One moment as both clocks read it: the wall clock dates the report, the monotonic clock
// measures the intervals.
struct PushTime {
  WallClock::time_point wall;
  MonoClock::time_point mono;
  static PushTime Now() { return {WallClock::now(), MonoClock::now()}; }
};

// "state=[]", or "state=[0:BUSY,1:code9]" in snapshot order (canonical::LogStateName).
std::string slotsSummary(std::span<const canonical::Slot> snapshot);
// This machine's private IPv4 endpoints (10/8, 172.16/12, 192.168/16) as "a.b.c.d:port", from
// the up, non-loopback interfaces in the system's order; empty when there are none or the
// interfaces cannot be listed.
std::vector<std::string> localLANAddrs(int port);

// The push policy: how often the cloud pusher re-sends a snapshot and how long the phone may
// show it as current.
struct PushPolicy {
  std::chrono::seconds keepalive_interval{0};  // re-send the same snapshot after this long
  std::chrono::seconds horizon{0};             // validUntil = now + horizon
};

// BUSY and WAITING: the assistant is working or waiting for the user.
bool isActive(canonical::StateCode s);
// WAITING, DONE and ERROR: states that need the user's attention.
bool isAttention(canonical::StateCode s);

// 90 s keepalive and 240 s horizon when any slot is active; otherwise (also for no slots)
// 300 s and 900 s. Pure function.
PushPolicy ForSnapshot(std::span<const canonical::Slot> snapshot);

// The effects a pusher has, replaceable in tests.
struct CloudEffects {
  ReportPoster post = postReport;
  std::function<void(std::string_view line)> log = LogLine;  // the service log
};

class CloudPusher {
 public:
  // `now` seeds the report sequence with its Unix time in nanoseconds. The pusher keeps
  // `material` (pass a Clone to keep a copy of your own).
  CloudPusher(std::string relay_url, std::string desktop_name, int lan_port,
              pairing::Material material, WallClock::time_point now, CloudEffects effects = {});
  CloudPusher(const CloudPusher&) = delete;
  CloudPusher& operator=(const CloudPusher&) = delete;

  // Reports the snapshot as an "update" dated `now.wall`, then a "start" when the relay answers
  // 202 or 410 and no start went out in the last 15 s (by `now.mono`). Blocks for the HTTP
  // exchanges (up to 10 s each).
  void push(std::span<const canonical::Slot> snapshot, PushTime now);
  // Builds, signs and posts one report with the next seq; logs the outcome, with the relay's text
  // and error texts escaped (they come from the network). Returns the HTTP status, or 0 when
  // nothing was delivered.
  int sendOnce(std::span<const canonical::Slot> snapshot, uint64_t ts, uint64_t valid_until,
               std::string_view event, bool alert, const std::string& blob);
  // True when a push has set a keepalive interval and that long has passed since the last push,
  // both on the monotonic clock.
  bool dueForKeepalive(MonoClock::time_point now) const;
  // The sorted, comma-joined private endpoint list sealed under KLAN in standard base64 (fresh
  // nonce every call), or empty when there is no endpoint. Remembers the list.
  std::string lanAddrBlob();
  // True when the endpoint list differs from the one the last lanAddrBlob saw.
  bool lanAddrsChanged() const;

  // Takes the key material of a rotated pairing secret for every later report: a new relay
  // identifier, signing key and KLAN. The relay holds no live activity for the new identifier
  // and the newly paired phone has seen no alert, so the start cooldown and the last overall
  // state start afresh; the sequence goes on.
  void Rekey(pairing::Material material);

  void Log(std::string_view line) const { effects_.log(line); }
  uint64_t LastSeq() const { return seq_; }

 private:
  std::string relay_url_;
  std::string desktop_name_;
  pairing::Material material_;  // wipes itself when replaced or destroyed
  int lan_port_;
  uint64_t seq_;
  std::chrono::seconds keepalive_interval_{0};
  MonoClock::time_point last_push_at_{};
  std::optional<MonoClock::time_point> last_start_at_;
  canonical::StateCode last_agg_ = canonical::kUnknown;
  std::string last_addrs_;
  CloudEffects effects_;
};

// The pusher the serve command makes: sequence seeded from the current time, real HTTP, the
// service log.
std::unique_ptr<CloudPusher> newCloudPusher(std::string relay_url, std::string desktop_name,
                                            int lan_port, pairing::Material material);

// The queue in front of the cloud pusher: the event loop hands over snapshots without ever
// waiting, and one background thread pushes them, re-sends before the phone's copy goes stale
// (keepalive check every 90 s) and re-reports when the private LAN endpoints change (address
// check every 2 s).
//
// Thread-safety: submit and stop may be called from any thread; the pusher itself is touched
// only by the task thread (or, for a pusher made without a thread, by its one caller).

struct AsyncPusherOptions {
  std::chrono::steady_clock::duration keepalive_check = std::chrono::seconds(90);
  std::chrono::steady_clock::duration address_check = std::chrono::seconds(2);
  // The clocks read for each push and keepalive decision.
  std::function<PushTime()> now = PushTime::Now;
  // False: no thread is started and the caller drives the inputs with on*() (tests).
  bool start_task = true;
};

class AsyncPusher : public SnapshotSink {
 public:
  AsyncPusher(std::unique_ptr<CloudPusher> cp, AsyncPusherOptions options);
  // Stops the task. A task still inside a push is left to finish on its own (it owns what it
  // uses); otherwise the thread is joined.
  ~AsyncPusher() override;
  AsyncPusher(const AsyncPusher&) = delete;
  AsyncPusher& operator=(const AsyncPusher&) = delete;

  // Makes `snapshot` the pending one and wakes the task; never waits on the network. Several
  // submits before the task wakes collapse into one push of the newest snapshot.
  void submit(std::vector<canonical::Slot> snapshot) override;
  // Tells the task to end after the push in progress, if any; returns at once. Idempotent.
  void stop();
  // Hands the task the key material of a rotated pairing secret; never waits. The task takes it
  // before its next input and, once a snapshot was submitted, re-reports the latest snapshot
  // under the new keys at once.
  void Rekey(pairing::Material material);
  // Waits up to `limit` for the task to end after stop; true when it has ended.
  bool WaitStopped(std::chrono::milliseconds limit);

  // The task's reaction to each input. The task thread calls them; anyone else may call them
  // only on a pusher made with start_task = false.
  // A queued wake token: takes the pending snapshot and pushes it. False when no token was queued.
  bool OnWake();
  // Address check: once started, re-reports the latest snapshot when the endpoints changed.
  void OnAddressCheck();
  // Keepalive check: once started, re-sends the latest snapshot when a keepalive is due.
  void OnKeepaliveCheck();
  // New key material handed over by Rekey: switches to it and re-reports the latest snapshot.
  // False when none was pending.
  bool OnRekey();

 private:
  struct Shared;
  static void Run(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Starts the pusher task for the serve command with the standard timers.
std::unique_ptr<AsyncPusher> newAsyncPusher(std::unique_ptr<CloudPusher> cp);

// The report command's pieces: one hand-made signed report sent to a relay, with switches that
// break the content signature or the validity on purpose so the phone's widget can be tested.

// The report command's flags.
struct ReportRequest {
  std::string relay = "http://127.0.0.1:8787";
  std::string event = "update";
  std::string slots = "0:2";
  std::string desktop_name = "MBP-Vask";
  uint64_t ttl = 120;
  uint64_t seq = 0;
  bool tamper = false;
  bool expired = false;
};

// "slot:code" entries separated by ","; an empty text means "0:2". White space around an entry
// is ignored, inside it is not. The order is kept; duplicates are left for Build to refuse.
// Fails with "bad --slots entry %q, want slot:code", "bad slot number %q: %w" or
// "bad state code %q: %w" (the cause worded like Go's strconv, e.g. strconv.ParseUint: parsing
// "256": value out of range).
Result<std::vector<canonical::Slot>> parseSlots(std::string_view text);

// Replaces the first character with "B" if it is "A", otherwise with "A": still base64 of the
// same length, but no longer the signature. An empty text is left alone.
void flipFirstBase64Byte(std::string& sig);

// Parses the slots, builds and signs the report made at `now`, applies --tamper/--expired,
// posts it and returns the lines to print. The error is the complete message for the fatal
// exit: the parseSlots error, "build report: %v" or "post report: %v".
Result<std::string> SendReport(const ReportRequest& request, const pairing::Material& material,
                               WallClock::time_point now, const ReportPoster& post);

}  // namespace tallo::cloudpush
