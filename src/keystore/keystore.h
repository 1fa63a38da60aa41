// The store that keeps the pairing secret between runs.
//
// The secret is kept as 64 lowercase hex digits (two per byte, high nibble first, no prefix or
// line end) in one of three backends, chosen on every call:
//   - "security": the macOS login keychain through the `security` tool, generic-password item
//     service "com.vask.Tallo.agent", account "pairing-secret", kind "Tallo pairing secret";
//   - "secret-service": on Linux, the desktop's Secret Service through `secret-tool`, item with
//     the attributes service "com.vask.Tallo.agent" and account "pairing-secret";
//   - "file": ~/.tallo/pairing-secret, mode 0600 in a 0700 directory.
// macOS uses "security". Linux uses "file" when that file already exists (so a secret is never
// lost to a change of backend), else "secret-service" when a session bus is set and a Secret
// Service answers on it within two seconds, else "file". TALLO_KEYSTORE=security|secret-service|file
// forces one. The hex text reaches the tools only on their standard input, never in an argument
// list.
//
// Each call runs its tools synchronously, without a time limit (the bus probe is bounded), and
// takes no lock of its own; concurrent calls are as safe as the backend itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pairing/pairing.h"

namespace tallo::keystore {

// The stored secret. Fails with pairing::ErrNoPairingSecret() (the same value, compare with
// Error::Is) when nothing is stored, and otherwise with:
//   "keystore: stored secret is not valid hex: %w" ("odd-length hex" or "invalid hex byte %q");
//   "keystore: stored secret is %d bytes, want 32";
//   the backend's failure ("keystore: find-generic-password: %w: %s", "keystore: secret-tool
//   lookup: %w: %s", "keystore: open PATH: ...", or a bad TALLO_KEYSTORE value).
// White space around the stored text is ignored. A damaged item is reported, never removed.
Result<pairing::Secret> LoadSecret();

// Stores the secret, replacing any stored one. Failures: "keystore: add-generic-password: %w: %s",
// "keystore: secret-tool store: %w: %s", or the file backend's "keystore: <op> PATH: ..."; a
// failed file write leaves the previous file untouched.
Status StoreSecret(const pairing::Secret& secret);

// Removes the stored secret; succeeds when there is none. Without TALLO_KEYSTORE, Linux removes
// both the file and (when a Secret Service answers) the Secret Service item. Failures:
// "keystore: delete-generic-password: %w: %s", "keystore: secret-tool clear: %w: %s",
// "keystore: remove PATH: ...".
Status DeleteSecret();

// 64 lowercase hex digits.
std::string encodeHex(const pairing::Secret& secret);
// The bytes of a hex text (either case). Fails with "odd-length hex" or with
// "invalid hex byte %q" naming the first offending byte as a character literal, e.g. 'g'.
// The caller should wipe the result when it holds key material.
Result<std::vector<uint8_t>> decodeHex(std::string_view text);
// The value 0-15 of one hex digit, or "invalid hex byte %q".
Result<uint8_t> hexNibble(char c);

}  // namespace tallo::keystore
