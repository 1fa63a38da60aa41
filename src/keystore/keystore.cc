#include "keystore/keystore.h"

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/crypto.h"
#include "keystore/internal/backend.h"
#include "keystore/internal/session_bus.h"
#include "platform/platform.h"

namespace tallo::keystore {
namespace {

// Long enough for a bus to start the service on demand, short enough for a command line.
constexpr std::chrono::milliseconds kProbeTimeout{2000};

Result<std::unique_ptr<Backend>> Open(BackendKind kind) {
  switch (kind) {
    case BackendKind::kSecurity:
      return NewSecurityBackend();
    case BackendKind::kSecretService:
      return NewSecretServiceBackend();
    case BackendKind::kFile:
      break;
  }
  auto path = DefaultSecretFile();
  if (!path) return Fail(path.error());
  return NewFileBackend(std::move(*path));
}

Result<std::unique_ptr<Backend>> Chosen() {
  auto kind = ChooseBackend();
  if (!kind) return Fail(kind.error());
  return Open(*kind);
}

}  // namespace

Result<std::string> DefaultSecretFile() {
  auto home = platform::HomeDir();
  if (!home) return Fail(Error::Prefix("keystore", home.error()));
  return *home + "/.tallo/pairing-secret";
}

bool SessionSecretServiceAnswers() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && *address && SecretServiceAnswers(address, kProbeTimeout);
}

Result<BackendKind> ChooseBackend() {
  if (const char* forced = std::getenv("TALLO_KEYSTORE"); forced && *forced) {
    const std::string_view f = forced;
    if (f == "security") return BackendKind::kSecurity;
    if (f == "secret-service") return BackendKind::kSecretService;
    if (f == "file") return BackendKind::kFile;
    return Fail(fmt::format("keystore: unknown TALLO_KEYSTORE value {} (want security, secret-service or file)",
                            Quote(f)));
  }
  if (platform::NativeSecretStore() == platform::SecretStoreKind::kKeychain) return BackendKind::kSecurity;
  // A secret already kept in the file stays there, whatever the session offers today.
  if (auto path = DefaultSecretFile()) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0) return BackendKind::kFile;
  }
  return SessionSecretServiceAnswers() ? BackendKind::kSecretService : BackendKind::kFile;
}

Result<pairing::Secret> LoadSecret() {
  auto backend = Chosen();
  if (!backend) return Fail(backend.error());
  auto text = (*backend)->Read();
  if (!text) return Fail(text.error());
  auto bytes = decodeHex(TrimSpace(text->View()));
  if (!bytes) return Fail(Error::Prefix("keystore: stored secret is not valid hex", bytes.error()));
  pairing::Secret secret{};
  const size_t n = bytes->size();
  if (n == secret.size()) std::copy(bytes->begin(), bytes->end(), secret.begin());
  crypto::Wipe(bytes->data(), bytes->size());
  if (n != secret.size()) return Fail(fmt::format("keystore: stored secret is {} bytes, want {}", n, secret.size()));
  return secret;
}

Status StoreSecret(const pairing::Secret& secret) {
  auto backend = Chosen();
  if (!backend) return Fail(backend.error());
  std::string hex = encodeHex(secret);
  auto st = (*backend)->Write(hex);
  crypto::WipeString(hex);
  return st;
}

Status DeleteSecret() {
  const char* forced = std::getenv("TALLO_KEYSTORE");
  if ((forced && *forced) || platform::NativeSecretStore() == platform::SecretStoreKind::kKeychain) {
    auto backend = Chosen();
    if (!backend) return Fail(backend.error());
    return (*backend)->Erase();
  }
  // On Linux the secret may sit in either place, depending on the sessions it was made in.
  auto file = Open(BackendKind::kFile);
  if (!file) return Fail(file.error());
  if (auto st = (*file)->Erase(); !st) return st;
  if (SessionSecretServiceAnswers()) return NewSecretServiceBackend()->Erase();
  return {};
}

}  // namespace tallo::keystore
