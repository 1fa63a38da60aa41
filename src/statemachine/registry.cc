#include "statemachine/statemachine.h"

#include <algorithm>
#include <string_view>

namespace tallo::statemachine {
namespace {

// The tool and the session id joined by a NUL byte: the same session id under two tools gives
// two instances.
std::string instanceKey(std::string_view tool, std::string_view session) {
  std::string key;
  key.reserve(tool.size() + 1 + session.size());
  key.append(tool);
  key.push_back('\0');
  key.append(session);
  return key;
}

}  // namespace

Registry NewRegistry(const Params& p) { return Registry(p); }

bool Registry::OnEvent(const canonical::Event& ev, TimePoint now) {
  if (ev.session_id.empty()) return false;

  bool new_binding = false;
  if (!slots_.contains(ev.tool)) {
    // Handing out a 257th number would repeat slot 0 in the snapshot, so the tool stays unbound.
    if (next_slot_ >= kMaxTools) return false;
    slots_.emplace(ev.tool, static_cast<uint8_t>(next_slot_++));
    new_binding = true;
  }

  const std::string key = instanceKey(ev.tool, ev.session_id);
  bool changed = true;
  auto it = instances_.find(key);
  if (it != instances_.end()) {
    it->second.last_event_at = now;
    changed = it->second.m.OnEvent(ev, now) || new_binding;
  } else {
    InstanceEntry entry{ev.tool, ev.session_id, Machine::New(p_, now), now};
    entry.m.OnEvent(ev, now);
    it = instances_.emplace(key, std::move(entry)).first;
  }

  if (ev.kind == "SessionEnd") {
    instances_.erase(it);
    return true;
  }
  return changed;
}

bool Registry::Tick(TimePoint now) {
  bool changed = false;
  for (auto it = instances_.begin(); it != instances_.end();) {
    if (now - it->second.last_event_at >= kEvictAfter) {
      it = instances_.erase(it);  // erase returns the next entry, so none is skipped or repeated
      changed = true;
      continue;
    }
    if (it->second.m.Tick(now)) changed = true;
    ++it;
  }
  return changed;
}

std::vector<canonical::Slot> Registry::Snapshot() const {
  std::unordered_map<std::string_view, canonical::StateCode> kept;
  for (const auto& [key, entry] : instances_) {
    const canonical::StateCode s = entry.m.State();
    auto [it, inserted] = kept.try_emplace(entry.tool, s);
    if (!inserted && canonical::priorityRank(s) > canonical::priorityRank(it->second)) it->second = s;
  }
  std::vector<canonical::Slot> out;
  out.reserve(slots_.size());
  for (const auto& [tool, slot] : slots_) {
    const auto it = kept.find(tool);
    out.push_back({slot, it != kept.end() ? it->second : canonical::kIdle});
  }
  std::sort(out.begin(), out.end(),
            [](const canonical::Slot& a, const canonical::Slot& b) { return a.slot < b.slot; });
  return out;
}

std::vector<SlotBinding> Registry::Bindings() const {
  std::vector<SlotBinding> out;
  out.reserve(slots_.size());
  for (const auto& [tool, slot] : slots_) out.push_back({slot, tool});
  std::sort(out.begin(), out.end(),
            [](const SlotBinding& a, const SlotBinding& b) { return a.slot < b.slot; });
  return out;
}

}  // namespace tallo::statemachine
