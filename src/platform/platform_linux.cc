// Linux: the pretty host name of systemd's /etc/machine-info, DNS-SD registration through
// `dns-sd` when installed or else Avahi's `avahi-publish-service`, and the desktop's Secret
// Service through `secret-tool`.

#include "base/fs.h"
#include "base/text.h"
#include "platform/internal/os.h"

namespace tallo::platform::linuxos {

std::optional<std::string> PrettyHostName(std::string_view machine_info) {
  constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
  while (!machine_info.empty()) {
    const size_t nl = machine_info.find('\n');
    std::string_view line = TrimSpace(machine_info.substr(0, nl));
    machine_info = nl == std::string_view::npos ? std::string_view() : machine_info.substr(nl + 1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
        line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    if (line.empty()) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::string> ComputerName() {
  const std::optional<std::string> text = ReadSmallFile("/etc/machine-info");
  if (!text) return std::nullopt;
  return PrettyHostName(*text);
}

Result<std::vector<std::string>> AdvertiseCommand(std::string_view instance,
                                                  std::string_view service_type, uint16_t port,
                                                  std::string_view txt) {
  const std::string port_text = std::to_string(port);
  auto dns_sd = ResolveTool(Tool::kDnsSd);
  if (dns_sd) {
    return std::vector<std::string>{
        *dns_sd, "-R",      std::string(instance), std::string(service_type),
        "local", port_text, std::string(txt)};
  }
  if (auto avahi = ResolveTool(Tool::kAvahiPublish)) {
    // "--" keeps an instance name that starts with "-" from being read as an option.
    return std::vector<std::string>{
        *avahi,          "--", std::string(instance), std::string(service_type), port_text,
        std::string(txt)};
  }
  return Fail(dns_sd.error());
}

SecretStoreKind NativeSecretStore() { return SecretStoreKind::kSecretService; }

}  // namespace tallo::platform::linuxos
