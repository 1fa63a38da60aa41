// The embedded store: one file of 64 hex digits, readable only by its owner.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "keystore/internal/backend.h"
#include "pairing/pairing.h"

namespace tallo::keystore {
namespace {

Error OsError(std::string_view op, const std::string& path) {
  return Error::Prefix("keystore", Error::FromErrno(errno, op, path));
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class FileBackend final : public Backend {
 public:
  explicit FileBackend(std::string path) : path_(std::move(path)) {}

  Result<SecretText> Read() override {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return Fail(pairing::ErrNoPairingSecret());
      return Fail(OsError("open", path_));
    }
    std::string text;
    text.reserve(256);
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        const Error err = OsError("read", path_);
        ::close(fd);
        crypto::Wipe(buf, sizeof buf);
        crypto::WipeString(text);
        return Fail(err);
      }
    }
    ::close(fd);
    crypto::Wipe(buf, sizeof buf);
    return SecretText(std::move(text));
  }

  Status Write(std::string_view hex) override {
    const std::string dir = DirOf(path_);
    if (auto st = PrivateDir(dir); !st) return st;
    // A complete new file replaces the old one in one rename, so a crash or a full disk never
    // leaves a half-written secret behind.
    std::string tmp = path_ + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmp.data());  // mode 0600
    if (fd < 0) return Fail(OsError("create", tmp));
    auto fail = [&](std::string_view op) {
      const Error err = OsError(op, tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(err);
    };
    if (::fchmod(fd, 0600) != 0) return fail("chmod");
    for (std::string_view rest = hex; !rest.empty();) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("write");
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
      const Error err = OsError("close", tmp);
      ::unlink(tmp.c_str());
      return Fail(err);
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      const Error err = OsError("rename", tmp);
      ::unlink(tmp.c_str());
      return Fail(err);
    }
    // Make the rename itself durable.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

  Status Erase() override {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return Fail(OsError("remove", path_));
    return {};
  }

 private:
  // Creates the directory with mode 0700, or narrows an existing one to it.
  static Status PrivateDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return Fail(OsError("mkdir", dir));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Fail(OsError("stat", dir));
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return Fail(OsError("mkdir", dir));
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(OsError("chmod", dir));
    return {};
  }

  std::string path_;
};

}  // namespace

std::unique_ptr<Backend> NewFileBackend(std::string path) { return std::make_unique<FileBackend>(std::move(path)); }

}  // namespace tallo::keystore
