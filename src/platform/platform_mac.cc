// macOS: the computer name from `scutil`, Bonjour registration through `dns-sd`, and the login
// keychain through `security`.
#include <chrono>

#include "base/process.h"
#include "platform/internal/os.h"

namespace tallo::platform::macos {

// Standard error is not captured and the call gets two seconds. A failed run, or one whose Ok() is
// false, gives nullopt; otherwise the captured output is moved out as it stands, without trimming.
std::optional<std::string> ComputerName() {
  RunOptions scutil;
  scutil.argv = {ToolPath(Tool::kScutil), "--get", "ComputerName"};
  scutil.capture_err = false;
  scutil.timeout = std::chrono::seconds(2);
  if (auto run = Run(scutil); run && run->Ok()) return std::move(run->out);
  return std::nullopt;
}

// There is no Avahi fallback here: without `dns-sd` the resolve error is returned. Otherwise the
// argv registers the instance and type in the "local" domain on the port, with the TXT text as the
// last word.
Result<std::vector<std::string>> AdvertiseCommand(std::string_view instance,
                                                  std::string_view service_type, uint16_t port,
                                                  std::string_view txt) {
  auto dns_sd = ResolveTool(Tool::kDnsSd);
  if (!dns_sd) return Fail(dns_sd.error());
  return std::vector<std::string>{*dns_sd,
                                  "-R",
                                  std::string(instance),
                                  std::string(service_type),
                                  "local",
                                  std::to_string(port),
                                  std::string(txt)};
}

SecretStoreKind NativeSecretStore() { return SecretStoreKind::kKeychain; }

}  // namespace tallo::platform::macos
