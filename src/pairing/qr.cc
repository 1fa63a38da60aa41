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

Result<std::string> EncodeQR(const QRPayload& p) {
  JsonWriter w;
  w.BeginObject().FieldInt("v", p.v).Key("addr");
  if (p.addr.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : p.addr) w.String(a);
    w.EndArray();
  }
  w.Field("s", p.s).Field("did", p.did).FieldInt("exp", p.exp).EndObject();
  return w.Take();
}

}  // namespace tallo::pairing
