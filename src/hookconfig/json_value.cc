#include "hookconfig/internal/json_value.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace tallo::hookconfig {

JsonValue JsonValue::Object() {
  JsonValue v;
  v.kind = Kind::kObject;
  return v;
}

JsonValue JsonValue::Array() {
  JsonValue v;
  v.kind = Kind::kArray;
  return v;
}

JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  return v;
}

JsonValue JsonValue::Number(std::string text) {
  JsonValue v;
  v.kind = Kind::kNumber;
  v.text = std::move(text);
  return v;
}

JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

// A linear scan that returns the first member with this name. Parsed objects hold each name once,
// but AddMember does not check for names already present.
const JsonValue* JsonValue::Find(std::string_view name) const {
  if (!IsObject()) return nullptr;
  for (const JsonMember& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

const JsonValue* JsonValue::FindArray(std::string_view name) const {
  const JsonValue* m = Find(name);
  return m && m->IsArray() ? m : nullptr;
}

JsonValue* JsonValue::Find(std::string_view name) {
  // Both overloads share the const search; the const_cast is sound because this overload is only
  // reached through a non-const object.
  return const_cast<JsonValue*>(std::as_const(*this).Find(name));
}

// An existing member is overwritten where it stands, even in an object built with AddMember. A new
// name goes before the first member whose name is greater, e.g. "c" into {b, d} stops at d and
// gives b, c, d.
void JsonValue::Set(std::string_view name, JsonValue value) {
  if (JsonValue* existing = Find(name)) {
    *existing = std::move(value);
    return;
  }
  auto at = std::find_if(members.begin(), members.end(),
                         [&](const JsonMember& m) { return std::string_view(m.name) > name; });
  members.insert(at, JsonMember{std::string(name), std::move(value)});
}

void JsonValue::Erase(std::string_view name) {
  // Removes every member with this name, not only the first one.
  std::erase_if(members, [&](const JsonMember& m) { return m.name == name; });
}

// The returned reference points into `members`, so any later insert or append on this same object
// can invalidate it.
JsonValue& JsonValue::AddMember(std::string name, JsonValue value) {
  members.push_back(JsonMember{std::move(name), std::move(value)});
  return members.back().value;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A lone surrogate as it is held: the 3-byte form of generalised UTF-8 (ED A0..BF 80..BF), which
// no valid UTF-8 text contains.
bool HeldSurrogateAt(std::string_view s, size_t i) {
  // Bytes ED A0..BF 80..BF are the 3-byte encoding of U+D800..U+DFFF; the bound check makes sure
  // all three bytes are present before any of them is read.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
         (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}

unsigned HeldSurrogateValue(std::string_view s, size_t i) {
  // ED supplies the fixed 0xD in the top nibble, and the low six bits of each continuation byte
  // supply the rest: ED A0 80 gives 0xD000 | (0x20 << 6) | 0 = 0xD800.
  return 0xD000u | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // Exactly one value, optionally surrounded by whitespace; anything that remains after it, as in
  // "{} {}", is an error located at its first byte.
  Result<JsonValue> Document() {
    JsonValue v;
    SkipSpace();
    if (auto st = Value(v, 0); !st) return Fail(st.error());
    SkipSpace();
    if (pos_ < in_.size()) return Fail(Err("after top-level value"));
    return v;
  }

 private:
  // Depth rises only when a container is entered, so the outermost '[' or '{' is level 1 and
  // scalars never count toward the limit.
  Status Value(JsonValue& out, size_t depth) {
    if (pos_ >= in_.size()) return Fail(Eof());
    const char c = in_[pos_];
    switch (c) {
      case '{': return ObjectValue(out, depth + 1);
      case '[': return ArrayValue(out, depth + 1);
      // The kind is set first so the string content can be read straight into out.text.
      case '"': out.kind = JsonValue::Kind::kString; return StringValue(out.text);
      case 't': return Literal("true", out, JsonValue::Bool(true));
      case 'f': return Literal("false", out, JsonValue::Bool(false));
      case 'n': return Literal("null", out, JsonValue());
      default:
        // Only '-' or a digit can start a number, so "+1", ".5" and NaN fall through to the error
        // below.
        if (c == '-' || IsDigit(c)) return NumberValue(out);
        return Fail(Err("looking for beginning of value"));
    }
  }

  Status ObjectValue(JsonValue& out, size_t depth) {
    // The check runs before any member is read, so even a very deep input fails after at most
    // kMaxDepth recursive calls instead of overflowing the stack.
    if (depth > kMaxDepth) return Fail(TooDeep());
    out = JsonValue::Object();
    ++pos_;
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(Eof());
      // After a comma the loop requires a key, so a trailing comma such as {"a":1,} fails here at
      // the '}'.
      if (in_[pos_] != '"') return Fail(Err("looking for beginning of object key string"));
      JsonMember member;
      if (auto st = StringValue(member.name); !st) return st;
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(Eof());
      if (in_[pos_] != ':') return Fail(Err("after object key"));
      ++pos_;
      SkipSpace();
      if (auto st = Value(member.value, depth); !st) return st;
      // Members are kept in the order written, duplicates included; SortMembers settles duplicates
      // once the whole object has been read.
      out.members.push_back(std::move(member));
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(Eof());
      if (in_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (in_[pos_] != ',') return Fail(Err("after object key:value pair"));
      ++pos_;
    }
    SortMembers(out.members);
    return {};
  }

  // Sorts by the bytes of the names and keeps only the last of equal names.
  static void SortMembers(std::vector<JsonMember>& members) {
    // stable_sort keeps equal names in the order written, so the last value written is the last of
    // its run, and the loop drops every member whose successor has the same name. For b, a=2, B,
    // a=5 this gives B, a=5, b; std::string compares its bytes as unsigned, so "é" (C3 A9) sorts
    // after every ASCII name.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
    std::vector<JsonMember> unique;
    unique.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
      unique.push_back(std::move(members[i]));
    }
    members = std::move(unique);
  }

  Status ArrayValue(JsonValue& out, size_t depth) {
    if (depth > kMaxDepth) return Fail(TooDeep());
    out = JsonValue::Array();
    ++pos_;
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      // There is no check for ']' after a comma, so "[1,]" reaches Value and fails with "looking
      // for beginning of value".
      SkipSpace();
      JsonValue item;
      if (auto st = Value(item, depth); !st) return st;
      out.items.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= in_.size()) return Fail(Eof());
      if (in_[pos_] == ']') {
        ++pos_;
        return {};
      }
      if (in_[pos_] != ',') return Fail(Err("after array element"));
      ++pos_;
    }
  }

  Status Literal(std::string_view word, JsonValue& out, JsonValue value) {
    // Compares byte by byte, so "tru]" fails at the ']' (column 5), and input that ends early
    // gives the end-of-input message instead.
    for (char expected : word) {
      if (pos_ >= in_.size()) return Fail(Eof());
      if (in_[pos_] != expected) return Fail(Err("in literal " + std::string(word)));
      ++pos_;
    }
    out = std::move(value);
    return {};
  }

  // Accepts -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? and stores the matched bytes verbatim,
  // never converting them to a number. With "01" the number ends after the 0, and the '1' is then
  // rejected by the caller.
  Status NumberValue(JsonValue& out) {
    const size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (!Digits(/*leading_zero_ends=*/true)) return NumberFault();
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!Digits(false)) return NumberFault();
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!Digits(false)) return NumberFault();
    }
    out = JsonValue::Number(std::string(in_.substr(start, pos_ - start)));
    return {};
  }

  // One or more digits; with `leading_zero_ends`, a first "0" is the whole integer part.
  bool Digits(bool leading_zero_ends) {
    if (pos_ >= in_.size() || !IsDigit(in_[pos_])) return false;
    // A leading zero ends the integer part, which is what makes "01" fail as described above.
    if (leading_zero_ends && in_[pos_] == '0') {
      ++pos_;
      return true;
    }
    while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    return true;
  }

  Status NumberFault() {
    // Tells a truncated number ("[1.") apart from a bad character in it ("[1.e5]" fails at the
    // 'e').
    if (pos_ >= in_.size()) return Fail(Eof());
    return Fail(Err("in numeric literal"));
  }

  // Reads a string literal at pos_ (which holds its opening quote) into `out`.
  Status StringValue(std::string& out) {
    // The caller has already seen the opening quote; clearing `out` matters when the target string
    // is reused.
    ++pos_;
    out.clear();
    for (;;) {
      if (pos_ >= in_.size()) return Fail(Eof());
      const auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"') {
        ++pos_;
        return {};
      }
      if (b == '\\') {
        if (auto st = Escape(out); !st) return st;
        continue;
      }
      // Raw control bytes such as a tab or a line feed must be escaped inside a string.
      if (b < 0x20) return Fail(Err("in string literal"));
      if (b < 0x80) {
        out += static_cast<char>(b);
        ++pos_;
        continue;
      }
      const auto [r, n] = DecodeRune(in_.substr(pos_));
      if (r == 0xFFFD && n == 1) return Fail(Located("invalid UTF-8 in string"));
      // Valid multibyte sequences are copied as they are, not re-encoded.
      out.append(in_.substr(pos_, n));
      pos_ += n;
    }
  }

  Status Escape(std::string& out) {
    ++pos_;  // the backslash
    if (pos_ >= in_.size()) return Fail(Eof());
    if (in_[pos_] != 'u') {
      // A returned '\0' is taken to mean the letter is not a known escape.
      const char c = JsonUnescapeLetter(in_[pos_]);
      if (c == '\0') return Fail(Err("in string escape code"));
      out += c;
      ++pos_;
      return {};
    }
    ++pos_;
    auto unit = Hex4();
    if (!unit) return Fail(unit.error());
    char32_t r = *unit;
    // A high surrogate directly followed by an escaped low one is one character.
    if (r >= 0xD800 && r <= 0xDBFF && in_.substr(pos_).starts_with("\\u")) {
      const size_t save = pos_;
      pos_ += 2;
      auto low = Hex4();
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (*low - 0xDC00);
      } else {
        pos_ = save;  // read the next escape on its own
      }
    }
    AppendRune(out, r);  // a lone surrogate gets its 3-byte held form
    return {};
  }

  Result<char32_t> Hex4() {
    char32_t v = 0;
    // Four hex digits are accumulated most significant first; "12g4" fails at the 'g'.
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= in_.size()) return Fail(Eof());
      const auto h = HexNibble(in_[pos_]);
      if (!h) return Fail(Err("in \\u hexadecimal character escape"));
      v = (v << 4) | static_cast<char32_t>(*h);
      ++pos_;
    }
    return v;
  }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  // "invalid character 'x' <context> at line L, column C" for the character at pos_.
  Error Err(const std::string& context) const {
    std::string what;
    const auto [r, n] = DecodeRune(in_.substr(pos_));
    // A byte that starts no valid UTF-8 sequence has no character to quote, so it is shown in hex
    // instead.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(in_[pos_]) >= 0x80) {
      what =
          fmt::format("invalid byte 0x{:02x} {}", static_cast<unsigned char>(in_[pos_]), context);
    } else {
      what = "invalid character " + QuoteRune(r) + " " + context;
    }
    Error located = Located(what);
    if (in_.substr(pos_).starts_with("//") || in_.substr(pos_).starts_with("/*")) {
      return Error::New(located.Message() + " (comments are not allowed in JSON)");
    }
    return located;
  }

  Error Located(const std::string& what) const {
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < pos_ && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return Error::New(fmt::format("{} at line {}, column {}", what, line, pos_ - line_start + 1));
  }

  // End of input carries no line or column.
  static Error Eof() { return Error::New("unexpected end of JSON input"); }
  Error TooDeep() const { return Located(fmt::format("nesting deeper than {} levels", kMaxDepth)); }

  std::string_view in_;
  size_t pos_ = 0;
};

