/*
 * Rebuilds the text one rune at a time and swaps each undecodable byte for the encoding of U+FFFD.
 */
#include "agentipc/utf8.h"

#include "base/text.h"

namespace tallo::agentipc {

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [r, n] = DecodeRune(s);
    // A real U+FFFD in the input spans three bytes, so it is copied through unchanged.
    if (r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace tallo::agentipc
