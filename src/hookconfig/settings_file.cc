/*
 * Loads and saves one settings file as a JSON object. loadSettings reads the bytes with
 * ReadFileIfExists and passes them to ParseSettings, adding the path to either failure;
 * saveSettings creates the parent directories and replaces the file with the output of
 * WriteIndented.
 */
#include "hookconfig/internal/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"

namespace tallo::hookconfig {
namespace {

// Indexed by the integer value of JsonValue::Kind, so its entries must follow the order in which
// the enum is declared.
constexpr std::string_view kKindNames[] = {"null",     "a boolean", "a number",
                                           "a string", "an array",  "an object"};

}  // namespace

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only a missing file counts as absent; any other open failure, such as a permission error, is
    // returned as an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::FromErrno(errno, "open", path));
  }
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "read", path));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

Result<JsonValue> ParseSettings(std::string_view content) {
  if (content.empty()) return JsonValue::Object();
  auto value = ParseJsonValue(content);
  if (!value) return Fail(value.error());
  // A file holding only null yields an empty object, so saving the settings afterwards loses
  // nothing.
  if (value->IsNull()) return JsonValue::Object();
  if (!value->IsObject()) {
    return Fail(Error::New(fmt::format("the file holds {}, not an object",
                                       kKindNames[static_cast<int>(value->kind)])));
  }
  return value;
}

Result<JsonValue> loadSettings(const std::string& path) {
  auto content = ReadFileIfExists(path);
  if (!content)
    return Fail(
        Error::Wrap(fmt::format("read {}: {}", path, content.error().Message()), content.error()));
  // A missing file loads as an empty object, so a later save creates it.
  if (!*content) return JsonValue::Object();
  auto settings = ParseSettings(**content);
  if (!settings) {
    return Fail(Error::Wrap(
        fmt::format("parse {} (is it valid JSON?): {}", path, settings.error().Message()),
        settings.error()));
  }
  return settings;
}

Status saveSettings(const std::string& path, const JsonValue& settings) {
  if (auto made = MakeDirs(DirName(path), 0755); !made) return made;
  ReplaceOptions options;
  options.mode = 0644;
  // The mode is used for a new file; with keep_existing_mode an existing file keeps its own
  // permission bits.
  options.keep_existing_mode = true;
  options.follow_symlink = true;
  return ReplaceFile(path, WriteIndented(settings), options);
}

}  // namespace tallo::hookconfig
