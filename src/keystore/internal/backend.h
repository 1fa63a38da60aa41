// The one interface behind which the three secret stores sit, and the choice between them.
// Internal to the keystore module; its tests use it directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"
#include "platform/platform.h"

namespace tallo::keystore {

inline constexpr std::string_view kService = "com.vask.Tallo.agent";
inline constexpr std::string_view kAccount = "pairing-secret";
inline constexpr std::string_view kLabel = "Tallo pairing secret";

// Text that holds key material: wiped when replaced or destroyed. Move-only.
class SecretText {
 public:
  SecretText() = default;
  // Takes over the buffer of `text` and wipes what is left in `text`.
  explicit SecretText(std::string&& text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();
  std::string_view View() const { return text_; }

 private:
  std::string text_;
};

// A place that holds the secret's hex text. Each call is synchronous and independent.
class Backend {
 public:
  virtual ~Backend() = default;
  // The text as stored (white space not removed), or pairing::ErrNoPairingSecret() by identity
  // when nothing is stored, or a "keystore: ..." error.
  virtual Result<SecretText> Read() = 0;
  // Stores `hex`, replacing any stored text, or returns a "keystore: ..." error.
  virtual Status Write(std::string_view hex) = 0;
  // Removes the stored text; succeeds when there is none.
  virtual Status Erase() = 0;
};

// Runs an outside tool: `opts.argv` holds the arguments after the program, which is resolved
// through the platform module. `opts.input` is wiped after the run. Fails only when the tool
// cannot be found or started.
Result<RunResult> RunTool(platform::Tool tool, RunOptions opts);
// "keystore: COMMAND: <cause>: <err without surrounding white space>", keeping the cause.
Error ToolFailed(std::string_view command, std::string_view err, Error cause);

enum class BackendKind { kSecurity, kSecretService, kFile };

// The `security` tool (platform::Tool::kSecurity), as on macOS.
std::unique_ptr<Backend> NewSecurityBackend();
// The `secret-tool` program (platform::Tool::kSecretTool).
std::unique_ptr<Backend> NewSecretServiceBackend();
// The file at `path`; its directory is created with mode 0700 when needed.
std::unique_ptr<Backend> NewFileBackend(std::string path);

// ~/.tallo/pairing-secret, or an error when the home directory is unknown.
Result<std::string> DefaultSecretFile();
// The backend to use now (see keystore.h). Fails with
// "keystore: unknown TALLO_KEYSTORE value %q (want security, secret-service or file)".
Result<BackendKind> ChooseBackend();
// True when the session bus named by DBUS_SESSION_BUS_ADDRESS has a Secret Service that answers.
bool SessionSecretServiceAnswers();

}  // namespace tallo::keystore
