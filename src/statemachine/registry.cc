#include <algorithm>
#include <string_view>

#include "statemachine/statemachine.h"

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

bool HasOwnSlot(std::string_view tool) {
  return std::ranges::find(Registry::kOwnSlotTools, tool) != Registry::kOwnSlotTools.end();
}

}  // namespace

Registry NewRegistry(const Params& p) { return Registry(p); }

Registry::Registry(const Params& p, size_t max_sessions)
    : p_(p), max_sessions_(std::max<size_t>(max_sessions, 1)), tools_(256) {}

bool Registry::HasSlotFor(std::string_view tool) const {
  return HasOwnSlot(tool) || shared_bound_ < kSharedSlots || slots_.contains(std::string(tool));
}

std::optional<uint8_t> Registry::Bind(const std::string& tool, TimePoint now) {
  const bool shared = !HasOwnSlot(tool);
  if (shared && shared_bound_ >= kSharedSlots) return std::nullopt;
  // At most kMaxBoundTools of the 256 numbers are taken, so the search ends within that many
  // steps; a uint8_t wraps from 255 to 0 by itself.
  uint8_t slot = next_slot_;
  while (tools_[slot].bound) ++slot;
  next_slot_ = static_cast<uint8_t>(slot + 1);
  Tool& t = tools_[slot];
  t.name = tool;
  t.bound = true;
  t.shared = shared;
  t.quiet_since = now;
  bound_.insert(std::ranges::upper_bound(bound_, slot), slot);
  slots_.emplace(tool, slot);
  if (shared) {
    ++shared_bound_;
    // Bound by an event that leaves no session (a SessionEnd), the tool is quiet from now on.
    next_release_ = std::min(next_release_, now + kReleaseAfter);
  }
  return slot;
}

bool Registry::OnEvent(const canonical::Event& ev, TimePoint now) {
  if (ev.session_id.empty()) return false;

  bool new_binding = false;
  uint8_t slot = 0;
  if (auto found = slots_.find(ev.tool); found != slots_.end()) {
    slot = found->second;
  } else {
    auto bound = Bind(ev.tool, now);
    if (!bound) return false;
    slot = *bound;
    new_binding = true;
  }
  // Quiet counts from the tool's last event, or from the end of its last session if that is later.
  tools_[slot].quiet_since = now;

  const bool ends = ev.kind == "SessionEnd";
  std::string key = instanceKey(ev.tool, ev.session_id);
  auto it = instances_.find(key);
  if (it == instances_.end()) {
    // A session that ends with its first event is created and removed at once: nothing of it
    // stays, so it pushes no other session out.
    if (ends) return true;
    if (instances_.size() >= max_sessions_) {
      Remove(oldest_[kShared] != nullptr ? oldest_[kShared] : oldest_[kOwnSlot], now);
    }
    it = instances_.emplace(std::move(key), Instance{nullptr, slot, Machine::New(p_, now), now, {}})
             .first;
    Instance& in = it->second;
    in.key = &it->first;
    in.due = due_.insert(Due{TimePoint::max(), next_id_++, &in}).first;
    Tool& t = tools_[in.slot];
    ++t.live;
    ++t.sessions_in[in.m.State()];
    Link(&in);
    const canonical::StateCode before = in.m.State();
    in.m.OnEvent(ev, now);
    Recount(in, before);
    Reschedule(&in);
    return true;
  }

  Instance& in = it->second;
  if (ends) {
    // The event could change only the state of a machine that goes with it: nothing to apply.
    Remove(&in, now);
    return true;
  }
  in.last_event_at = now;
  Unlink(&in);
  Link(&in);
  const canonical::StateCode before = in.m.State();
  const bool changed = in.m.OnEvent(ev, now);
  Recount(in, before);
  Reschedule(&in);
  return changed || new_binding;
}

