#include "keystore/keystore.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/crypto.h"
#include "keystore/internal/backend.h"
#include "platform/platform.h"

namespace tallo::keystore {
namespace {

Result<std::unique_ptr<Backend>> Open(BackendKind kind) {
  switch (kind) {
    case BackendKind::kSecurity: return NewSecurityBackend();
    case BackendKind::kSecretService: return NewSecretServiceBackend();
    case BackendKind::kFile: break;
  }
  auto path = DefaultSecretFile();
  if (!path) return Fail(path.error());
  return NewFileBackend(std::move(*path));
}

Result<crypto::SecretString> ReadFrom(BackendKind kind) {
  auto backend = Open(kind);
  if (!backend) return Fail(backend.error());
  return (*backend)->Read();
}

Status WriteTo(BackendKind kind, std::string_view hex) {
  auto backend = Open(kind);
  if (!backend) return Fail(backend.error());
  return (*backend)->Write(hex);
}

Status EraseFrom(BackendKind kind) {
  auto backend = Open(kind);
  if (!backend) return Fail(backend.error());
  return (*backend)->Erase();
}

Result<std::optional<BackendKind>> Forced() {
  const char* forced = std::getenv("TALLO_KEYSTORE");
  if (!forced || !*forced) return std::optional<BackendKind>();
  if (auto kind = KindFromName(forced)) return kind;
  return Fail(fmt::format(
      "keystore: unknown TALLO_KEYSTORE value {} (want security, secret-service or file)",
      Quote(forced)));
}

// A new mark for a running service: 16 random bytes in hex.
Status WriteGeneration() {
  auto path = GenerationFile();
  if (!path) return Fail(path.error());
  std::array<uint8_t, 16> mark{};
  if (auto st = crypto::RandomBytes(mark); !st)
    return Fail(Error::Prefix("keystore: generation mark", st.error()));
  return WritePrivateFile(*path, Hex(mark) + "\n");
}

Result<pairing::Secret> Decode(std::string_view text) {
  auto decoded = DecodeHex(TrimSpace(text));
  if (!decoded)
    return Fail(Error::Prefix("keystore: stored secret is not valid hex", decoded.error()));
  // The hex decoder sizes its result once, so taking it over leaves no copy behind.
  const crypto::SecretBuffer bytes(std::move(*decoded));
  if (bytes.size() != pairing::Secret::size()) {
    return Fail(fmt::format("keystore: stored secret is {} bytes, want {}", bytes.size(),
                            pairing::Secret::size()));
  }
  return pairing::Secret(bytes.Span().first<pairing::Secret::size()>());
}

// What to do when no Secret Service answers on the session bus: a first secret may go to the
// file instead, a recorded one is only in the keyring.
Error Advise(const Error& err, const Choice& choice) {
  if (!err.Is(ErrNoSecretService())) return err;
  if (choice.recorded) {
    return Error::Wrap(err.Message() +
                           " \u2014 no keyring daemon answers on the session bus, and the pairing "
                           "secret is kept in it; start the keyring (log in to your desktop "
                           "session) and run this again",
                       err);
  }
  return Error::Wrap(err.Message() +
                         " \u2014 no keyring daemon (GNOME Keyring, KWallet, KeePassXC...) "
                         "answers on the session bus; start one, or keep the pairing secret in "
                         "a file instead: run the command again with TALLO_KEYSTORE=file (for "
                         "example TALLO_KEYSTORE=file tallo-agent pair --qr)",
                     err);
}

// Each store's names: its TALLO_KEYSTORE and record value, its short name in messages, and where
// a line says the secret is.
struct StoreNames {
  std::string_view setting, label, where;
};

const StoreNames& NamesOf(Store store) {
  static constexpr StoreNames kNames[] = {
      {"security", "Keychain", "the login Keychain"},
      {"secret-service", "Secret Service", "the Secret Service"},
      {"file", "file store", "the file store"},
  };
  return kNames[static_cast<size_t>(store)];
}

}  // namespace

std::string_view StoreLabel(Store store) { return NamesOf(store).label; }

std::string DescribeStore(Store store) {
  if (store != Store::kFile) return std::string(NamesOf(store).where);
  return fmt::format("{} ({})", NamesOf(store).where,
                     DefaultSecretFile().value_or("~/.tallo/pairing-secret"));
}

Result<Store> CurrentStore() {
  auto choice = Choose();
  if (!choice) return Fail(choice.error());
  if (choice->open)
    return SecretServiceReachable() ? BackendKind::kSecretService : BackendKind::kFile;
  return choice->kind;
}

std::string_view KindName(BackendKind kind) { return NamesOf(kind).setting; }

std::optional<BackendKind> KindFromName(std::string_view name) {
  for (BackendKind kind :
       {BackendKind::kSecurity, BackendKind::kSecretService, BackendKind::kFile}) {
    if (name == KindName(kind)) return kind;
  }
  return std::nullopt;
}

Result<Choice> Choose() {
  auto forced = Forced();
  if (!forced) return Fail(forced.error());
  auto recorded = ReadRecord();
  if (!recorded) return Fail(recorded.error());
  if (*recorded) {
    if (*forced && **forced != **recorded) {
      auto path = RecordFile();
      return Fail(fmt::format(
          "keystore: TALLO_KEYSTORE={} but the pairing secret is kept in {} (recorded in {}); "
          "unset "
          "TALLO_KEYSTORE to use it",
          KindName(**forced), KindName(**recorded), path.value_or("~/.tallo/keystore")));
    }
    return Choice{.kind = **recorded, .recorded = true, .forced = forced->has_value()};
  }
  if (*forced) return Choice{.kind = **forced, .forced = true};
  if (platform::NativeSecretStore() == platform::SecretStoreKind::kKeychain)
    return Choice{.kind = BackendKind::kSecurity};
  // A secret kept in the file before the backend was recorded stays there.
  auto file = DefaultSecretFile();
  if (!file) return Fail(file.error());
  struct stat st{};
  if (::lstat(file->c_str(), &st) == 0) return Choice{.kind = BackendKind::kFile};
  return Choice{.kind = BackendKind::kSecretService, .open = true};
}

Result<pairing::Secret> LoadSecret() {
  auto choice = Choose();
  if (!choice) return Fail(choice.error());
  // Nothing recorded and no file: only a reachable Secret Service can hold a secret, and when
  // it fails to answer that is an error, since a secret may well be kept there.
  if (choice->open && !SecretServiceReachable()) return Fail(pairing::ErrNoPairingSecret());
  auto text = ReadFrom(choice->kind);
  if (!text) return Fail(Advise(text.error(), *choice));
  auto secret = Decode(text->View());
  if (!secret) return Fail(secret.error());
  // Kept there before backends were recorded: from now on only this backend is used. Loading
  // succeeded, so a failure to write the record is left for the next store to report.
  if (!choice->recorded) (void)WriteRecord(choice->kind);
  return secret;
}

Result<Store> StoreSecret(const pairing::Secret& secret) {
  auto choice = Choose();
  if (!choice) return Fail(choice.error());
  const crypto::SecretString hex(Hex(secret.Span()));
  BackendKind kind = choice->kind;
  Status stored;
  if (choice->open) {
    // The first secret of a Linux user: the Secret Service when it takes the secret, else the
    // file.
    kind = BackendKind::kFile;
    std::optional<Error> refused;
    if (SecretServiceReachable()) {
      if (auto st = WriteTo(BackendKind::kSecretService, hex.View())) {
        kind = BackendKind::kSecretService;
      } else {
        refused = st.error();
      }
    }
    if (kind == BackendKind::kFile) {
      stored = WriteTo(kind, hex.View());
      if (!stored && refused) {
        stored = Fail(Error::Wrap(fmt::format("{} (the Secret Service did not take it either: {})",
                                              stored.error().Message(), refused->Message()),
                                  stored.error()));
      }
    }
  } else {
    stored = WriteTo(kind, hex.View());
  }
  if (!stored) return Fail(Advise(stored.error(), *choice));
  if (!choice->recorded) {
    if (auto st = WriteRecord(kind); !st) return Fail(st.error());
  }
  if (auto st = WriteGeneration(); !st) return Fail(st.error());
  return kind;
}

Result<std::vector<Store>> DeleteSecret() {
  auto choice = Choose();
  if (!choice) return Fail(choice.error());
  std::vector<Store> cleared;
  if (choice->open ||
      (!choice->recorded && !choice->forced && choice->kind == BackendKind::kFile)) {
    // Nothing recorded on Linux: the secret may have been kept in either place. Where no
    // Secret Service answers on the bus there is none to clear.
    if (auto st = EraseFrom(BackendKind::kFile); !st) return Fail(st.error());
    cleared.push_back(BackendKind::kFile);
    if (SecretServiceReachable()) {
      if (auto st = EraseFrom(BackendKind::kSecretService)) {
        cleared.push_back(BackendKind::kSecretService);
      } else if (!st.error().Is(ErrNoSecretService())) {
        return Fail(st.error());
      }
    }
  } else if (auto st = EraseFrom(choice->kind); !st) {
    return Fail(Advise(st.error(), *choice));
  } else {
    cleared.push_back(choice->kind);
  }
  if (auto st = RemoveRecord(); !st) return Fail(st.error());
  return cleared;
}

}  // namespace tallo::keystore
