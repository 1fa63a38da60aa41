/*
 * Builds this machine's IPv4 endpoints as "a.b.c.d:port" text. InterfaceEndpoints walks
 * platform::Interfaces(), skipping interfaces that are down, loopback or unlistable, and keeps
 * each address the caller's filter accepts. LocalAddrs supplies a filter for masked, non-loopback,
 * non-link-local addresses, and turns a listing failure or an empty result into errors.
 */
#include <fmt/format.h>

#include "lan/lan.h"
#include "platform/platform.h"

namespace tallo::lan {

Result<std::vector<std::string>> InterfaceEndpoints(int port, V4Filter keep) {
  auto ifaces = platform::Interfaces();
  if (!ifaces) return Fail(ifaces.error());
  std::vector<std::string> out;
  for (const auto& iface : *ifaces) {
    if (!iface.up || iface.loopback || iface.addrs_failed) continue;
    for (const auto& a : iface.addrs) {
      std::array<uint8_t, 4> v4{};
      if (!a.AsV4(v4) || !keep(v4, a.has_mask)) continue;
      out.push_back(fmt::format("{}.{}.{}.{}:{}", v4[0], v4[1], v4[2], v4[3], port));
    }
  }
  return out;
}

Result<std::vector<std::string>> LocalAddrs(uint16_t port) {
  auto out = InterfaceEndpoints(port, [](const std::array<uint8_t, 4>& ip, bool has_mask) {
    const bool loopback = ip[0] == 127;
    const bool link_local = ip[0] == 169 && ip[1] == 254;
    return has_mask && !loopback && !link_local;
  });
  if (!out) return Fail(Error::Prefix("lan: list interfaces", out.error()));
  if (out->empty()) return Fail("lan: no non-loopback IPv4 address found");
  return out;
}

}  // namespace tallo::lan
