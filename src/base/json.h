// JSON for the system's own records.
//
// Writing: JsonWriter produces compact JSON with keys in the order they are written. Inside
// strings "<", ">" and "&" become \u003c \u003e \u0026, U+2028/U+2029 become \u2028/\u2029,
// control characters are escaped and invalid UTF-8 becomes \ufffd; integers are exact.
//
// Reading: records are parsed with nlohmann::json and decoded leniently with the Read* helpers:
// an unknown key is ignored, a missing key (or null) leaves the field as it was, and a present
// key of the wrong type makes the helper return false so the caller rejects the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallo {

// What a JSON string literal escapes besides `"`, `\` and control characters (\b \f \n \r \t,
// the others as \u00xx).
enum class JsonEscaping {
  // The system's own JSON, as described above: "<", ">", "&", U+2028 and U+2029 escaped too, and
  // invalid UTF-8 replaced by \ufffd.
  kSafe,
  // Nothing more: every other byte is copied as it is, the way Rust's serde_json writes compact
  // JSON (Codex hashes its hook entries in that form).
  kMinimal,
};

// Appends `s` as a JSON string literal escaped as `escaping` says.
void AppendJsonString(std::string& out, std::string_view s,
                      JsonEscaping escaping = JsonEscaping::kSafe);

// The character that a backslash and `letter` stand for in a JSON string: one of JSON's
// one-letter escapes (\" \\ \b \f \n \r \t, the ones AppendJsonString writes, from the same
// table) or \/; '\0' when that is no such escape.
char JsonUnescapeLetter(char letter);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // Writes a member name; the next value call writes its value.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Convenience: Key(k) followed by the value.
  JsonWriter& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& FieldInt(std::string_view k, int64_t v) { return Key(k).Int(v); }
  JsonWriter& FieldUint(std::string_view k, uint64_t v) { return Key(k).Uint(v); }
  JsonWriter& FieldBool(std::string_view k, bool v) { return Key(k).Bool(v); }

  // Makes room for `n` bytes of text, so that writing up to that much never moves it (a text
  // that will hold a secret must be made in one buffer).
  void Reserve(size_t n) { out_.reserve(n); }
  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  bool need_comma_ = false;
};

// Parses one JSON text written by someone else; nullopt when it is not valid JSON. The hosts
// that write it can cut text in the middle of a character, so the text is first repaired with
// RepairJsonText: such damage costs only the damaged value, never the whole record.
std::optional<nlohmann::json> ParseJson(std::string_view text);

// The text ParseJson hands to the JSON library, or nullopt when that is `text` unchanged (the
// common case, which costs no copy). One linear pass makes three repairs, as lenient as the
// hosts' own readers: a byte that is not part of valid UTF-8 becomes U+FFFD; inside a string, a
// \u escape of a lone UTF-16 surrogate (a high one not followed by an escaped low one, or a low
// one on its own) becomes \ufffd; outside strings, a number too large for a double becomes the
// largest double of its sign. Every other byte is kept, so text that is not JSON for any other
// reason stays so.
std::optional<std::string> RepairJsonText(std::string_view text);

// Lenient field readers for an object value. Each returns false only when the key is present,
// not null, and of the wrong type (or out of range for the integer type).
bool ReadString(const nlohmann::json& obj, std::string_view key, std::string& out);
bool ReadBool(const nlohmann::json& obj, std::string_view key, bool& out);
bool ReadInt64(const nlohmann::json& obj, std::string_view key, int64_t& out);
bool ReadUint64(const nlohmann::json& obj, std::string_view key, uint64_t& out);

}  // namespace tallo
