// Interface enumeration through getifaddrs, which macOS and Linux both provide.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/internal/os.h"

namespace tallo::platform {

Result<std::vector<Interface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  // The errno from getifaddrs is reported; no list was allocated in that case.
  if (::getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "getifaddrs", ""));
  std::vector<Interface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists one entry per address; group them by interface in order of appearance.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const Interface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      Interface iface;
      iface.name = a->ifa_name;
      // The flags come from the first entry seen for each name.
      iface.up = (a->ifa_flags & IFF_UP) != 0;
      iface.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(iface));
      // Set again after push_back, which may reallocate and invalidate earlier iterators.
      it = out.end() - 1;
    }
    // An entry without an address still records its interface, so an interface can appear with no
    // addresses.
    if (a->ifa_addr == nullptr) continue;
    InterfaceAddr addr;
    addr.has_mask = a->ifa_netmask != nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // IPv4 fills ip[0..3]; the rest stays zero.
      std::memcpy(addr.ip.data(), &sin->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      addr.v6 = true;
      std::memcpy(addr.ip.data(), &sin6->sin6_addr, 16);
    } else {
      // Other families (for example link-layer entries) are skipped, but their interface was
      // already added above.
      continue;
    }
    it->addrs.push_back(addr);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tallo::platform
