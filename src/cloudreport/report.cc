/*
 * Turns signing material and a slot list into a signed report, writes it as JSON, reads it back
 * and checks a signature. Build calls Sign once per context, and Sign and Verify both rebuild the
 * same bytes through Encode. A report therefore verifies only when relayId, seq, ts, validUntil
 * and the set of slots match what was signed, while the JSON writer and reader carry the other
 * fields unsigned.
 */
#include <algorithm>

#include "base/json.h"
#include "canonical/canonical.h"
#include "cloudreport/cloudreport.h"
#include "crypto/crypto.h"

namespace tallo::cloudreport {

namespace {

// Encodes the core under one context, signs the bytes with the private key and returns standard
// padded base64; encoding errors pass through unprefixed so Build can name the signature.
Result<std::string> Sign(std::string_view context, uint64_t seq, uint64_t ts, uint64_t valid_until,
                         std::span<const canonical::Slot> slots,
                         const pairing::Material& material) {
  auto encoded = Encode(context, material.relay_id, seq, ts, valid_until, slots);
  if (!encoded) return Fail(encoded.error());
  auto sig = crypto::Sign(material.sign_priv, *encoded);
  if (!sig) return Fail(sig.error());
  return crypto::EncodeBase64(*sig, crypto::Base64Variant::kStandard);
}

}  // namespace

Result<Report> Build(uint64_t seq, uint64_t ts, uint64_t valid_until,
                     std::span<const canonical::Slot> slots, std::string_view event, bool alert,
                     const pairing::Material& material, std::string_view desktop_name) {
  // The content signature is made first, so input Encode rejects is reported under the L3 prefix
  // and the upload signature is never attempted.
  auto l3 = Sign(kContentContext, seq, ts, valid_until, slots, material);
  if (!l3) return Fail(Error::Prefix("cloudreport: L3 sign", l3.error()));
  auto l2 = Sign(kUploadContext, seq, ts, valid_until, slots, material);
  if (!l2) return Fail(Error::Prefix("cloudreport: L2 sign", l2.error()));

  Report r;
  r.relay_id = pairing::EncodeRelayID(material.relay_id);
  r.seq = seq;
  r.ts = ts;
  r.valid_until = valid_until;
  r.slots.reserve(slots.size());
  // Slots keep the caller's order here; Encode sorts its own copy whenever a signature is made or
  // checked.
  for (const canonical::Slot& s : slots) r.slots.push_back({s.slot, s.state});
  r.event = std::string(event);
  r.desktop_name = std::string(desktop_name);
  r.alert = alert;
  r.l2sig = std::move(*l2);
  r.l3sig = std::move(*l3);
  return r;
}

std::string EncodeJSON(const Report& report) {
  JsonWriter w;
  w.BeginObject();
  w.Field("relayId", report.relay_id);
  w.FieldUint("seq", report.seq);
  w.FieldUint("ts", report.ts);
  w.FieldUint("validUntil", report.valid_until);
  w.Key("slots").BeginArray();
  for (const SlotPayload& s : report.slots) {
    w.BeginObject().FieldUint("slot", s.slot).FieldUint("state", s.state).EndObject();
  }
  w.EndArray();
  w.Field("event", report.event);
  if (!report.desktop_name.empty()) w.Field("desktopName", report.desktop_name);
  // Optional keys are left out rather than written as empty or false.
  if (report.alert) w.FieldBool("alert", true);
  if (!report.lan_addr.empty()) w.Field("lanAddr", report.lan_addr);
  w.Field("l2sig", report.l2sig);
  w.Field("l3sig", report.l3sig);
  w.EndObject();
  return w.Take();
}

Result<Report> ParseJSON(std::string_view text) {
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return Fail("cloudreport: report is not a JSON object");
  Report r;
  auto bad = [](std::string_view key) {
    return Fail("cloudreport: bad value for key " + std::string(key));
  };
  if (!ReadString(*j, "relayId", r.relay_id)) return bad("relayId");
  if (!ReadUint64(*j, "seq", r.seq)) return bad("seq");
  if (!ReadUint64(*j, "ts", r.ts)) return bad("ts");
  if (!ReadUint64(*j, "validUntil", r.valid_until)) return bad("validUntil");
  if (!ReadString(*j, "event", r.event)) return bad("event");
  if (!ReadString(*j, "desktopName", r.desktop_name)) return bad("desktopName");
  if (!ReadBool(*j, "alert", r.alert)) return bad("alert");
  if (!ReadString(*j, "lanAddr", r.lan_addr)) return bad("lanAddr");
  if (!ReadString(*j, "l2sig", r.l2sig)) return bad("l2sig");
  if (!ReadString(*j, "l3sig", r.l3sig)) return bad("l3sig");
  // A missing or null slots key leaves the list empty; any other non-array value fails.
  if (auto it = j->find("slots"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return bad("slots");
    for (const auto& entry : *it) {
      uint64_t slot = 0, state = 0;
      if (!entry.is_object() || !ReadUint64(entry, "slot", slot) ||
          !ReadUint64(entry, "state", state) || slot > 255 || state > 255) {
        return bad("slots");
      }
      r.slots.push_back({static_cast<uint8_t>(slot), static_cast<uint8_t>(state)});
    }
  }
  return r;
}

Status Verify(const Report& report, std::string_view context,
              std::span<const uint8_t, 32> sign_pub) {
  std::array<uint8_t, 16> relay_id{};
  // relayId must be URL-safe unpadded base64 that decodes to exactly 16 bytes.
  if (!crypto::DecodeBase64Exact(report.relay_id, crypto::Base64Variant::kUrlNoPadding, relay_id)) {
    return Fail("cloudreport: relayId is not a 16-byte identifier");
  }
  // Any context other than "upload" selects l3sig; the context text also goes into the rebuilt
  // encoding, so a signature verifies only under the context it was made with.
  const std::string& sig_text = context == kUploadContext ? report.l2sig : report.l3sig;
  crypto::Signature sig{};
  if (!crypto::DecodeBase64Exact(sig_text, crypto::Base64Variant::kStandard, sig)) {
    return Fail("cloudreport: signature is not 64 bytes of base64");
  }
  std::vector<canonical::Slot> slots;
  slots.reserve(report.slots.size());
  for (const SlotPayload& s : report.slots) slots.push_back({s.slot, s.state});
  // Encode sorts the slots, so reordering them in transit leaves the signature valid, while a
  // repeated slot number fails here under the encode prefix.
  auto encoded = Encode(context, relay_id, report.seq, report.ts, report.valid_until, slots);
  if (!encoded) return Fail(Error::Prefix("cloudreport: encode", encoded.error()));
  if (!crypto::Verify(sign_pub, *encoded, sig)) {
    return Fail("cloudreport: signature does not verify");
  }
  return {};
}

}  // namespace tallo::cloudreport
