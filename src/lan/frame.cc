/*
 * Builds, encodes and decodes the frames pushed to a phone. The New*Frame helpers fill the common
 * header through BaseFrame, and state frames also attach per-slot tool and state names. Encode
 * writes compact JSON with JsonWriter in a fixed key order. DecodeFrame reads keys with the Read*
 * helpers and only then validates the version and type.
 */
#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "lan/lan.h"

namespace tallo::lan {

namespace {

// Common header of every frame kind, with the version always set to 1.
Frame BaseFrame(std::string_view type, std::string_view src, uint64_t seq, int64_t ts,
                std::string_view l1) {
  Frame f;
  f.v = 1;
  f.type = type;
  f.src = src;
  f.seq = seq;
  f.ts = ts;
  f.l1 = l1;
  return f;
}

}  // namespace

Frame NewStateFrame(std::string_view src, uint64_t seq, int64_t ts,
                    std::span<const canonical::Slot> slots,
                    std::span<const SlotBindingView> bindings) {
  // Indexed directly by the 8-bit slot number, so every possible slot has an entry. Walking the
  // bindings in order lets a later binding for a slot overwrite an earlier one. The views point
  // into `bindings`.
  std::array<std::optional<std::string_view>, 256> tools;
  for (const auto& b : bindings) tools[b.slot] = b.tool;
  Frame f = BaseFrame(kFrameState, src, seq, ts, kLinkOK);
  f.slots.reserve(slots.size());
  for (const auto& s : slots) {
    SlotView view;
    view.slot = s.slot;
    // A slot with no binding gets an empty tool; bindings for slots absent from `slots` are never
    // read.
    view.tool = tools[s.slot].value_or("");
    view.state = canonical::LanStateName(s.state);
    f.slots.push_back(std::move(view));
  }
  return f;
}

Frame NewHeartbeatFrame(std::string_view src, uint64_t seq, int64_t ts) {
  return BaseFrame(kFrameHeartbeat, src, seq, ts, kLinkOK);
}

Frame NewByeFrame(std::string_view src, uint64_t seq, int64_t ts) {
  return BaseFrame(kFrameBye, src, seq, ts, kLinkTransportFail);
}

Result<std::string> Encode(const Frame& f) {
  JsonWriter w;
  w.BeginObject()
      .FieldInt("v", f.v)
      .Field("type", f.type)
      .Field("src", f.src)
      .FieldUint("seq", f.seq)
      .FieldInt("ts", f.ts)
      .Field("l1", f.l1);
  // An empty list leaves the key out entirely rather than writing an empty array.
  if (!f.slots.empty()) {
    w.Key("slots").BeginArray();
    for (const auto& s : f.slots) {
      w.BeginObject()
          .FieldInt("slot", s.slot)
          .Field("tool", s.tool)
          .Field("state", s.state)
          .EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

Result<Frame> DecodeFrame(std::string_view json) {
  auto doc = ParseJson(json);
  if (!doc || !doc->is_object()) return Fail("lan: frame is not a JSON object");
  const auto malformed = [](std::string_view key) {
    return Fail(fmt::format("lan: malformed frame: {}", Quote(key)));
  };
  Frame f;
  // Frame defaults v to 1, so it is reset here: a frame with no "v" then fails as version 0
  // instead of passing as version 1.
  f.v = 0;
  if (!ReadInt64(*doc, "v", f.v)) return malformed("v");
  if (!ReadString(*doc, "type", f.type)) return malformed("type");
  if (!ReadString(*doc, "src", f.src)) return malformed("src");
  if (!ReadUint64(*doc, "seq", f.seq)) return malformed("seq");
  if (!ReadInt64(*doc, "ts", f.ts)) return malformed("ts");
  if (!ReadString(*doc, "l1", f.l1)) return malformed("l1");
  // A missing or null "slots" leaves the list empty.
  if (auto it = doc->find("slots"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return malformed("slots");
    for (const auto& item : *it) {
      if (!item.is_object()) return malformed("slots");
      int64_t slot = 0;
      SlotView view;
      // The slot must be an integer from 0 to 255 so the uint8_t cast below keeps its value.
      if (!ReadInt64(item, "slot", slot) || slot < 0 || slot > 255) return malformed("slot");
      if (!ReadString(item, "tool", view.tool)) return malformed("tool");
      if (!ReadString(item, "state", view.state)) return malformed("state");
      view.slot = static_cast<uint8_t>(slot);
      f.slots.push_back(std::move(view));
    }
  }
  // The version and type are checked after all keys are read, so a key of the wrong type is
  // reported before a bad version.
  if (f.v != 1) return Fail(fmt::format("lan: unsupported frame version {}", f.v));
  if (f.type != kFrameState && f.type != kFrameHeartbeat && f.type != kFrameBye) {
    return Fail(fmt::format("lan: unknown frame type {}", Quote(f.type)));
  }
  return f;
}

}  // namespace tallo::lan
