// The desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC...) through libsecret's
// secret-tool.
#include "base/text.h"
#include "keystore/internal/backend.h"
#include "pairing/pairing.h"

namespace tallo::keystore {
namespace {

// The sub-command and its options, then the attributes that name the item.
std::vector<std::string> Attributes(std::vector<std::string> head) {
  head.insert(head.end(), {"service", std::string(kService), "account", std::string(kAccount)});
  return head;
}

class SecretServiceBackend final : public Backend {
 public:
  Result<SecretText> Read() override {
    RunOptions opts;
    opts.argv = Attributes({"lookup"});
    auto run = RunTool(platform::Tool::kSecretTool, std::move(opts));
    if (!run) return Fail(Error::Prefix("keystore: secret-tool lookup", run.error()));
    SecretText text(std::move(run->out));
    if (!run->Ok()) {
      // secret-tool reports "no such item" only by failing without a word.
      if (TrimSpace(run->err).empty()) return Fail(pairing::ErrNoPairingSecret());
      return Fail(ToolFailed("secret-tool lookup", run->err, ExitError(*run)));
    }
    return text;
  }

  Status Write(std::string_view hex) override {
    RunOptions opts;
    opts.argv = Attributes({"store", "--label=" + std::string(kLabel)});
    opts.input = std::string(hex);  // read as the secret from standard input
    auto run = RunTool(platform::Tool::kSecretTool, std::move(opts));
    if (!run) return Fail(Error::Prefix("keystore: secret-tool store", run.error()));
    if (!run->Ok()) return Fail(ToolFailed("secret-tool store", run->err, ExitError(*run)));
    return {};
  }

  Status Erase() override {
    RunOptions opts;
    opts.argv = Attributes({"clear"});
    auto run = RunTool(platform::Tool::kSecretTool, std::move(opts));
    if (!run) return Fail(Error::Prefix("keystore: secret-tool clear", run.error()));
    if (run->Ok() || TrimSpace(run->err).empty()) return {};
    return Fail(ToolFailed("secret-tool clear", run->err, ExitError(*run)));
  }
};

}  // namespace

std::unique_ptr<Backend> NewSecretServiceBackend() { return std::make_unique<SecretServiceBackend>(); }

}  // namespace tallo::keystore
