// The small files the keystore keeps in ~/.tallo: the secret of the file backend, the record of
// the backend that holds the secret, and the generation mark. Every one is read without
// following a link, only when it is a regular file, and only up to a small bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "keystore/internal/backend.h"
#include "keystore/keystore.h"

namespace tallo::keystore {
namespace {

Error OsError(std::string_view op, const std::string& path) {
  return Error::Prefix("keystore", Error::FromErrno(errno, op, path));
}

Result<std::string> InTalloDir(std::string_view name) {
  auto dir = TalloDir();
  if (!dir) return Fail(dir.error());
  return *dir + "/" + std::string(name);
}

}  // namespace

Result<std::string> TalloDir() {
  auto home = platform::HomeDir();
  if (!home) return Fail(Error::Prefix("keystore", home.error()));
  return *home + "/.tallo";
}

Result<std::string> DefaultSecretFile() { return InTalloDir("pairing-secret"); }
Result<std::string> RecordFile() { return InTalloDir("keystore"); }
Result<std::string> LockFile() { return InTalloDir("keystore.lock"); }
Result<std::string> GenerationFile() { return InTalloDir("secret-generation"); }

Result<bool> CheckPrivateDirOf(const std::string& path) {
  const std::string dir = DirName(path);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(OsError("stat", dir));
  }
  if (auto ok = EnsurePrivateDir(dir); !ok) return Fail(Error::Prefix("keystore", ok.error()));
  return true;
}

Error NotRegular(const std::string& path, unsigned mode) {
  std::string_view kind = "a special file";
  switch (mode & S_IFMT) {
    case S_IFLNK: kind = "a symbolic link"; break;
    case S_IFIFO: kind = "a FIFO"; break;
    case S_IFDIR: kind = "a directory"; break;
    case S_IFCHR: kind = "a character device"; break;
    case S_IFBLK: kind = "a block device"; break;
    case S_IFSOCK: kind = "a socket"; break;
    default: break;
  }
  return Error::New(fmt::format(
      "keystore: {} is {}, not a regular file; the keystore leaves it alone: move it away and "
      "run this again",
      path, kind));
}

Status CheckRegularOrAbsent(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(OsError("stat", path));
  }
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  return {};
}

Result<std::optional<crypto::SecretString>> ReadPrivateFile(const std::string& path, bool narrow) {
  auto dir = CheckPrivateDirOf(path);
  if (!dir) return Fail(dir.error());
  if (!*dir) return std::optional<crypto::SecretString>();
  // Refused before it is opened, so a device is never opened at all.
  if (auto st = CheckRegularOrAbsent(path); !st) return Fail(st.error());
  // Without following a link and without blocking, so a link or FIFO put in place after the
  // check is refused below too instead of being followed or waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<crypto::SecretString>();
    if (errno == ELOOP) return Fail(NotRegular(path, S_IFLNK));
    return Fail(OsError("open", path));
  }
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return Fail(OsError("stat", path));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path, st.st_mode));
  if (narrow && (st.st_mode & 077) != 0) {
    if (::fchmod(fd.Get(), 0600) != 0) return Fail(OsError("chmod", path));
    Logf("keystore: {} could be read by others (mode {:04o}); narrowed to 0600", path,
         st.st_mode & 07777);
  }
  // Read straight into a text that wipes itself: the file may hold the secret.
  crypto::SecretString text;
  const auto read = ReadInto(fd.Get(), text, path, kMaxFileBytes);
  if (!read) return Fail(Error::Prefix("keystore", read.error()));
  if (*read > kMaxFileBytes)
    return Fail(fmt::format("keystore: {} is longer than {} bytes", path, kMaxFileBytes));
  return std::optional<crypto::SecretString>(std::move(text));
}

Status WritePrivateFile(const std::string& path, std::string_view content) {
  if (auto dir = EnsurePrivateDir(DirName(path)); !dir)
    return Fail(Error::Prefix("keystore", dir.error()));
  // The rename below would replace a link or FIFO that a read refuses.
  if (auto st = CheckRegularOrAbsent(path); !st) return st;
  if (auto st = ReplaceFile(path, content, {.mode = 0600}); !st)
    return Fail(Error::Prefix("keystore", st.error()));
  return {};
}

Result<std::optional<BackendKind>> ReadRecord() {
  auto path = RecordFile();
  if (!path) return Fail(path.error());
  auto text = ReadPrivateFile(*path, false);
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<BackendKind>();
  const std::string_view name = TrimSpace((*text)->View());
  if (auto kind = KindFromName(name)) return kind;
  return Fail(
      fmt::format("keystore: {} names no known store ({}; want security, secret-service or file)",
                  *path, Quote(CutBytes(name, 64))));
}

Status WriteRecord(BackendKind kind) {
  auto path = RecordFile();
  if (!path) return Fail(path.error());
  return WritePrivateFile(*path, std::string(KindName(kind)) + "\n");
}

Status RemovePrivateFile(const std::string& path) {
  auto dir = CheckPrivateDirOf(path);
  if (!dir) return Fail(dir.error());
  if (!*dir) return {};
  if (auto st = CheckRegularOrAbsent(path); !st) return st;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(OsError("remove", path));
  return {};
}

Status RemoveRecord() {
  auto path = RecordFile();
  if (!path) return Fail(path.error());
  return RemovePrivateFile(*path);
}

Result<std::string> SecretGeneration() {
  auto path = GenerationFile();
  if (!path) return Fail(path.error());
  auto text = ReadPrivateFile(*path, false);
  if (!text) return Fail(text.error());
  if (!*text) return std::string();
  return std::string(TrimSpace((*text)->View()));
}

}  // namespace tallo::keystore