// A string literal with the escaping of the system's JSON, keeping held lone surrogates as the
// \u escapes they were read from.
void AppendFileString(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;
  auto flush = [&](size_t end) {
    if (end == run) return;
    std::string literal;
    AppendJsonString(literal, s.substr(run, end - run));
    // AppendJsonString wraps its output in quotes; the first and last bytes are dropped so the
    // stretches can be joined inside one pair of quotes.
    out.append(literal, 1, literal.size() - 2);  // without its quotes
  };
  for (size_t i = 0; i < s.size();) {
    if (HeldSurrogateAt(s, i)) {
      flush(i);
      out += "\\u";
      AppendHex(out, HeldSurrogateValue(s, i), 4);
      i += 3;
      run = i;
    } else {
      ++i;
    }
  }
  flush(s.size());
  out += '"';
}

void Indent(std::string& out, size_t depth) { out.append(depth * 2, ' '); }

// The caller has already written the indentation for a value's first line; nested lines are
// indented at depth + 1 and the closing bracket at depth. Empty containers stay on one line as []
// or {}, and numbers are written from their held text unchanged.
void WriteValue(std::string& out, const JsonValue& v, size_t depth) {
  switch (v.kind) {
    case JsonValue::Kind::kNull: out += "null"; return;
    case JsonValue::Kind::kBool: out += v.boolean ? "true" : "false"; return;
    case JsonValue::Kind::kNumber: out += v.text; return;
    case JsonValue::Kind::kString: AppendFileString(out, v.text); return;
    case JsonValue::Kind::kArray:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < v.items.size(); ++i) {
        Indent(out, depth + 1);
        WriteValue(out, v.items[i], depth + 1);
        out += i + 1 < v.items.size() ? ",\n" : "\n";
      }
      Indent(out, depth);
      out += ']';
      return;
    case JsonValue::Kind::kObject:
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (size_t i = 0; i < v.members.size(); ++i) {
        Indent(out, depth + 1);
        AppendFileString(out, v.members[i].name);
        out += ": ";
        WriteValue(out, v.members[i].value, depth + 1);
        out += i + 1 < v.members.size() ? ",\n" : "\n";
      }
      Indent(out, depth);
      out += '}';
      return;
  }
}

}  // namespace

Result<JsonValue> ParseJsonValue(std::string_view text) { return Parser(text).Document(); }

std::string WriteIndented(const JsonValue& value) {
  std::string out;
  WriteValue(out, value, 0);
  // Only the top level ends with a line feed; nested values end wherever their closing bracket
  // does.
  out += '\n';
  return out;
}

}  // namespace tallo::hookconfig
