// Helpers for end-to-end tests that run the real programs: a child process with its output on
// pipes read line by line under deadlines, a private temporary directory, small file helpers,
// bounded waiting for conditions outside the test, and the shared golden vectors.
//
// Not thread-safe: each object belongs to the test that made it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tallo::e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `text` to `path` and gives it `mode`; an error fails the current test.
inline void WriteFile(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path;
  }
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "tallo-e2e") {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls `done` every few milliseconds until it holds or `limit` passes; true when it held. For
// conditions outside the test's reach (a file appearing, a process ending), never as a delay.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Environment entries of the test process worth passing on to every child whatever else it
// gets: the sanitizer settings and the library path.
inline std::vector<std::string> InheritedEnv() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_LIBRARY_PATH"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// A child process started with exactly `argv` and `env` (no shell, nothing else inherited),
// standard input from a file (default /dev/null), standard output and error on pipes. The
// destructor kills (SIGKILL) and reaps a child that is still running.
class Proc {
 public:
  Proc(std::vector<std::string> argv, std::vector<std::string> env, const std::string& stdin_path = "/dev/null") {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      out_open_ = err_open_ = false;
      return;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      ::close(out[0]);
      ::close(out[1]);
      out_open_ = err_open_ = false;
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      pid_ = -1;
      out_open_ = err_open_ = false;
    }
  }
  ~Proc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  bool Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // Waits up to `limit` for the child to end, reading its output meanwhile, then collects what
  // it still wrote (bounded, in case a grandchild holds the pipes). Returns the exit status, 128
  // plus the signal number for a child ended by a signal, or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return exit_status_;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      Pump(std::min(deadline, Clock::now() + 20ms));
    }
    const auto drain = Clock::now() + 2s;
    while ((out_open_ || err_open_) && Pump(drain)) {
    }
    return exit_status_;
  }

  // The next complete line (without its line feed) of standard output or error, waiting up to
  // `limit`; nullopt at the deadline or when the stream has ended.
  std::optional<std::string> NextOutLine(std::chrono::milliseconds limit) { return NextLine(out_buf_, out_open_, limit); }
  std::optional<std::string> NextErrLine(std::chrono::milliseconds limit) { return NextLine(err_buf_, err_open_, limit); }
  // What has been read and not yet taken as a line.
  const std::string& out() const { return out_buf_; }
  const std::string& err() const { return err_buf_; }

 private:
  std::optional<std::string> NextLine(std::string& buf, const bool& open, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      if (!open || !Pump(deadline)) return std::nullopt;
    }
  }

  // Reads whatever arrives on either pipe before the deadline; false once it has passed or
  // both pipes have ended.
  bool Pump(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[2];
    nfds_t n = 0;
    if (out_open_) p[n++] = {out_, POLLIN, 0};
    if (err_open_) p[n++] = {err_, POLLIN, 0};
    if (n == 0) return false;
    if (::poll(p, n, static_cast<int>(left)) <= 0) return Clock::now() < deadline;
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      const bool is_out = p[i].fd == out_;
      if (got <= 0) {
        (is_out ? out_open_ : err_open_) = false;
      } else {
        (is_out ? out_buf_ : err_buf_).append(buf, static_cast<size_t>(got));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool out_open_ = true, err_open_ = true;
  std::string out_buf_, err_buf_;
  std::optional<int> exit_status_;
};

// The golden vectors shared with the independent implementation.
inline const nlohmann::json& Vectors() {
  static const nlohmann::json v =
      nlohmann::json::parse(ReadFile(std::filesystem::path(TALLO_SHARED_DIR) / "vectors" / "vectors.json"));
  return v;
}

// The named entry of a vector list, e.g. Vector("secrets", "counting"); null when absent.
inline nlohmann::json Vector(std::string_view list, std::string_view name) {
  for (const auto& entry : Vectors().at(std::string(list))) {
    if (entry.at("name").get<std::string>() == name) return entry;
  }
  ADD_FAILURE() << "no vector " << list << "/" << name;
  return nullptr;
}

// A recorded hook input of the AI tools, by file name.
inline std::filesystem::path HookFixture(std::string_view name) {
  return std::filesystem::path(TALLO_SHARED_DIR) / "fixtures" / "hook-stdin" / name;
}

}  // namespace tallo::e2e
