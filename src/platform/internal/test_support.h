// Helpers shared by the tests that hand the program a made-up list of network interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tallo::platform::testing {

// An IPv4 address; `mask`: listed as an interface network address.
inline InterfaceAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool mask = true) {
  InterfaceAddr addr;
  addr.ip[0] = a, addr.ip[1] = b, addr.ip[2] = c, addr.ip[3] = d;
  addr.has_mask = mask;
  return addr;
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d).
inline InterfaceAddr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool mask = true) {
  InterfaceAddr addr;
  addr.v6 = true;
  addr.ip[10] = addr.ip[11] = 0xff;
  addr.ip[12] = a, addr.ip[13] = b, addr.ip[14] = c, addr.ip[15] = d;
  addr.has_mask = mask;
  return addr;
}

inline Interface Iface(std::string name, std::vector<InterfaceAddr> addrs, bool up = true,
                       bool loopback = false) {
  Interface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.addrs = std::move(addrs);
  return i;
}

}  // namespace tallo::platform::testing
