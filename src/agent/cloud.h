// The cloud pusher: turns slot snapshots into signed reports for the cloud relay, applies the
// push policy, starts the phone's live activity when the relay has none to update, and carries
// the desktop's private LAN endpoints sealed for the phone.
//
// A cloudPusher is used by one thread only (the pusher task of cloud_async.h); it is not
// thread-safe. Every outcome is logged; nothing here fails the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/relay_http.h"
#include "base/log.h"
#include "canonical/state.h"
#include "pairing/material.h"

namespace tallo::agent {

using WallClock = std::chrono::system_clock;

// The log name of a state: UNKNOWN ... TRANSPORT_FAIL for codes 0-7, "code<N>" for any other.
std::string stateName(canonical::StateCode s);
// "state=[]", or "state=[0:BUSY,1:code9]" in snapshot order.
std::string slotsSummary(std::span<const canonical::Slot> snapshot);
// This machine's private IPv4 endpoints (10/8, 172.16/12, 192.168/16) as "a.b.c.d:port", from
// the up, non-loopback interfaces in the system's order; empty when there are none or the
// interfaces cannot be listed.
std::vector<std::string> localLANAddrs(int port);

// The effects a pusher has, replaceable in tests.
struct CloudEffects {
  ReportPoster post = postReport;
  std::function<void(std::string_view line)> log = LogLine;  // the service log
};

class cloudPusher {
 public:
  // `now` seeds the report sequence with its Unix time in nanoseconds.
  cloudPusher(std::string relay_url, std::string desktop_name, int lan_port, const pairing::Material& material,
              WallClock::time_point now, CloudEffects effects = {});
  ~cloudPusher();  // wipes the key material
  cloudPusher(const cloudPusher&) = delete;
  cloudPusher& operator=(const cloudPusher&) = delete;

  // Reports the snapshot as an "update" made at `now`, then a "start" when the relay answers 202
  // or 410 and no start went out in the last 15 s. Blocks for the HTTP exchanges (up to 10 s
  // each).
  void push(std::span<const canonical::Slot> snapshot, WallClock::time_point now);
  // Builds, signs and posts one report with the next seq; logs the outcome. Returns the HTTP
  // status, or 0 when nothing was delivered.
  int sendOnce(std::span<const canonical::Slot> snapshot, uint64_t ts, uint64_t valid_until, std::string_view event,
               bool alert, const std::string& blob);
  // True when a push has set a keepalive interval and that long has passed since the last push.
  bool dueForKeepalive(WallClock::time_point now) const;
  // The sorted, comma-joined private endpoint list sealed under KLAN in standard base64 (fresh
  // nonce every call), or empty when there is no endpoint. Remembers the list.
  std::string lanAddrBlob();
  // True when the endpoint list differs from the one the last lanAddrBlob saw.
  bool lanAddrsChanged() const;

  void log(std::string_view line) const { effects_.log(line); }
  uint64_t lastSeq() const { return seq_; }

 private:
  std::string relayURL_;
  std::string desktopName_;
  pairing::Material material_;
  int lanPort_;
  uint64_t seq_;
  std::chrono::seconds keepaliveInterval_{0};
  WallClock::time_point lastPushAt_{};
  std::optional<WallClock::time_point> lastStartAt_;
  canonical::StateCode lastAgg_ = canonical::kUnknown;
  std::string lastAddrs_;
  CloudEffects effects_;
};

// The pusher the serve command makes: sequence seeded from the current time, real HTTP, the
// service log.
std::unique_ptr<cloudPusher> newCloudPusher(std::string relay_url, std::string desktop_name, int lan_port,
                                            const pairing::Material& material);

}  // namespace tallo::agent
