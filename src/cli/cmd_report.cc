/*
 * Sends one signed state report to the relay by hand. Flags default to the fields of a fresh
 * ReportRequest and are copied back into it after parsing. SendReport then builds and posts the
 * report using the stored key material and the current wall time, and the returned text is printed
 * to stdout.
 */
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cloudpush/cloudpush.h"
#include "cloudreport/cloudreport.h"
#include "keystore/keystore.h"

namespace tallo::cli {

void cmdReport(Args args) {
  cloudpush::ReportRequest req;
  FlagSet fs("report");
  auto* relay = fs.String("relay", req.relay, "relay base URL");
  auto* event = fs.String("event", req.event, "start|update|end");
  auto* slots = fs.String("slots", req.slots, "slot:code pairs, e.g. 0:2,1:3 (§4.2 codes)");
  auto* desktop_name =
      fs.String("desktop-name", req.desktop_name, "attributes.desktopName (start only)");
  auto* ttl = fs.Uint("ttl", req.ttl, "seconds until validUntil (staleDate, §8.4)");
  // The default seq uses the same nanoseconds-since-epoch formula that CloudPusher uses to seed
  // seq_.
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      cloudpush::WallClock::now().time_since_epoch());
  auto* seq =
      fs.Uint("seq", static_cast<uint64_t>(now_ns.count()),
              "monotonic seq (default: now in ns, matching serve's seed so the two never collide)");
  auto* tamper = fs.Bool(
      "tamper", false,
      "T7: corrupt the L3 signature so the widget must render INVALID (L2 stays valid so the "
      "Relay still forwards)");
  auto* expired = fs.Bool(
      "expired", false, "T8: set validUntil in the past (signed) so the widget must render STALE");
  fs.ParseOrExit(args);
  req.relay = *relay;
  req.event = *event;
  req.slots = *slots;
  req.desktop_name = *desktop_name;
  req.ttl = *ttl;
  req.seq = *seq;
  req.tamper = *tamper;
  req.expired = *expired;

  // Fatal when no secret is stored, so no report is ever sent unpaired.
  const pairing::Material material = LoadMaterial();
  auto out =
      cloudpush::SendReport(req, material, cloudpush::WallClock::now(), cloudpush::postReport);
  if (!out) fatal("{}", out.error().Message());
  fwrite(out->data(), 1, out->size(), stdout);
}

}  // namespace tallo::cli
