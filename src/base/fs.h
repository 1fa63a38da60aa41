// Files and descriptors: the one way the system replaces a file, creates directories, keeps a
// private directory private, owns a descriptor and waits on one.
//
// Every function reports failures as values with the operating system's message in the form
// "op path: reason" (for example "rename /a/.b.tmp-x1Y2z3: permission denied").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tallo {

// Owns one file descriptor and closes it when it goes. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void Reset(int fd = -1);
  // Closes now and reports the result (a deferred write error can show only here).
  Status Close();

 private:
  int fd_ = -1;
};

struct ReplaceOptions {
  // Permission bits of a new file; the process's file-creation mask is applied to them.
  mode_t mode = 0644;
  // An existing file keeps its permission bits instead of `mode`.
  bool keep_existing_mode = false;
  // When the path is a symbolic link, the file it points to is replaced and the link stays.
  bool follow_symlink = false;
};

// Replaces the file at `path` with `content` in one step: the bytes go to a new file with a
// unique name in the same directory, are flushed to disk, and the new file is renamed over
// `path` (the directory is flushed too). Readers see the old file or the new one, never a mix;
// when anything fails the temporary file is removed and the old file stays as it was. The
// directory must exist.
Status ReplaceFile(const std::string& path, std::string_view content,
                   const ReplaceOptions& options = {});

// Creates `dir` and any missing parents with `mode` (less the file-creation mask); directories
// that exist are left as they are.
Status MakeDirs(const std::string& dir, mode_t mode);

// Makes sure `dir` is a directory only its owner can use: creates it with mode 0700 (its
// parents with 0755), or narrows an existing one to 0700. A path that is a symbolic link, not a
// directory, or owned by another user is refused, since narrowing it would change someone
// else's directory and using it would expose what is kept there.
Status EnsurePrivateDir(const std::string& dir);

// The whole content of the regular file at `path`, or nullopt when it cannot be opened, is not a
// regular file or is longer than `max_bytes` (a device or a pipe put in its place never makes
// the reader wait or grow without end).
std::optional<std::string> ReadSmallFile(const std::string& path, size_t max_bytes = 1 << 20);

// Where bytes read from a descriptor go when the reader must keep no copy of its own (the text
// of a secret, held in a buffer that wipes itself): the reader reads straight into the room it
// is given.
class ByteSink {
 public:
  // Writable room for `n` more bytes at the end.
  virtual std::span<char> Room(size_t n) = 0;
  // Keeps the first `n` bytes of the last Room and gives the rest of it back.
  virtual void Commit(size_t n) = 0;

 protected:
  ByteSink() = default;
  ByteSink(const ByteSink&) = default;
  ByteSink& operator=(const ByteSink&) = default;
  ~ByteSink() = default;
};

// Reads `fd` to its end straight into `sink`, in pieces, and returns the number of bytes read;
// it stops early once more than `limit` bytes were read (the result then exceeds `limit`).
// Interrupted reads are retried. Fails with "read NAME: <reason>"; what was read stays in the
// sink.
Result<size_t> ReadInto(int fd, ByteSink& sink, std::string_view name,
                        size_t limit = static_cast<size_t>(-1));

// The directory part of a path: "a/b" for "a/b/c", "/" for "/c", "." for "c".
std::string DirName(std::string_view path);

// The longest path a Unix domain socket can be bound to or reached at: the size of sockaddr_un's
// sun_path less its terminating zero (107 bytes on Linux, 103 on macOS).
size_t MaxUnixSocketPathBytes();
// Fails when `path` cannot name a Unix domain socket, saying why and what the limit is: "path
// is N bytes long; a Unix socket path may be at most M bytes", or "path is empty". Every place
// that binds or connects a Unix socket asks it first, so a long home directory gives that
// message instead of "invalid argument".
Status CheckUnixSocketPath(std::string_view path);

// Waits until `fd` is ready for `events` (poll(2) flags) or `deadline` passes, retrying
// interruptions. True when ready (including error or hang-up conditions, which the next read or
// write reports), false when the deadline passed.
Result<bool> PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace tallo
