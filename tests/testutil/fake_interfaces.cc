/*
 * Builds made-up interface records and swaps the platform's interface lister for a lambda that
 * hands back a guarded list or a set failure. The lambda captures this, so the object must outlive
 * every listing call; the destructor passes nullptr to the lister setter. Set, SetFailure and the
 * lambda share one mutex, so a test may change either while another thread lists.
 */
#include "testutil/fake_interfaces.h"

#include <utility>

namespace tallo::testutil {

platform::InterfaceAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool mask) {
  platform::InterfaceAddr addr;
  addr.ip[0] = a, addr.ip[1] = b, addr.ip[2] = c, addr.ip[3] = d;
  addr.has_mask = mask;
  return addr;
}

platform::InterfaceAddr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool mask) {
  platform::InterfaceAddr addr;
  addr.v6 = true;
  addr.ip[10] = addr.ip[11] = 0xff;
  addr.ip[12] = a, addr.ip[13] = b, addr.ip[14] = c, addr.ip[15] = d;
  addr.has_mask = mask;
  return addr;
}

platform::Interface Iface(std::string name, std::vector<platform::InterfaceAddr> addrs, bool up,
                          bool loopback) {
  platform::Interface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.addrs = std::move(addrs);
  return i;
}

FakeInterfaces::FakeInterfaces(std::vector<platform::Interface> list) : list_(std::move(list)) {
  platform::SetInterfaceLister([this]() -> Result<std::vector<platform::Interface>> {
    std::lock_guard lock(mu_);
    // The failure is checked first and never reset here, so once set it wins even after a later
    // Set.
    if (failure_) return Fail(*failure_);
    return list_;
  });
}

FakeInterfaces::~FakeInterfaces() { platform::SetInterfaceLister(nullptr); }

void FakeInterfaces::Set(std::vector<platform::Interface> list) {
  std::lock_guard lock(mu_);
  list_ = std::move(list);
}

void FakeInterfaces::SetFailure(Error cause) {
  std::lock_guard lock(mu_);
  failure_ = std::move(cause);
}

}  // namespace tallo::testutil
