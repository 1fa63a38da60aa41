// The embedded store: one file of 64 hex digits, readable only by its owner, in a private
// directory.
#include "keystore/internal/backend.h"
#include "pairing/pairing.h"

namespace tallo::keystore {
namespace {

class FileBackend final : public Backend {
 public:
  explicit FileBackend(std::string path) : path_(std::move(path)) {}

  Result<crypto::SecretString> Read() override {
    auto text = ReadPrivateFile(path_, /*narrow=*/true);
    if (!text) return Fail(text.error());
    if (!*text) return Fail(pairing::ErrNoPairingSecret());
    return std::move(**text);
  }

  // A complete new file replaces the old one in one rename, so a crash or a full disk never
  // leaves a half-written secret behind; a symbolic link, FIFO or device at the path is refused
  // as a read refuses it.
  Status Write(std::string_view hex) override { return WritePrivateFile(path_, hex); }

  Status Erase() override { return RemovePrivateFile(path_); }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<Backend> NewFileBackend(std::string path) {
  return std::make_unique<FileBackend>(std::move(path));
}

}  // namespace tallo::keystore
