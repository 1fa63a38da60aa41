// The macOS login keychain through /usr/bin/security.
#include "base/text.h"
#include "crypto/crypto.h"
#include "keystore/internal/backend.h"
#include "pairing/pairing.h"
#include "platform/platform.h"

namespace tallo::keystore {
namespace {

constexpr std::string_view kNotFound = "could not be found";

// A value as one argument for the command-line parser of `security -i`.
void AppendQuoted(crypto::SecretString& line, std::string_view value) {
  line.Append('"');
  for (char c : value) {
    if (c == '"' || c == '\\') line.Append('\\');
    line.Append(c);
  }
  line.Append('"');
}

class SecurityBackend final : public Backend {
 public:
  Result<crypto::SecretString> Read() override {
    crypto::SecretString text;
    RunOptions opts;
    opts.argv = {"find-generic-password", "-s", std::string(kService), "-a",
                 std::string(kAccount),   "-w"};
    opts.out_sink = &text;
    auto run = RunTool(platform::Tool::kSecurity, std::move(opts));
    if (!run) return Fail(Error::Prefix("keystore: find-generic-password", run.error()));
    if (!run->Ok()) {
      if (run->err.find(kNotFound) != std::string::npos) return Fail(pairing::ErrNoPairingSecret());
      return Fail(ToolFailed("find-generic-password", run->err, ExitError(*run)));
    }
    return text;
  }

  Status Write(std::string_view hex) override {
    // The password goes on the interactive command line read from standard input, so it never
    // shows in any process's argument list.
    crypto::SecretString line;
    line.Reserve(128 + hex.size());
    line.Append("add-generic-password -U -s ");
    AppendQuoted(line, kService);
    line.Append(" -a ");
    AppendQuoted(line, kAccount);
    line.Append(" -w ");
    AppendQuoted(line, hex);
    line.Append(" -D ");
    AppendQuoted(line, kLabel);
    line.Append('\n');
    // What the tool echoes may include the line.
    crypto::SecretString echoed;
    RunOptions opts;
    opts.argv = {"-i"};
    opts.input_view = line.View();
    opts.out_sink = &echoed;
    auto run = RunTool(platform::Tool::kSecurity, std::move(opts));
    if (!run) return Fail(Error::Prefix("keystore: add-generic-password", run.error()));
    // In interactive mode a failed command may still end the tool with status 0, so any
    // complaint on standard error counts as a failure too; the prompt is no complaint.
    std::string err = run->err;
    for (size_t at; (at = err.find("security> ")) != std::string::npos;) err.erase(at, 10);
    if (!run->Ok()) return Fail(ToolFailed("add-generic-password", err, ExitError(*run)));
    if (!TrimSpace(err).empty()) {
      return Fail(
          ToolFailed("add-generic-password", err, Error::New("error reported by security")));
    }
    return {};
  }

  Status Erase() override {
    RunOptions opts;
    opts.argv = {"delete-generic-password", "-s", std::string(kService), "-a",
                 std::string(kAccount)};
    opts.capture_out = false;
    auto run = RunTool(platform::Tool::kSecurity, std::move(opts));
    if (!run) return Fail(Error::Prefix("keystore: delete-generic-password", run.error()));
    if (run->Ok() || run->err.find(kNotFound) != std::string::npos) return {};
    return Fail(ToolFailed("delete-generic-password", run->err, ExitError(*run)));
  }
};

}  // namespace

std::unique_ptr<Backend> NewSecurityBackend() { return std::make_unique<SecurityBackend>(); }

}  // namespace tallo::keystore
