#include "base/text.h"

#include <locale.h>

#include <algorithm>
#include <cwctype>

namespace tallo {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (quote != '\0' && r == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  if (r < 0x80) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  constexpr std::pair<char32_t, size_t> kBad{0xFFFD, 1};
  if (s.empty()) return kBad;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (s.size() < len) return kBad;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  return {r, len};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen (format)
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r > 0x10FFFF) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters U+xxFFFE, U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // supplementary private use
  if (IsSpaceRune(r)) return false;              // separators other than ASCII space
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E},   {0x2060, 0x206F},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0xE0001, 0xE007F},
  };
  for (const auto& [lo, hi] : kFormat) {
    if (r >= lo && r <= hi) return false;
  }
  return true;
}

namespace {

// Appends `s` escaped as %q escapes it; without a `quote` character, only non-printable
// characters and invalid bytes are escaped and everything else is copied.
void AppendEscaped(std::string& out, std::string_view s, char quote) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == 0xFFFD && n == 1 && !s.starts_with("\xEF\xBF\xBD")) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (quote == '\0' && IsPrintRune(r)) {
      out.append(s.substr(0, n));
    } else {
      AppendEscapedRune(out, r, quote);
    }
    s.remove_prefix(n);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, '"');
  out += '"';
  return out;
}

std::string EscapeNonPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, '\0');
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out = "[";
  out.append(Join(items, " ")).append("]");
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) AppendHex(out, b, 2);
  return out;
}

std::string Hex(std::string_view bytes) {
  return Hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

Result<uint8_t> HexNibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return Fail("invalid hex byte " + QuoteRune(static_cast<unsigned char>(c)));
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("odd-length hex");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    auto hi = HexNibble(text[i]);
    if (!hi) return Fail(hi.error());
    auto lo = HexNibble(text[i + 1]);
    if (!lo) return Fail(lo.error());
    out.push_back(static_cast<uint8_t>(*hi << 4 | *lo));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!IsSpaceRune(r) || (r == 0xFFFD && n == 1)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto [r, n] = DecodeRune(s.substr(start));
    if (start + n != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string ToLowerUnicode(std::string_view s) {
  // The C.UTF-8 locale carries the full Unicode case tables (U+212A KELVIN SIGN -> 'k', ...).
  static const locale_t kUtf8 = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0))
      l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    s.remove_prefix(n);
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    } else if (kUtf8 != static_cast<locale_t>(0)) {
      r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), kUtf8));
    }
    AppendRune(out, r);
  }
  return out;
}

std::string_view CutBytes(std::string_view s, size_t n) {
  return s.size() > n ? s.substr(0, n) : s;
}

std::string RedactUrl(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

std::string MaskUrlUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t sep; (sep = text.find("://", copied)) != std::string_view::npos;) {
    const size_t start = sep + 3;
    const size_t end = std::min(text.find_first_of(" \t\n\r\f\v", start), text.size());
    const size_t at = text.substr(start, end - start).rfind('@');
    out += text.substr(copied, start - copied);
    copied = start;
    if (at != std::string_view::npos) {
      out += "***";
      copied = start + at;
    }
  }
  out += text.substr(copied);
  return out;
}

}  // namespace tallo
