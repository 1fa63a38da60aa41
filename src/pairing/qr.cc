#include "base/json.h"
#include "pairing/pairing.h"

namespace tallo::pairing {

QRPayload NewQRPayload(std::vector<std::string> addrs, std::string did,
                       std::chrono::system_clock::time_point now, std::chrono::nanoseconds ttl,
                       const Secret& secret) {
  QRPayload p;
  p.addr = std::move(addrs);
  p.s = EncodeSecret(secret);
  p.did = std::move(did);
  const auto expiry = std::chrono::time_point_cast<std::chrono::nanoseconds>(now) + ttl;
  p.exp = std::chrono::floor<std::chrono::seconds>(expiry).time_since_epoch().count();
  return p;
}

Result<crypto::SecretString> EncodeQR(const QRPayload& p) {
  JsonWriter w;
  // The text carries the secret, so it is written into one buffer that never moves: each byte
  // of a string takes at most 6 (an escape such as \u001f), each string 3 more for its quotes
  // and a comma, and the rest (keys, two 64-bit numbers, brackets) less than 96.
  size_t bytes = p.s.size() + p.did.size();
  for (const auto& a : p.addr) bytes += a.size();
  w.Reserve(6 * bytes + 3 * (p.addr.size() + 2) + 96);
  w.BeginObject().FieldInt("v", p.v).Key("addr");
  if (p.addr.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : p.addr) w.String(a);
    w.EndArray();
  }
  w.Field("s", p.s.View()).Field("did", p.did).FieldInt("exp", p.exp).EndObject();
  return crypto::SecretString(w.Take());
}

}  // namespace tallo::pairing
