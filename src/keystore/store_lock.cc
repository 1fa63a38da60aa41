// The lock that makes load-then-store one step between processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "keystore/internal/backend.h"
#include "keystore/keystore.h"

namespace tallo::keystore {
namespace {

using namespace std::chrono_literals;

// A holder runs a few tools, each with a deadline, while it holds the lock.
constexpr auto kLockWait = 2min;
// Poll interval while another process holds the lock; over the two-minute wait that is about 6000
// attempts.
constexpr auto kRetry = 20ms;

}  // namespace

// Creates the lock file with mode 0600 in a private directory. It refuses a symlink as the final
// component and anything that is not a regular file. It then retries a non-blocking exclusive
// flock until it succeeds or kLockWait passes. The returned StoreLock takes the descriptor, and
// the flock lasts while that descriptor stays open.
Result<StoreLock> LockStore() {
  auto path = LockFile();
  if (!path) return Fail(path.error());
  if (auto dir = EnsurePrivateDir(DirName(*path)); !dir)
    return Fail(Error::Prefix("keystore", dir.error()));
  UniqueFd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return Fail(Error::Prefix("keystore", Error::FromErrno(errno, "open", *path)));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0)
    return Fail(Error::Prefix("keystore", Error::FromErrno(errno, "stat", *path)));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("keystore: {} is not a regular file", *path));
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) return StoreLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return Fail(Error::Prefix("keystore", Error::FromErrno(errno, "lock", *path)));
    // The deadline is checked only after a failed attempt, so at least one try is always made.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(
          fmt::format("keystore: another tallo-agent has held {} for 2 minutes; try again", *path));
    }
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace tallo::keystore
