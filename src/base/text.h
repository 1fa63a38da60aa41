// Text helpers shared by every module: the printf-style forms the messages need (%q, %v of a
// list, %x of bytes), white-space trimming and Unicode lower-casing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallo {

// %q: a double-quoted literal. `"`, `\` and non-printable characters are backslash-escaped
// (\n, \t, \x1b, \u00ad, ...); printable Unicode is kept as is; invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view s);
// Outside text for a log line: %q's escapes of non-printable characters (\n, \x1b, \u2028, ...)
// and invalid UTF-8 bytes (\xNN), without quotes; everything else, `"` and `\` included, is kept
// byte for byte. No value can break its line, and ordinary values read as they are.
std::string EscapeNonPrintable(std::string_view s);
// %q of one character: a single-quoted literal, e.g. 'g' or '\n'.
std::string QuoteRune(char32_t r);
// %v of a list of texts: "[a b c]"; an empty list is "[]".
std::string JoinList(const std::vector<std::string>& items);
// Joins with a separator.
std::string Join(const std::vector<std::string>& items, std::string_view sep);
// %x of bytes: lowercase hex, two digits per byte.
std::string Hex(std::span<const uint8_t> bytes);
std::string Hex(std::string_view bytes);
// Appends the lowest `digits` hex digits of `value` in lower case, the most significant first:
// AppendHex(out, 0x1b, 2) appends "1b", AppendHex(out, 0xad, 4) appends "00ad".
void AppendHex(std::string& out, uint32_t value, int digits);
// The value of one hex digit (0-9, a-f, A-F), or "invalid hex byte %q" with the character.
Result<uint8_t> HexNibble(char c);
// Hex text to bytes, first digit the high nibble. Fails with "odd-length hex" or the
// HexNibble error of the first bad digit.
Result<std::vector<uint8_t>> DecodeHex(std::string_view text);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Removes trailing characters found in `chars`.
std::string_view TrimRight(std::string_view s, std::string_view chars);
// Unicode simple lower-case mapping of every character (invalid UTF-8 becomes U+FFFD).
std::string ToLowerUnicode(std::string_view s);
// Decodes one UTF-8 sequence at the start of `s`. Returns the character and its length;
// an invalid or truncated sequence yields U+FFFD with length 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
// True when `r` is printable in the sense of Go's unicode.IsPrint (approximated by excluding
// controls, separators other than space, format characters, private use and non-characters).
bool IsPrintRune(char32_t r);
// Returns s cut to at most n bytes.
std::string_view CutBytes(std::string_view s, size_t n);
// A URL as it may be shown in logs and output: the user information of its authority (user name
// and password, up to the last "@") removed, everything else kept, e.g.
// "https://u:p@relay.example/x" -> "https://relay.example/x". Text without "scheme://" is taken
// to start with the authority.
std::string RedactUrl(std::string_view url);
// Any text with the user information of every "scheme://" URL in it masked: what lies between
// "://" and the last "@" before the URL ends (at white space or the end) becomes "***", e.g.
// "---relay=https://u:p@relay.example/x" -> "---relay=https://***@relay.example/x". The
// authority is not cut at "/", so a password holding a "/" is masked too.
std::string MaskUrlUserInfo(std::string_view text);

}  // namespace tallo
