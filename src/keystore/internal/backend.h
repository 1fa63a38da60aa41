// The one interface behind which the three secret stores sit, the record of which one holds the
// secret, and the files the keystore keeps in ~/.tallo. Internal to the keystore module; its
// tests use it directly.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"
#include "crypto/crypto.h"
#include "keystore/keystore.h"
#include "platform/platform.h"

namespace tallo::keystore {

inline constexpr std::string_view kService = "com.vask.Tallo.agent";
inline constexpr std::string_view kAccount = "pairing-secret";
inline constexpr std::string_view kLabel = "Tallo pairing secret";

// The longest file the keystore reads: a secret is 64 hex digits, a record one word.
inline constexpr size_t kMaxFileBytes = 4096;

// A place that holds the secret's hex text. Each call is synchronous, independent and bounded
// by the tool deadline.
class Backend {
 public:
  virtual ~Backend() = default;
  // The text as stored (white space not removed), or pairing::ErrNoPairingSecret() by identity
  // when the store says for certain that nothing is stored, or a "keystore: ..." error.
  virtual Result<crypto::SecretString> Read() = 0;
  // Stores `hex`, replacing any stored text, or returns a "keystore: ..." error.
  virtual Status Write(std::string_view hex) = 0;
  // Removes the stored text; succeeds when there is none.
  virtual Status Erase() = 0;
};

using BackendKind = Store;

// "security", "secret-service" or "file": the names TALLO_KEYSTORE and the record use.
std::string_view KindName(BackendKind kind);
std::optional<BackendKind> KindFromName(std::string_view name);

// How long one run of a keystore tool may take before it is killed: long enough to answer an
// unlock prompt, short enough that a hung keyring never hangs a command or the service.
std::chrono::milliseconds ToolTimeout();
// Replaces the deadline (tests); zero restores the default.
void SetToolTimeout(std::chrono::milliseconds timeout);

// Runs an outside tool with the tool deadline: `opts.argv` holds the arguments after the
// program, which is resolved through the platform module. The secret's text goes in through
// `opts.input_view` and comes out through `opts.out_sink` (a crypto::SecretString), so the run
// makes no copy of it. Fails only when the tool cannot be found or started.
Result<RunResult> RunTool(platform::Tool tool, RunOptions opts);
// "keystore: COMMAND: <cause>: <err without surrounding white space>", keeping the cause.
Error ToolFailed(std::string_view command, std::string_view err, Error cause);

// The `security` tool (platform::Tool::kSecurity), as on macOS.
std::unique_ptr<Backend> NewSecurityBackend();
// The `secret-tool` program (platform::Tool::kSecretTool) on the session bus.
std::unique_ptr<Backend> NewSecretServiceBackend();
// The file at `path`, kept in the private directory that holds it.
std::unique_ptr<Backend> NewFileBackend(std::string path);

// Wrapped by every Secret Service failure that says no Secret Service answers on the session
// bus (no keyring daemon runs and none can be started): "no Secret Service answers on the
// session bus". Compare with Error::Is.
const Error& ErrNoSecretService();

// True when the Secret Service can be tried without a prompt for a bus: `secret-tool` is
// installed and a session bus is named (DBUS_SESSION_BUS_ADDRESS) or at its usual place
// ($XDG_RUNTIME_DIR/bus). Answers nothing about the service itself.
bool SecretServiceReachable();

// ~/.tallo and the files the keystore keeps there; errors when the home directory is unknown.
Result<std::string> TalloDir();
Result<std::string> DefaultSecretFile();  // ~/.tallo/pairing-secret
Result<std::string> RecordFile();         // ~/.tallo/keystore: the backend that holds the secret
Result<std::string> LockFile();           // ~/.tallo/keystore.lock
Result<std::string> GenerationFile();     // ~/.tallo/secret-generation

// Reads a small file kept in ~/.tallo: the directory must be private (base's EnsurePrivateDir:
// no symbolic link, owned by this user, narrowed to 0700) and the file is opened without
// following a symbolic link at `path`, must be a regular file and at most kMaxFileBytes long.
// With `narrow`, a file others may use is narrowed to 0600 and a log line says so. nullopt when
// the directory or the file does not exist. A FIFO or device never blocks the read.
Result<std::optional<crypto::SecretString>> ReadPrivateFile(const std::string& path, bool narrow);
// Replaces the file with `content`, mode 0600, in its private directory (created when needed).
Status WritePrivateFile(const std::string& path, std::string_view content);
// Refuses whatever is at `path` that is not a regular file, without following a link:
// "keystore: PATH is a symbolic link, not a regular file; ..." (likewise "a FIFO", "a
// directory", "a character device"...). Absence is fine. Reads, writes and removals of the
// keystore's files all ask it, so they refuse the same things with the same words.
Status CheckRegularOrAbsent(const std::string& path);
// The refusal of CheckRegularOrAbsent for a file of type `mode` (st_mode).
Error NotRegular(const std::string& path, unsigned mode);
// Removes the file at `path` in its private directory; succeeds when there is none. Refuses
// what CheckRegularOrAbsent refuses.
Status RemovePrivateFile(const std::string& path);
// Makes sure the directory of `path` is private, without creating it: false when it does not
// exist.
Result<bool> CheckPrivateDirOf(const std::string& path);

// The backend recorded as holding the secret, or nullopt when there is no record. A record
// that names no known backend is an error.
Result<std::optional<BackendKind>> ReadRecord();
Status WriteRecord(BackendKind kind);
Status RemoveRecord();

// The backend that LoadSecret, StoreSecret and DeleteSecret use.
struct Choice {
  BackendKind kind = BackendKind::kFile;
  // Recorded as holding the secret (TALLO_KEYSTORE, if set, agrees).
  bool recorded = false;
  // Named by TALLO_KEYSTORE.
  bool forced = false;
  // Linux with nothing recorded or forced and no secret file: the Secret Service is tried when
  // reachable, the file otherwise (see keystore.h).
  bool open = false;
};
// TALLO_KEYSTORE, the record and the platform decide; fails on a bad TALLO_KEYSTORE value, a
// bad record, or a TALLO_KEYSTORE value that disagrees with the record.
Result<Choice> Choose();

}  // namespace tallo::keystore
