#include "discovery/advertiser.h"

#include <string>
#include <vector>

#include "platform/platform.h"

namespace tallo::discovery {
namespace {

constexpr std::string_view kServiceType = "_tallo._tcp";

// The tool and its full argument vector, or the dns-sd lookup error when no tool is available.
Result<std::vector<std::string>> Command(std::string_view instance, uint16_t port,
                                         std::string_view fingerprint) {
  const std::string port_text = std::to_string(port);
  const std::string txt = "fp=" + std::string(fingerprint);
  auto dns_sd = platform::ResolveTool(platform::Tool::kDnsSd);
  if (dns_sd) {
    return std::vector<std::string>{*dns_sd, "-R", std::string(instance), std::string(kServiceType),
                                    "local", port_text, txt};
  }
  if (platform::Current() == platform::Os::kLinux) {
    if (auto avahi = platform::ResolveTool(platform::Tool::kAvahiPublish)) {
      // "--" keeps an instance name that starts with "-" from being read as an option.
      return std::vector<std::string>{*avahi, "--", std::string(instance), std::string(kServiceType),
                                      port_text, txt};
    }
  }
  return Fail(dns_sd.error());
}

}  // namespace

Result<Advertiser> Advertise(std::string_view instance, uint16_t port, std::string_view fingerprint) {
  auto argv = Command(instance, port, fingerprint);
  if (!argv) return Fail(Error::Prefix("discovery: dns-sd not found", argv.error()));
  auto child = Child::Start(*argv);
  if (!child) return Fail(Error::Prefix("discovery: start dns-sd", child.error()));
  return Advertiser(std::move(*child));
}

}  // namespace tallo::discovery
