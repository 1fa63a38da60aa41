/*
 * Converts an Event to and from the one-line JSON used on the hook socket, writing keys in a fixed
 * order and reading them leniently.
 */
#include "agentipc/agentipc.h"
#include "base/json.h"

namespace tallo::agentipc {

std::string EncodeEvent(const Event& ev) {
  JsonWriter w;
  w.BeginObject()
      .Field("tool", ev.tool)
      .Field("kind", ev.kind)
      .Field("sessionId", ev.session_id)
      .FieldInt("ts", ev.ts);
  // Written only when true, so false and absent both decode as false.
  if (ev.permission_wait) w.FieldBool("permissionWait", true);
  w.EndObject();
  return w.Take();
}

std::optional<Event> DecodeEvent(std::string_view line) {
  auto json = ParseJson(line);
  if (!json || !json->is_object()) return std::nullopt;
  Event ev;
  // As event_test shows, a missing or null key leaves the field at its default, while a value of
  // the wrong type rejects the whole line.
  if (!ReadString(*json, "tool", ev.tool) || !ReadString(*json, "kind", ev.kind) ||
      !ReadString(*json, "sessionId", ev.session_id) || !ReadInt64(*json, "ts", ev.ts) ||
      !ReadBool(*json, "permissionWait", ev.permission_wait)) {
    return std::nullopt;
  }
  return ev;
}

}  // namespace tallo::agentipc
