// A made-up list of network interfaces in place of the machine's, for the tests of what is read
// from them (LAN endpoints, the cloud pusher's private addresses): builders of one interface and
// its addresses, and the replacement of the interface source for an object's lifetime.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace tallo::testutil {

// An IPv4 address; `mask`: listed as an interface network address.
platform::InterfaceAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool mask = true);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d).
platform::InterfaceAddr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool mask = true);
platform::Interface Iface(std::string name, std::vector<platform::InterfaceAddr> addrs,
                          bool up = true, bool loopback = false);

// Makes platform::Interfaces() give `list` (which the test may change while it runs, from any
// thread) or a failure, until the object goes; then the system's interfaces are read again.
class FakeInterfaces {
 public:
  explicit FakeInterfaces(std::vector<platform::Interface> list = {});
  ~FakeInterfaces();
  FakeInterfaces(const FakeInterfaces&) = delete;
  FakeInterfaces& operator=(const FakeInterfaces&) = delete;

  void Set(std::vector<platform::Interface> list);
  // Listing the interfaces fails with `cause` from now on.
  void SetFailure(Error cause);

 private:
  std::mutex mu_;
  std::vector<platform::Interface> list_;
  std::optional<Error> failure_;
};

}  // namespace tallo::testutil
