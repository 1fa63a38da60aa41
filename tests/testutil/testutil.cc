/*
 * Shared test helpers: self-undoing scopes (temporary directory, environment variables, standard
 * error sent to a file), file input and output, polling, child processes, and lookups of
 * build-time paths, vectors and hook fixtures. Most helpers record problems with ADD_FAILURE or
 * EXPECT and return an empty or partial value, so the test goes on. The vectors file is parsed
 * once per process.
 */
#include "testutil/testutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace tallo::testutil {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path; on failure path_
  // stays empty and the destructor removes nothing.
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary directory " << tmpl;
    return;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, old] : saved_) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::Set(const std::string& name, std::optional<std::string> value) {
  // Only the first Set of a name records its earlier value, so after Set("X","a") and Set("X","b")
  // the destructor restores X as it was before both, or unsets it.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

CapturedStderr::CapturedStderr() {
  // Flushing first sends text buffered earlier to the old standard error, not into the capture
  // file.
  std::fflush(stderr);
  const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The real standard error is kept at descriptor 3 or above, close-on-exec, for the destructor to
  // put back.
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0 || saved_ < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
    ADD_FAILURE() << "cannot redirect standard error";
  }
  if (fd >= 0) ::close(fd);
}

CapturedStderr::~CapturedStderr() {
  std::fflush(stderr);
  if (saved_ < 0) return;
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

std::string CapturedStderr::Text() const { return ReadFile(dir_ / "stderr"); }

std::vector<std::string> CapturedStderr::LinesWith(std::string_view part) const {
  std::vector<std::string> found;
  std::istringstream lines(Text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  return st.st_mode & 07777;
}

std::vector<std::vector<std::string>> ToolCalls(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    // Each line must be one JSON array of strings; a malformed line makes parse throw.
    calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return calls;
}

void WriteFile(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path;
  }
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void WriteScript(const std::filesystem::path& path, std::string_view body) {
  WriteFile(path, body, 0755);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // done is checked before the deadline, so even a zero limit calls it once.
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<std::string> InheritedEnv() {
  std::vector<std::string> env;
  for (const char* name :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "LD_LIBRARY_PATH"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

Child StartChild(std::vector<std::string> argv, std::vector<std::string> env,
                 const std::string& stdin_path) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.stdin_path = stdin_path;
  options.pipe_out = options.pipe_err = true;
  auto child = Child::Start(options);
  if (!child) {
    ADD_FAILURE() << "cannot start " << options.argv.at(0) << ": " << child.error().Message();
    return Child();
  }
  return std::move(*child);
}

RunResult RunToEnd(RunOptions options) {
  // A zero timeout stands for 60 s.
  if (options.timeout == std::chrono::milliseconds::zero()) options.timeout = 60s;
  auto run = Run(options);
  if (!run) {
    ADD_FAILURE() << run.error().Message();
    return {};
  }
  // A killed child's exit status is already -1.
  if (run->timed_out) {
    ADD_FAILURE() << Join(options.argv, " ") << " did not finish within " << options.timeout.count()
                  << " ms";
  }
  return std::move(*run);
}

std::filesystem::path BinDir() { return TALLO_BIN_DIR; }
std::string AgentPath() { return (BinDir() / "tallo-agent").string(); }
std::filesystem::path FakesDir() { return TALLO_FAKES_DIR; }
std::filesystem::path TestDataDir() { return TALLO_TESTDATA_DIR; }

const nlohmann::json& Vectors() {
  static const nlohmann::json kVectors =
      nlohmann::json::parse(ReadFile(TestDataDir() / "vectors" / "vectors.json"));
  return kVectors;
}

nlohmann::json Vector(std::string_view list, std::string_view name) {
  // The first entry with a matching name wins; when none matches, a failure is recorded and null
  // JSON is returned.
  for (const auto& entry : Vectors().at(std::string(list))) {
    if (entry.at("name").get<std::string>() == name) return entry;
  }
  ADD_FAILURE() << "no vector " << list << "/" << name;
  return nullptr;
}

std::filesystem::path HookFixture(std::string_view name) {
  return TestDataDir() / "fixtures" / "hook-stdin" / name;
}

std::vector<uint8_t> Unhex(const std::string& hex) { return DecodeHex(hex).value(); }

void CopyUnhexed(const std::string& hex, uint8_t* out, size_t n) {
  const std::vector<uint8_t> bytes = Unhex(hex);
  EXPECT_EQ(bytes.size(), n) << hex;
  // Copying at most n bytes means a wrong-length hex records a failure but never writes past out.
  std::copy_n(bytes.begin(), std::min(n, bytes.size()), out);
}

std::string StringAt(const nlohmann::json& row, const char* key) {
  return row.at(key).get<std::string>();
}

}  // namespace tallo::testutil
