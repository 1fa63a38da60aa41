#include "discovery/discovery.h"

#include <string>
#include <vector>

#include "platform/platform.h"

namespace tallo::discovery {
namespace {

constexpr std::string_view kServiceType = "_tallo._tcp";

}  // namespace

Result<Advertiser> Advertise(std::string_view instance, uint16_t port, std::string_view fingerprint) {
  auto argv = platform::AdvertiseCommand(instance, kServiceType, port, "fp=" + std::string(fingerprint));
  if (!argv) return Fail(Error::Prefix("discovery: dns-sd not found", argv.error()));
  auto child = Child::Start(*argv);
  if (!child) return Fail(Error::Prefix("discovery: start dns-sd", child.error()));
  return Advertiser(std::move(*child));
}

}  // namespace tallo::discovery
