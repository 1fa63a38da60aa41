/*
 * Writes compact JSON text and reads typed fields back out of parsed values. AppendJsonString
 * escapes each string through byte tables built at compile time, and it decodes UTF-8 for bytes of
 * 0x80 and up. JsonWriter appends tokens to one string and places commas with a single need_comma_
 * flag, so callers must make Begin, Key, value and End calls in valid JSON order themselves.
 * ParseJson repairs the text before the library parses it, and the Read* helpers share Find, which
 * treats a null member like an absent one.
 */
#include "base/json.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace tallo {
namespace {

// JSON's one-letter escapes: a character and the letter that follows the backslash.
constexpr std::pair<char, char> kShortEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};

// kShortEscapes indexed by byte, one way and the other.
constexpr std::array<char, 256> kEscapeLetters = [] {
  // A zero entry means the byte has no one-letter escape, which AppendJsonString tests for.
  std::array<char, 256> letters{};
  for (const auto& [c, letter] : kShortEscapes) letters[static_cast<unsigned char>(c)] = letter;
  return letters;
}();
constexpr std::array<char, 256> kUnescaped = [] {
  std::array<char, 256> chars{};
  for (const auto& [c, letter] : kShortEscapes) chars[static_cast<unsigned char>(letter)] = c;
  // '/' is only decoded: kEscapeLetters has no entry for it, so AppendJsonString writes it bare
  // while JsonUnescapeLetter still accepts \/.
  chars['/'] = '/';
  return chars;
}();

}  // namespace

char JsonUnescapeLetter(char letter) { return kUnescaped[static_cast<unsigned char>(letter)]; }

void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping) {
  const bool safe = escaping == JsonEscaping::kSafe;
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    // In kMinimal mode every byte takes this branch, including the bytes of multi-byte UTF-8;
    // bytes of 0x80 and up have no letter and are not below 0x20, so they are copied unchanged.
    if (b < 0x80 || !safe) {
      if (const char letter = kEscapeLetters[b]) {
        out += '\\';
        out += letter;
      } else if (b < 0x20 || (safe && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u";
        AppendHex(out, b, 4);
      } else {
        out += static_cast<char>(b);
      }
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = DecodeRune(s);
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out += '"';
}

// Every value and every opening bracket calls this first; '{', '[' and Key clear the flag
// afterwards, so a first element or a value after a colon gets no comma.
void JsonWriter::Separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_ += ':';
  need_comma_ = false;  // the value follows without a comma
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  Separate();
  AppendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

std::optional<nlohmann::json> ParseJson(std::string_view text) {
  // The JSON library would reject the whole text for one damaged value.
  const std::optional<std::string> repaired = RepairJsonText(text);
  if (repaired) text = *repaired;
  // With exceptions off, invalid input yields a discarded value instead of throwing, and that
  // becomes nullopt.
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

namespace {

// Returning null for a JSON null lets every Read* helper leave its output untouched, both for a
// missing key and for a null one.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

bool ReadString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const auto* v = Find(obj, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool ReadBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const auto* v = Find(obj, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool ReadInt64(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const auto* v = Find(obj, key);
  if (!v) return true;
  // The library stores non-negative integers as unsigned, so they are range-checked here; 2^63 is
  // rejected rather than wrapped.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;  // floats and other types are rejected
  out = v->get<int64_t>();
  return true;
}

bool ReadUint64(const nlohmann::json& obj, std::string_view key, uint64_t& out) {
  const auto* v = Find(obj, key);
  if (!v) return true;
  if (!v->is_number_unsigned()) return false;  // negative numbers, floats and other types
  out = v->get<uint64_t>();
  return true;
}

}  // namespace tallo
