// Internal to hookconfig. Reading and writing one hook configuration file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hookconfig/internal/json_value.h"

namespace tallo::hookconfig {

// The whole content of the file at `path`; nullopt when it does not exist, the operating
// system's message ("open PATH: ...") for any other failure.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// The settings object held by a file's content. Pure: depends on nothing but the bytes. Zero
// bytes and a content of only the literal null give an empty object (null holds no settings that
// could be lost); any other value that is not an object, and anything that is not JSON, fail with
// the reader's message (for example "invalid character '/' looking for beginning of value at
// line 1, column 1 (comments are not allowed in JSON)").
Result<JsonValue> ParseSettings(std::string_view content);

// The settings object of the file at `path`: an empty object when the file does not exist;
// otherwise "read %s: <cause>" or "parse %s (is it valid JSON?): <cause>".
Result<JsonValue> loadSettings(const std::string& path);

// Writes `settings` to `path` in the file form (see json_value.h), creating missing directories
// with mode 0755. The file is replaced in one step through a uniquely named temporary file that
// is flushed first and removed on failure; an existing file keeps its permission bits, a new one
// gets 0644 less the file-creation mask, and a symbolic link is followed and kept.
Status saveSettings(const std::string& path, const JsonValue& settings);

}  // namespace tallo::hookconfig
