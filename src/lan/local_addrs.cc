#include <fmt/format.h>

#include "lan/lan.h"
#include "platform/platform.h"

namespace tallo::lan {

Result<std::vector<std::string>> LocalAddrs(uint16_t port) {
  auto ifaces = platform::Interfaces();
  if (!ifaces) return Fail(Error::Prefix("lan: list interfaces", ifaces.error()));
  std::vector<std::string> out;
  for (const auto& iface : *ifaces) {
    if (!iface.up || iface.loopback || iface.addrs_failed) continue;
    for (const auto& a : iface.addrs) {
      std::array<uint8_t, 4> v4;
      if (!a.has_mask || !a.AsV4(v4)) continue;
      const bool loopback = v4[0] == 127;
      const bool link_local = v4[0] == 169 && v4[1] == 254;
      if (loopback || link_local) continue;
      out.push_back(fmt::format("{}.{}.{}.{}:{}", v4[0], v4[1], v4[2], v4[3], port));
    }
  }
  if (out.empty()) return Fail("lan: no non-loopback IPv4 address found");
  return out;
}

}  // namespace tallo::lan
