// Internal to hookconfig. A generic JSON value for the AI tools' configuration files, which the
// editor rewrites without changing anything it does not own.
//
// What the reader keeps exactly:
// - numbers as their text ("1.0", "-0", "1e400", 123456789012345678901234567890), never rounded
//   through a double;
// - strings as UTF-8; a \u escape of a lone UTF-16 surrogate (which Node's JSON reader, and so
//   Claude Code, accepts) is held as its 3-byte generalised UTF-8 form and written back as the
//   same escape, so no text is lost or replaced;
// - of a name that appears twice in one object, the last value, as the hosts' readers do.
// The reader rejects what is not JSON (comments, trailing commas, a byte-order mark, bytes that
// are not UTF-8, nesting deeper than kMaxDepth) with a message that gives the line and column.
//
// Objects hold their members in the order they are written: the reader sorts them by the bytes
// of their names, and Set keeps that order, while objects the system builds itself (AddMember)
// keep the order of their fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallo::hookconfig {

struct JsonMember;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;                 // a number's text, or a string's content
  std::vector<JsonValue> items;     // array elements
  std::vector<JsonMember> members;  // object members, in writing order

  static JsonValue Object();
  static JsonValue Array();
  static JsonValue String(std::string s);
  static JsonValue Number(std::string text);
  static JsonValue Bool(bool b);

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsObject() const { return kind == Kind::kObject; }
  bool IsArray() const { return kind == Kind::kArray; }
  bool IsString() const { return kind == Kind::kString; }
  bool IsNumber() const { return kind == Kind::kNumber; }
  bool IsBool() const { return kind == Kind::kBool; }

  // The member named `name` of an object, or nullptr (also for a value that is no object).
  const JsonValue* Find(std::string_view name) const;
  JsonValue* Find(std::string_view name);
  // The member named `name` if it is an array, or nullptr.
  const JsonValue* FindArray(std::string_view name) const;
  // Replaces the member's value, or inserts the member at its place in byte order of the names.
  void Set(std::string_view name, JsonValue value);
  // Removes the member if present.
  void Erase(std::string_view name);
  // Appends a member after the others (for objects built in a declared member order).
  JsonValue& AddMember(std::string name, JsonValue value);
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

inline constexpr size_t kMaxDepth = 512;

// Reads one JSON text. Pure: depends on nothing but the bytes.
Result<JsonValue> ParseJsonValue(std::string_view text);

// The value as a configuration file holds it: two spaces of indentation per level, members in
// their held order, "<", ">" and "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, and a final
// line feed.
std::string WriteIndented(const JsonValue& value);

}  // namespace tallo::hookconfig
