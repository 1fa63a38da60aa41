// The two operating systems' implementations of what platform.h dispatches at run time. Both
// are compiled on every system; platform.cc picks one by Current().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace tallo::platform {

Result<std::vector<Interface>> SystemInterfaces();  // interfaces.cc, both systems

namespace macos {
std::optional<std::string> ComputerName();
Result<std::vector<std::string>> AdvertiseCommand(std::string_view instance,
                                                  std::string_view service_type, uint16_t port,
                                                  std::string_view txt);
SecretStoreKind NativeSecretStore();
}  // namespace macos

namespace linuxos {
std::optional<std::string> ComputerName();
Result<std::vector<std::string>> AdvertiseCommand(std::string_view instance,
                                                  std::string_view service_type, uint16_t port,
                                                  std::string_view txt);
SecretStoreKind NativeSecretStore();
// The PRETTY_HOSTNAME entry of an /etc/machine-info text, unquoted; nullopt when absent or empty.
std::optional<std::string> PrettyHostName(std::string_view machine_info);
}  // namespace linuxos

}  // namespace tallo::platform
