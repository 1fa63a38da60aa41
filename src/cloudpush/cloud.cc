/*
 * Pushes aggregated slot states to the cloud relay. Each push sends an "update" report through
 * sendOnce, which advances the sequence, builds the signed report, attaches the sealed LAN address
 * list and posts through the injected effects. A 202 or 410 answer triggers a follow-up "start"
 * report, limited by a cooldown. The sequence, the last aggregate, the last start time and the
 * last address list persist between calls, and Rekey swaps the key material and resets the alert
 * and start state.
 */
#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "base/text.h"
#include "cloudpush/cloudpush.h"
#include "cloudreport/cloudreport.h"
#include "crypto/crypto.h"
#include "lan/lan.h"

namespace tallo::cloudpush {

namespace {

using namespace std::chrono_literals;

// A 202 or 410 that arrives 10s after the last start sends nothing further; one that arrives at
// 20s sends another start.
constexpr auto kStartCooldown = 15s;

// Sorting makes the text independent of interface order, which the comparison in lanAddrsChanged
// relies on.
std::string AddrListText(int port) {
  std::vector<std::string> addrs = localLANAddrs(port);
  std::sort(addrs.begin(), addrs.end());
  return Join(addrs, ",");
}

}  // namespace

std::string slotsSummary(std::span<const canonical::Slot> snapshot) {
  std::string out = "state=[";
  for (size_t i = 0; i < snapshot.size(); ++i) {
    if (i) out += ',';
    // For example, slots {0 busy, 1 code 9} give "state=[0:BUSY,1:code9]".
    out += fmt::format("{}:{}", snapshot[i].slot, canonical::LogStateName(snapshot[i].state));
  }
  return out + "]";
}

std::vector<std::string> localLANAddrs(int port) {
  // Private ranges only (10/8, 172.16/12, 192.168/16), interface network address or not.
  auto addrs = lan::InterfaceEndpoints(port, [](const std::array<uint8_t, 4>& ip, bool) {
    // (ip[1] & 0xF0) == 16 keeps second octets 16 through 31, so 172.20.x.x passes and 172.32.x.x
    // fails.
    return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
  });
  // A failed lookup yields an empty list, which lanAddrBlob turns into an empty blob.
  return addrs ? std::move(*addrs) : std::vector<std::string>{};
}

CloudPusher::CloudPusher(std::string relay_url, std::string desktop_name, int lan_port,
                         pairing::Material material, WallClock::time_point now,
                         CloudEffects effects)
    : relay_url_(std::move(relay_url)),
      desktop_name_(std::move(desktop_name)),
      material_(std::move(material)),
      lan_port_(lan_port),
      seq_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())),
      effects_(std::move(effects)) {}

void CloudPusher::push(std::span<const canonical::Slot> snapshot, PushTime now) {
  const PushPolicy policy = ForSnapshot(snapshot);
  keepalive_interval_ = policy.keepalive_interval;
  // The push time is recorded before sending, so the keepalive timer counts from this attempt even
  // if the post fails.
  last_push_at_ = now.mono;
  const uint64_t ts = static_cast<uint64_t>(canonical::UnixSeconds(now.wall));
  const uint64_t valid_until =
      static_cast<uint64_t>(canonical::UnixSeconds(now.wall + policy.horizon));

  const canonical::StateCode agg = canonical::PriorityWinner(snapshot);
  // An alert is raised only when the aggregate is an attention state that differs from the
  // previous push's aggregate, so a repeated state alerts once.
  const bool alert = isAttention(agg) && agg != last_agg_;
  last_agg_ = agg;

  const std::string blob = lanAddrBlob();
  const int status = sendOnce(snapshot, ts, valid_until, "update", alert, blob);
  // sendOnce returns 0 on a build or post failure. That matches neither branch, so it neither
  // starts nor clears the cooldown.
  if (status == 202 || status == 410) {
    if (last_start_at_ && now.mono - *last_start_at_ < kStartCooldown) {
      Log("cloud: skip push-to-start (within cooldown, awaiting token registration)");
      return;
    }
    Log("cloud: no live activity to update; issuing push-to-start");
    last_start_at_ = now.mono;
    sendOnce(snapshot, ts, valid_until, "start", alert, blob);
  } else if (status == 204) {
    // Clearing the start time lets a later 202 or 410 issue a start at once.
    last_start_at_.reset();
  }
}

int CloudPusher::sendOnce(std::span<const canonical::Slot> snapshot, uint64_t ts,
                          uint64_t valid_until, std::string_view event, bool alert,
                          const std::string& blob) {
  // The increment happens even when the build then fails, so a sequence number is never reused.
  ++seq_;
  auto report =
      cloudreport::Build(seq_, ts, valid_until, snapshot, event, alert, material_, desktop_name_);
  if (!report) {
    Log(fmt::format("cloud: build report: {}", report.error().Message()));
    return 0;
  }
  report->lan_addr = blob;
  auto answer = effects_.post(relay_url_, *report);
  if (!answer) {
    Log(fmt::format("cloud: post report seq={}: {}", seq_,
                    EscapeNonPrintable(answer.error().Message())));
    return 0;
  }
  // The body is trimmed of trailing newlines and spaces, cut to 60 bytes and escaped before it is
  // logged.
  const std::string text = EscapeNonPrintable(CutBytes(TrimRight(answer->body, "\n "), 60));
  Log(fmt::format("cloud: report event={} seq={} {} \u2192 {} {}", event, seq_,
                  slotsSummary(snapshot), answer->status, text));
  return answer->status;
}

void CloudPusher::Rekey(pairing::Material material) {
  material_ = std::move(material);
  last_start_at_.reset();
  // With kUnknown recorded, any other attention aggregate alerts again on the next push.
  last_agg_ = canonical::kUnknown;
}

bool CloudPusher::dueForKeepalive(MonoClock::time_point now) const {
  // Off while the interval is zero. With a 60s interval and the last push at t, it is due from
  // t+60s.
  return keepalive_interval_ > 0s && now - last_push_at_ >= keepalive_interval_;
}

std::string CloudPusher::lanAddrBlob() {
  // The unsealed list is recorded even when sealing fails. An empty list or a failed seal sends an
  // empty blob.
  last_addrs_ = AddrListText(lan_port_);
  if (last_addrs_.empty()) return "";
  auto sealed = lan::SealBlob(last_addrs_, material_.klan);
  if (!sealed) return "";
  return crypto::EncodeBase64(*sealed, crypto::Base64Variant::kStandard);
}

bool CloudPusher::lanAddrsChanged() const { return AddrListText(lan_port_) != last_addrs_; }

std::unique_ptr<CloudPusher> newCloudPusher(std::string relay_url, std::string desktop_name,
                                            int lan_port, pairing::Material material) {
  // effects is left at its default argument, and the sequence is seeded from the current wall
  // time.
  return std::make_unique<CloudPusher>(std::move(relay_url), std::move(desktop_name), lan_port,
                                       std::move(material), WallClock::now());
}

}  // namespace tallo::cloudpush
