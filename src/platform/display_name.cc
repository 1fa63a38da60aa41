// The computer's display name, shown on the phone and sent to the relay.
#include <optional>
#include <regex>
#include <string>

#include "base/text.h"
#include "platform/platform.h"

namespace tallo::platform {

std::string stripDupSuffix(std::string_view text) {
  // Compiled on first use rather than at start, so the hook command never pays for it.
  static const std::regex kDupCounter(R"(\s*\(\d+\)$)");
  std::string s(text);
  // The pattern is anchored at the end, so the leftmost match is the last counter only.
  std::smatch m;
  if (std::regex_search(s, m, kDupCounter)) s.erase(static_cast<size_t>(m.position(0)));
  return std::string(TrimSpace(s));
}

std::string ChooseDisplayName(const std::optional<std::string>& computer_name,
                              const std::optional<std::string>& host_name) {
  if (computer_name) {
    const std::string_view name = TrimSpace(*computer_name);
    if (!name.empty()) return stripDupSuffix(name);
  }
  if (host_name) {
    std::string_view h = TrimSpace(*host_name);
    if (h.size() >= 6 && h.ends_with(".local")) h.remove_suffix(6);
    if (!h.empty()) return std::string(h);
  }
  return "desktop";
}

std::string desktopDisplayName() {
  std::optional<std::string> host_name;
  if (auto host = HostName()) host_name = std::move(*host);
  return ChooseDisplayName(ComputerName(), host_name);
}

}  // namespace tallo::platform
