// The pairing QR payload: what the phone scans (or the control app draws) to learn the desktop's
// LAN endpoints, the pairing secret and the code's expiry.
//
// JSON form, compact, keys in this order and always present:
//   {"v":1,"addr":["192.168.1.20:47600"],"s":"<43 chars>","did":"<display name>","exp":1700000180}
// "<", ">", "&", U+2028 and U+2029 inside strings are written as \u escapes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "pairing/material.h"

namespace tallo::pairing {

struct QRPayload {
  int64_t v = 1;                  // payload format version
  std::vector<std::string> addr;  // "a.b.c.d:port" endpoints, in the order found; empty: null
  std::string s;                  // EncodeSecret of the pairing secret
  std::string did;                // desktop display name
  int64_t exp = 0;                // expiry, whole Unix seconds
};

// The payload for the given endpoints and display name, with exp = the whole seconds of
// now + ttl (the fraction is dropped, never rounded up). The result holds the secret in text
// form; the caller should wipe it when done.
QRPayload NewQRPayload(std::vector<std::string> addrs, std::string did,
                       std::chrono::system_clock::time_point now, std::chrono::nanoseconds ttl,
                       const Secret& secret);

// The JSON text of the payload, without a line end. Cannot fail with the current fields; the
// error result is kept for callers that must report one.
Result<std::string> EncodeQR(const QRPayload& p);

}  // namespace tallo::pairing
