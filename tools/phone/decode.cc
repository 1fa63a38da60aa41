/*
 * Turns outside text into the phone's typed values. ParsePayload reads a pairing payload into a
 * Payload, checking key types, then the version, then that a secret is present. DecodeFrameLine
 * checks an opened frame with lan::DecodeFrame and builds the single output line. Both report
 * problems as Result errors and leave the decision to the program.
 */
#include "phone/decode.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace tallo::phone {

Result<Payload> ParsePayload(std::string_view text) {
  auto doc = ParseJson(TrimSpace(text));
  if (!doc || !doc->is_object()) return Fail("pairing payload is not a JSON object");
  Payload p;
  int64_t v = 0;
  std::string s;
  // Both keys are read before any return, so the secret's text goes into p.s at once on every
  // path. A wrong-typed key such as "v":"1" gives the type message, not the version one.
  const bool typed = ReadInt64(*doc, "v", v) && ReadString(*doc, "s", s);
  p.s = crypto::SecretString(std::move(s));
  if (!typed || !ReadInt64(*doc, "exp", p.exp)) {
    return Fail("pairing payload has a key of the wrong type");
  }
  if (v != 1) return Fail(fmt::format("unsupported pairing payload version {}", v));
  // An absent or null "addr" leaves p.addr empty. Any other non-array value, or any non-string
  // element, fails.
  if (auto it = doc->find("addr"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Fail("pairing payload has a key of the wrong type");
    for (const auto& a : *it) {
      if (!a.is_string()) return Fail("pairing payload has a key of the wrong type");
      p.addr.push_back(a.get<std::string>());
    }
  }
  // The empty-secret check runs last, so a payload with version 2 and an empty "s" reports the
  // version.
  if (p.s.empty()) return Fail("pairing payload carries no secret");
  return p;
}

Result<PrintedFrame> DecodeFrameLine(std::string_view plain) {
  auto frame = lan::DecodeFrame(plain);
  if (!frame) return Fail(fmt::format("bad frame: {}", frame.error().Message()));
  PrintedFrame out{std::move(*frame), {}};
  // The desktop sends compact JSON; anything else is re-written to keep one line per frame.
  out.line = plain.find_first_of("\r\n") == std::string_view::npos
                 ? std::string(plain)
                 : ParseJson(plain)->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.line += '\n';
  return out;
}

}  // namespace tallo::phone
