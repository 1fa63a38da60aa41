// The store that keeps the pairing secret between runs.
//
// The secret is kept as 64 lowercase hex digits (two per byte, high nibble first, no prefix or
// line end) in one of three backends:
//   - "security": the macOS login keychain through the `security` tool, generic-password item
//     service "com.vask.Tallo.agent", account "pairing-secret", kind "Tallo pairing secret";
//   - "secret-service": on Linux, the desktop's Secret Service through `secret-tool`, item with
//     the attributes service "com.vask.Tallo.agent" and account "pairing-secret";
//   - "file": ~/.tallo/pairing-secret, mode 0600 in a private (0700, own, not a link) directory.
//
// Which backend holds the secret is recorded in ~/.tallo/keystore (mode 0600) when the secret
// is first stored or first loaded, and from then on only that backend is used: when it cannot
// be reached (no session bus, a locked keyring, a tool that fails or hangs) the call fails and
// names it; nothing ever falls back to another store. Without a record: macOS uses "security";
// Linux uses "file" when ~/.tallo/pairing-secret exists (a secret kept there before records
// existed), else the Secret Service when `secret-tool` is installed and a session bus is named
// (a first store that fails there goes to the file), else "file". TALLO_KEYSTORE=security|
// secret-service|file forces one; with a record it must name the recorded backend, since using
// another would orphan the paired phone.
//
// Every tool runs with a deadline and gets the hex text only on its standard input. Each
// replacement of the stored secret also writes a new mark to ~/.tallo/secret-generation, which
// a running service watches (SecretGeneration).
//
// The calls take no lock of their own; a command that loads and then stores (the pair command)
// holds a StoreLock across both, so concurrent first pairings all show the one stored secret.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "crypto/crypto.h"
#include "pairing/pairing.h"

namespace tallo::keystore {

// The stores that can keep the secret: the macOS login keychain through `security`, the
// desktop's Secret Service through `secret-tool`, and the file ~/.tallo/pairing-secret.
enum class Store { kSecurity, kSecretService, kFile };

// The store's short name for messages such as "read %s: %v": "Keychain", "Secret Service" or
// "file store".
std::string_view StoreLabel(Store store);
// Where the store keeps the secret, for a line that says where it went: "the login Keychain",
// "the Secret Service" or "the file store (~/.tallo/pairing-secret as an absolute path)".
std::string DescribeStore(Store store);
// The store LoadSecret reads and StoreSecret writes first: the recorded one, else the one
// TALLO_KEYSTORE names, else the platform's choice (for a Linux user with nothing stored yet,
// the Secret Service when it can be reached, else the file). Fails as Choose does.
Result<Store> CurrentStore();

// The stored secret. Fails with pairing::ErrNoPairingSecret() (the same value, compare with
// Error::Is) only when the backend says for certain that nothing is stored, and otherwise with:
//   "keystore: stored secret is not valid hex: %w" ("odd-length hex" or "invalid hex byte %q");
//   "keystore: stored secret is %d bytes, want 32";
//   the backend's failure ("keystore: find-generic-password: %w: %s", "keystore: Secret Service:
//   ...", "keystore: open PATH: ...", "keystore: PATH is a FIFO, not a regular file; ..."),
//   a refused ~/.tallo, a bad record or TALLO_KEYSTORE value.
// White space around the stored text is ignored. A damaged item is reported, never removed.
Result<pairing::Secret> LoadSecret();

// Stores the secret, replacing any stored one, records the backend when none is recorded, and
// writes a new generation mark; returns the store that took it. Failures: "keystore:
// add-generic-password: %w: %s", "keystore: Secret Service: ...", the file backend's
// "keystore: ..." error, or the record's; a failed file write leaves the previous file
// untouched. Whatever is at the file's path that is not a regular file (a symbolic link, a
// FIFO, a device, a directory) is refused as a read refuses it, and left alone.
Result<Store> StoreSecret(const pairing::Secret& secret);

// Removes the stored secret and the record; succeeds when there is none, and returns the stores
// it cleared. Without a record or TALLO_KEYSTORE, Linux removes the file and, when a Secret
// Service answers, its item. A file path holding anything but a regular file is refused as a
// read refuses it, and left alone.
Result<std::vector<Store>> DeleteSecret();

// A mark that changes whenever StoreSecret replaces the secret: the content of
// ~/.tallo/secret-generation, empty when there is none. Cheap: reads one small file.
Result<std::string> SecretGeneration();

// An exclusive lock between processes (flock on ~/.tallo/keystore.lock), released when the
// object goes. Move-only.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) noexcept = default;

 private:
  friend Result<StoreLock> LockStore();
  explicit StoreLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};
// Takes the lock, waiting while another process holds it (at most two minutes: every tool a
// holder runs has a deadline). Fails with "keystore: another tallo-agent has held PATH for 2
// minutes; try again" or the error creating the lock file in the private directory.
Result<StoreLock> LockStore();

}  // namespace tallo::keystore
