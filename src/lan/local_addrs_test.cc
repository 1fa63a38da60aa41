/*
 * Tests LocalAddrs against interface tables handed to FakeInterfaces: which interfaces and
 * addresses survive and in what order, that an empty result is an error, and how a listing failure
 * is wrapped.
 */
#include <gtest/gtest.h>

#include "lan/lan.h"
#include "platform/platform.h"
#include "testutil/fake_interfaces.h"

namespace tallo::lan {
namespace {

using platform::Interface;
using platform::InterfaceAddr;
using testutil::FakeInterfaces;
using testutil::Iface;
using testutil::Mapped;
using testutil::V4;

// fe80::1 with a mask: an IPv6 address that is neither IPv4 nor IPv4-mapped, so it must never
// appear in the output.
InterfaceAddr V6LinkLocal() {
  InterfaceAddr addr;
  addr.v6 = true;
  addr.ip[0] = 0xfe, addr.ip[1] = 0x80, addr.ip[15] = 1;
  addr.has_mask = true;
  return addr;
}

TEST(LocalAddrsTest, KeepsUsableIPv4AddressesInOrder) {
  Interface failed = Iface("en5", {V4(10, 9, 9, 9)});
  failed.addrs_failed = true;
  FakeInterfaces fake({
      Iface("lo0", {V4(127, 0, 0, 1), V4(10, 1, 1, 1)}, true, /*loopback=*/true),
      Iface("en0", {V6LinkLocal(), V4(192, 168, 1, 20), V4(169, 254, 3, 4), V4(127, 1, 2, 3)}),
      Iface("en1", {V4(10, 0, 0, 7)}, /*up=*/false),
      failed,
      Iface("utun3", {V4(100, 64, 0, 9), Mapped(172, 16, 0, 5), Mapped(127, 0, 0, 1),
                      Mapped(169, 254, 1, 1)}),
      Iface("en2", {V4(8, 8, 4, 4), V4(192, 168, 1, 20), V4(192, 168, 7, 7, /*mask=*/false)}),
  });
  auto got = LocalAddrs(47600);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got,
            (std::vector<std::string>{"192.168.1.20:47600", "100.64.0.9:47600", "172.16.0.5:47600",
                                      "8.8.4.4:47600", "192.168.1.20:47600"}));
  // The port changes only the ":port" suffix.
  auto other_port = LocalAddrs(9);
  ASSERT_TRUE(other_port);
  EXPECT_EQ(other_port->front(), "192.168.1.20:9");
}

TEST(LocalAddrsTest, NothingUsableIsAnError) {
  FakeInterfaces fake;
  // Each table leaves nothing: empty, loopback only, only link-local, IPv6 and 127/8 addresses, or
  // an interface that is down.
  const std::vector<std::vector<Interface>> tables = {
      {},
      {Iface("lo0", {V4(127, 0, 0, 1)}, true, true)},
      {Iface("en0", {V4(169, 254, 10, 1), V6LinkLocal(), V4(127, 0, 0, 2)})},
      {Iface("en0", {V4(192, 168, 1, 2)}, /*up=*/false)},
  };
  for (size_t i = 0; i < tables.size(); ++i) {
    fake.Set(tables[i]);
    auto got = LocalAddrs(47600);
    ASSERT_FALSE(got) << "table " << i;
    EXPECT_EQ(got.error().Message(), "lan: no non-loopback IPv4 address found") << "table " << i;
  }
}

TEST(LocalAddrsTest, ListingFailureIsWrapped) {
  const Error cause = Error::New("getifaddrs: operation not permitted");
  FakeInterfaces fake;
  fake.SetFailure(cause);
  auto got = LocalAddrs(47600);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "lan: list interfaces: getifaddrs: operation not permitted");
  // The prefix keeps the cause reachable through Error::Is.
  EXPECT_TRUE(got.error().Is(cause));
}

}  // namespace
}  // namespace tallo::lan
