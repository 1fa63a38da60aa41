// This machine's LAN endpoints, as the pairing QR code lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tallo::lan {

// "a.b.c.d:port" for every IPv4 network address (an IPv4-mapped IPv6 address counts as IPv4) of
// every interface that is up and not a loopback interface, in the system's order, duplicates
// kept. Loopback (127/8) and link-local (169.254/16) addresses are left out; private, public
// and carrier-grade addresses are kept. An interface whose addresses cannot be listed is
// skipped. Fails with "lan: list interfaces: %w" when the interfaces cannot be listed, and with
// "lan: no non-loopback IPv4 address found" when nothing is left. Reads the interfaces through
// platform::Interfaces(); thread-safe.
Result<std::vector<std::string>> LocalAddrs(uint16_t port);

}  // namespace tallo::lan
