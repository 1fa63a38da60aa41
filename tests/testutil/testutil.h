// What tests share: a private temporary directory, environment settings restored afterwards,
// small file helpers, bounded waiting for conditions outside the test, child processes for
// end-to-end tests, and the repository's test data (golden vectors and the AI tools' recorded
// hook inputs under testdata/).
//
// Not thread-safe: each object belongs to the test that made it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/process.h"

namespace tallo::testutil {

using namespace std::chrono_literals;

// A fresh directory under /tmp (short, so Unix socket paths inside it fit), removed with
// everything in it when the object goes. A failure to create it fails the current test.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tallo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Str() const { return path_; }
  // A path inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets environment variables for its lifetime and restores the earlier values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  // Sets (or, with nullopt, removes) a variable for the lifetime of this object.
  void Set(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sends what this process writes to its standard error (descriptor 2, so also other threads'
// log lines) into a file for the object's lifetime, for tests of what the service logs. A
// failure to redirect fails the current test.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  // Everything written so far.
  std::string Text() const;
  // The lines written so far that contain `part`.
  std::vector<std::string> LinesWith(std::string_view part) const;

 private:
  TempDir dir_{"tallo-stderr"};
  int saved_ = -1;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes `text` to `path` and gives it `mode`; an error fails the current test.
void WriteFile(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);
// Writes an executable shell script (a fake outside tool) with mode 0755.
void WriteScript(const std::filesystem::path& path, std::string_view body);
// The permission bits of a file (mode & 07777); a file that cannot be read fails the test.
mode_t ModeOf(const std::filesystem::path& path);
// The argument lists a fake outside tool logged, one JSON array per line and call.
std::vector<std::vector<std::string>> ToolCalls(const std::filesystem::path& log);

// Polls `done` every few milliseconds until it holds or `limit` passes; true when it held. For
// conditions outside the test's reach (a file appearing, a process ending), never as a delay.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// Environment entries of the test process worth passing on to every child whatever else it
// gets: the sanitizer settings and the library path.
std::vector<std::string> InheritedEnv();

// A child process for end-to-end tests: started with exactly `argv` and `env` (no shell,
// nothing else inherited), standard input from a file, standard output and error on pipes. A
// failure to start fails the current test and leaves an object that reports the child ended.
Child StartChild(std::vector<std::string> argv, std::vector<std::string> env,
                 const std::string& stdin_path = "/dev/null");

// Runs a program to its end for a test. One that cannot be started, or is still running when
// `options.timeout` passes (60 s when unset; it is then killed), fails the test; the result then
// has exit status -1.
RunResult RunToEnd(RunOptions options);

// Where the build puts the programs (tallo-agent, tallo-phone, tallo-relay, ...).
std::filesystem::path BinDir();
// The agent program of this build.
std::string AgentPath();
// The fake outside tools of the repository (tests/fakes/).
std::filesystem::path FakesDir();
// The repository's test data directory (testdata/).
std::filesystem::path TestDataDir();
// The golden vectors shared with an independent implementation.
const nlohmann::json& Vectors();
// The named entry of a vector list, e.g. Vector("secrets", "counting"); a missing one fails the
// current test and gives null.
nlohmann::json Vector(std::string_view list, std::string_view name);
// A recorded hook input of the AI tools, by file name (testdata/fixtures/hook-stdin/NAME).
std::filesystem::path HookFixture(std::string_view name);
// The bytes of a vector's hex text; throws when the text is not hex.
std::vector<uint8_t> Unhex(const std::string& hex);
// The N bytes of a vector's hex text; a text of another length fails the current test (the
// bytes it has are kept, the rest are zero).
void CopyUnhexed(const std::string& hex, uint8_t* out, size_t n);
template <size_t N>
std::array<uint8_t, N> UnhexArray(const std::string& hex) {
  std::array<uint8_t, N> out{};
  CopyUnhexed(hex, out.data(), N);
  return out;
}
// The text of a vector row's string field `key`.
std::string StringAt(const nlohmann::json& row, const char* key);

}  // namespace tallo::testutil
