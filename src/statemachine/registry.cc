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

}  // namespace

Registry NewRegistry(const Params& p) { return Registry(p); }

Registry::Registry(const Params& p, size_t max_sessions)
    : p_(p), max_sessions_(std::max<size_t>(max_sessions, 1)) {}

bool Registry::OnEvent(const canonical::Event& ev, TimePoint now) {
  if (ev.session_id.empty()) return false;

  bool new_binding = false;
  auto slot = slots_.find(ev.tool);
  if (slot == slots_.end()) {
    // Handing out a 257th number would repeat slot 0 in the snapshot, so the tool stays unbound.
    if (tools_.size() >= kMaxTools) return false;
    slot = slots_.emplace(ev.tool, static_cast<uint8_t>(tools_.size())).first;
    tools_.push_back(Tool{ev.tool, {}});
    new_binding = true;
  }

  const bool ends = ev.kind == "SessionEnd";
  std::string key = instanceKey(ev.tool, ev.session_id);
  auto it = instances_.find(key);
  if (it == instances_.end()) {
    // A session that ends with its first event is created and removed at once: nothing of it
    // stays, so it pushes no other session out.
    if (ends) return true;
    if (instances_.size() >= max_sessions_) Remove(oldest_);
    it = instances_
             .emplace(std::move(key),
                      Instance{nullptr, slot->second, Machine::New(p_, now), now, {}})
             .first;
    Instance& in = it->second;
    in.key = &it->first;
    in.due = due_.insert(Due{TimePoint::max(), next_id_++, &in}).first;
    ++tools_[in.slot].sessions_in[in.m.State()];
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
    Remove(&in);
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
      Remove(in);
      changed = true;
      continue;
    }
    const canonical::StateCode before = in->m.State();
    if (in->m.Tick(now)) changed = true;
    Recount(*in, before);
    Reschedule(in);
  }
  return changed;
}

std::vector<canonical::Slot> Registry::Snapshot() const {
  std::vector<canonical::Slot> out;
  out.reserve(tools_.size());
  for (size_t slot = 0; slot < tools_.size(); ++slot) {
    const auto& counts = tools_[slot].sessions_in;
    // The highest-ranked state any live session is in; IDLE when none lives.
    canonical::StateCode best = canonical::kIdle;
    bool any = false;
    for (canonical::StateCode s = 0; s < counts.size(); ++s) {
      if (counts[s] == 0) continue;
      if (!any || canonical::priorityRank(s) > canonical::priorityRank(best)) best = s;
      any = true;
    }
    out.push_back({static_cast<uint8_t>(slot), best});
  }
  return out;
}

std::vector<SlotBinding> Registry::Bindings() const {
  std::vector<SlotBinding> out;
  out.reserve(tools_.size());
  for (size_t slot = 0; slot < tools_.size(); ++slot)
    out.push_back({static_cast<uint8_t>(slot), tools_[slot].name});
  return out;
}

void Registry::Link(Instance* in) {
  in->older = newest_;
  in->newer = nullptr;
  if (newest_ != nullptr) newest_->newer = in;
  newest_ = in;
  if (oldest_ == nullptr) oldest_ = in;
}

void Registry::Unlink(Instance* in) {
  (in->older != nullptr ? in->older->newer : oldest_) = in->newer;
  (in->newer != nullptr ? in->newer->older : newest_) = in->older;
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

void Registry::Remove(Instance* in) {
  --tools_[in->slot].sessions_in[in->m.State()];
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
