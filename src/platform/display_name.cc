// The computer's display name, shown on the phone and sent to the relay.
#include <optional>
#include <string>

#include "base/text.h"
#include "platform/platform.h"

namespace tallo::platform {

std::string stripDupSuffix(std::string_view text) {
  // Drops one trailing counter "(<digits>)" and the white space before it; read from the end,
  // so "Mac (1) (2)" keeps "(1)". Plain character tests rather than a regular expression, which
  // would link the locale machinery into the program and slow every hook start.
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::string_view s = text;
  if (s.ends_with(')')) {
    size_t i = s.size() - 1;
    size_t digits = 0;
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') {
      --i;
      ++digits;
    }
    if (digits > 0 && i > 0 && s[i - 1] == '(') {
      --i;
      while (i > 0 && is_space(s[i - 1])) --i;
      s = s.substr(0, i);
    }
  }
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