bool Registry::Tick(TimePoint now) {
  // Collected first: a session stays due after its tick when a second timed rule is already
  // due, and like every other session it is ticked once per call.
  due_now_.clear();
  for (auto d = due_.begin(); d != due_.end() && d->at <= now; ++d) due_now_.push_back(d->instance);
  bool changed = false;
  for (Instance* in : due_now_) {
    if (now - in->last_event_at >= kEvictAfter) {
      Remove(in, now);
      changed = true;
      continue;
    }
    const canonical::StateCode before = in->m.State();
    if (in->m.Tick(now)) changed = true;
    Recount(*in, before);
    Reschedule(in);
  }
  if (now >= next_release_ && ReleaseQuietTools(now)) changed = true;
  return changed;
}

bool Registry::ReleaseQuietTools(TimePoint now) {
  next_release_ = TimePoint::max();
  const size_t before = bound_.size();
  std::erase_if(bound_, [&](uint8_t slot) {
    Tool& t = tools_[slot];
    if (!t.shared || t.live > 0) return false;
    const TimePoint due = t.quiet_since + kReleaseAfter;
    if (now < due) {
      next_release_ = std::min(next_release_, due);
      return false;
    }
    slots_.erase(t.name);
    t = Tool{};
    --shared_bound_;
    return true;
  });
  return bound_.size() != before;
}

std::vector<canonical::Slot> Registry::Snapshot() const {
  std::vector<canonical::Slot> out;
  out.reserve(bound_.size());
  for (const uint8_t slot : bound_) {
    const auto& counts = tools_[slot].sessions_in;
    // The highest-ranked state any live session is in; IDLE when none lives.
    canonical::StateCode best = canonical::kIdle;
    bool any = false;
    for (canonical::StateCode s = 0; s < counts.size(); ++s) {
      if (counts[s] == 0) continue;
      if (!any || canonical::priorityRank(s) > canonical::priorityRank(best)) best = s;
      any = true;
    }
    out.push_back({slot, best});
  }
  return out;
}

std::vector<SlotBinding> Registry::Bindings() const {
  std::vector<SlotBinding> out;
  out.reserve(bound_.size());
  for (const uint8_t slot : bound_) out.push_back({slot, tools_[slot].name});
  return out;
}

void Registry::Link(Instance* in) {
  const List list = ListOf(*in);
  in->older = newest_[list];
  in->newer = nullptr;
  if (newest_[list] != nullptr) newest_[list]->newer = in;
  newest_[list] = in;
  if (oldest_[list] == nullptr) oldest_[list] = in;
}

void Registry::Unlink(Instance* in) {
  const List list = ListOf(*in);
  (in->older != nullptr ? in->older->newer : oldest_[list]) = in->newer;
  (in->newer != nullptr ? in->newer->older : newest_[list]) = in->older;
  in->older = in->newer = nullptr;
}

void Registry::Reschedule(Instance* in) {
  const TimePoint at = std::min(in->m.NextDue(), in->last_event_at + kEvictAfter);
  if (in->due->at == at) return;
  // Re-keyed in place: the set node is reused, nothing is allocated.
  auto node = due_.extract(in->due);
  node.value().at = at;
  in->due = due_.insert(std::move(node)).position;
}

void Registry::Remove(Instance* in, TimePoint now) {
  Tool& t = tools_[in->slot];
  --t.sessions_in[in->m.State()];
  if (--t.live == 0) {
    t.quiet_since = now;
    if (t.shared) next_release_ = std::min(next_release_, now + kReleaseAfter);
  }
  Unlink(in);
  due_.erase(in->due);
  instances_.erase(instances_.find(*in->key));
}

void Registry::Recount(const Instance& in, canonical::StateCode before) {
  const canonical::StateCode after = in.m.State();
  if (after == before) return;
  auto& counts = tools_[in.slot].sessions_in;
  --counts[before];
  ++counts[after];
}

}  // namespace tallo::statemachine
