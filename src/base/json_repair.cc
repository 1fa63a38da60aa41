#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace tallo {
namespace {

// The decimal digits of 2^1024 - 2^970, trailing zeros left out: the smallest value that a
// correctly rounding reader (strtod) turns into infinity. Every value from it upwards overflows a
// double, every value below it rounds to at most the largest double.
constexpr std::string_view kOverflowDigits =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775"
    "8720709633028641669288791094655554785194040263065748867150582068190890200070838367627385484581"
    "7711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699"
    "508093042880177904174497792";
// The power of ten of the threshold's first digit.
constexpr int64_t kOverflowExponent = 308;
// What an overflowing number is read as: the largest double of its sign.
constexpr std::string_view kMaxDouble = "1.7976931348623157e308";
constexpr std::string_view kMinDouble = "-1.7976931348623157e308";
constexpr std::string_view kReplacementEscape = "\\ufffd";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The code unit of a "\uXXXX" escape starting at `at`, or -1 when there is none.
int32_t EscapedUnit(std::string_view s, size_t at) {
  if (s.size() - at < 6 || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const auto v = HexNibble(s[i]);
    if (!v) return -1;
    unit = unit * 16 + *v;
  }
  return unit;
}

bool IsHighSurrogate(int32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The significant digits of a number token (integer digits, then fraction digits, without the
// leading zeros) compared with kOverflowDigits: true when they are at least as large.
bool ReachesOverflowDigits(std::string_view int_digits, std::string_view frac_digits) {
  size_t k = 0;
  auto next = [&]() -> int {
    if (!int_digits.empty()) {
      const char c = int_digits.front();
      int_digits.remove_prefix(1);
      return c;
    }
    if (!frac_digits.empty()) {
      const char c = frac_digits.front();
      frac_digits.remove_prefix(1);
      return c;
    }
    return -1;
  };
  for (int c = next(); c != -1; c = next()) {
    if (k == kOverflowDigits.size()) return true;  // threshold digits equal so far, more follow
    if (c != kOverflowDigits[k]) return c > kOverflowDigits[k];
    ++k;
  }
  // The digits ran out: the threshold itself (it overflows) or a shorter prefix of it (smaller).
  return k == kOverflowDigits.size();
}

// Copies the input into a new text only once the first repair is needed.
class Repairer {
 public:
  explicit Repairer(std::string_view in) : in_(in) {}

  std::optional<std::string> Run() {
    bool in_string = false;
    size_t i = 0;
    while (i < in_.size()) {
      const char c = in_[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        i = Utf8(i);
      } else if (in_string) {
        if (c == '"') {
          in_string = false;
          ++i;
        } else if (c == '\\') {
          i = Escape(i);
        } else {
          ++i;
        }
      } else if (c == '"') {
        in_string = true;
        ++i;
      } else if (c == '-' || IsDigit(c)) {
        i = Number(i);
      } else {
        ++i;
      }
    }
    if (!out_) return std::nullopt;
    out_->append(in_.substr(copied_));
    return std::move(out_);
  }

 private:
  // Replaces in_[at, at + len) with `with`.
  void Replace(size_t at, size_t len, std::string_view with) {
    if (!out_) {
      out_.emplace();
      out_->reserve(in_.size() + kMinDouble.size());
    }
    out_->append(in_.substr(copied_, at - copied_));
    out_->append(with);
    copied_ = at + len;
  }

  size_t Utf8(size_t at) {
    const auto [rune, len] = DecodeRune(in_.substr(at));
    if (rune == 0xFFFD && len == 1) Replace(at, 1, kReplacementUtf8);
    return at + len;
  }

  // A backslash inside a string at `at`; returns where scanning goes on.
  size_t Escape(size_t at) {
    const int32_t unit = EscapedUnit(in_, at);
    if (unit < 0) {
      // Any other escape is two bytes; a malformed one is left for the parser to reject.
      if (at + 1 >= in_.size()) return in_.size();
      return static_cast<unsigned char>(in_[at + 1]) >= 0x80 ? at + 1 : at + 2;
    }
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(in_, at + 6))) return at + 12;
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) Replace(at, 6, kReplacementEscape);
    return at + 6;
  }

  // A number token starting at `at` (a '-' or a digit outside strings); returns its end. Only a
  // token of the JSON number grammar is looked at: anything malformed stays for the parser.
  size_t Number(size_t at) {
    const std::string_view s = in_;
    size_t i = at;
    const bool negative = s[i] == '-';
    if (negative) ++i;
    const size_t int_start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    std::string_view int_digits = s.substr(int_start, i - int_start);
    if (int_digits.empty()) return i;
    if (int_digits.size() > 1 && int_digits[0] == '0') return i;  // leading zero: malformed
    std::string_view frac_digits;
    if (i < s.size() && s[i] == '.') {
      const size_t frac_start = ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
      frac_digits = s.substr(frac_start, i - frac_start);
      if (frac_digits.empty()) return i;
    }
    int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      bool exp_negative = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
      const size_t exp_start = i;
      // Saturates far beyond any exponent that matters, so a long run of digits cannot overflow.
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      }
      if (i == exp_start) return i;
      if (exp_negative) exponent = -exponent;
    }
    if (Overflows(int_digits, frac_digits, exponent)) {
      Replace(at, i - at, negative ? kMinDouble : kMaxDouble);
    }
    return i;
  }

  // Whether digits × 10^exponent, read as a decimal number, is too large for a double.
  static bool Overflows(std::string_view int_digits, std::string_view frac_digits,
                        int64_t exponent) {
    // The power of ten of the first significant digit.
    int64_t magnitude = 0;
    const size_t int_first = int_digits.find_first_not_of('0');
    if (int_first != std::string_view::npos) {
      int_digits.remove_prefix(int_first);
      magnitude = static_cast<int64_t>(int_digits.size()) - 1;
    } else {
      const size_t frac_first = frac_digits.find_first_not_of('0');
      if (frac_first == std::string_view::npos) return false;  // zero
      int_digits = {};
      frac_digits.remove_prefix(frac_first);
      magnitude = -static_cast<int64_t>(frac_first) - 1;
    }
    magnitude += exponent;
    if (magnitude != kOverflowExponent) return magnitude > kOverflowExponent;
    return ReachesOverflowDigits(int_digits, frac_digits);
  }

  std::string_view in_;
  std::optional<std::string> out_;
  size_t copied_ = 0;  // in_[0, copied_) is in out_ already
};

}  // namespace

std::optional<std::string> RepairJsonText(std::string_view text) { return Repairer(text).Run(); }

}  // namespace tallo
