// The desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC...) through libsecret's
// secret-tool.
//
// A session bus without a Secret Service (no keyring daemon running or startable) makes every
// secret-tool command fail naming the service's bus name; such failures wrap
// ErrNoSecretService, so the keystore can say what to do instead.
//
// `secret-tool lookup` says "no such item" only by exiting 1 without a word, which a keyring
// that refuses to unlock may do too. So a read first asks `secret-tool search`, which succeeds
// with an empty list when nothing matches and fails with a message otherwise; only then is the
// secret looked up, and any failure of the lookup is a failure.
#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "crypto/crypto.h"
#include "keystore/internal/backend.h"
#include "pairing/pairing.h"

namespace tallo::keystore {
namespace {

// The Secret Service's well-known name on the session bus.
constexpr std::string_view kBusName = "org.freedesktop.secrets";

constexpr std::string_view kAdvice =
    " \u2014 unlock the login keyring in your desktop session and run this there (an ssh login "
    "cannot reach it)";

// The sub-command and its options, then the attributes that name the item.
std::vector<std::string> Attributes(std::vector<std::string> head) {
  head.insert(head.end(), {"service", std::string(kService), "account", std::string(kAccount)});
  return head;
}

// "keystore: Secret Service: <what happened> — <what to do>", keeping the cause.
Error Unavailable(const Error& cause) {
  return Error::Wrap(fmt::format("keystore: Secret Service: {}{}", cause.Message(), kAdvice),
                     cause);
}

// "secret-tool COMMAND: exit status N: <what it said>", "... (no message)" for a tool that failed
// without a word, or "secret-tool COMMAND: timed out after N ms".
Error ToolError(std::string_view command, const RunResult& run) {
  const Error cause = ExitError(run);
  if (run.timed_out) {
    return Error::Wrap(
        fmt::format("secret-tool {}: timed out after {} ms", command, ToolTimeout().count()),
        cause);
  }
  const std::string_view said = TrimSpace(run.err);
  if (said.empty())
    return Error::Wrap(fmt::format("secret-tool {}: {} (no message)", command, cause.Message()),
                       cause);
  return Error::Wrap(fmt::format("secret-tool {}: {}: {}", command, cause.Message(), said), cause);
}

// Whether a session bus is named in the environment or sits at its usual place.
bool SessionBusNamed() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return true;
  // Where a systemd user session keeps the bus when the variable is not set.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return false;
  struct stat st{};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Runs one secret-tool command with `input` (the secret's text, or none) on its standard input
// and returns its standard output, which may hold the secret. A tool that cannot start, fails
// or times out is an error.
Result<crypto::SecretString> Tool(std::string_view command, std::vector<std::string> args,
                                  std::optional<std::string_view> input) {
  if (auto path = platform::ResolveTool(platform::Tool::kSecretTool); !path)
    return Fail(Unavailable(Error::Prefix(fmt::format("secret-tool {}", command), path.error())));
  if (!SessionBusNamed()) {
    return Fail(
        Unavailable(Error::New("no session bus (DBUS_SESSION_BUS_ADDRESS is not set and there is "
                               "no $XDG_RUNTIME_DIR/bus)")));
  }
  crypto::SecretString out;
  RunOptions opts;
  opts.argv = std::move(args);
  opts.input_view = input;
  opts.out_sink = &out;
  auto run = RunTool(platform::Tool::kSecretTool, std::move(opts));
  if (!run)
    return Fail(Unavailable(Error::Prefix(fmt::format("secret-tool {}", command), run.error())));
  if (!run->Ok()) {
    // libsecret names the service's bus name when nothing owns it and nothing can be started
    // for it ("The name org.freedesktop.secrets was not provided by any .service files"): no
    // keyring daemon, so unlocking one is no advice.
    if (!run->timed_out && run->err.find(kBusName) != std::string::npos) {
      return Fail(Error::Wrap(
          fmt::format("keystore: Secret Service: {}", ToolError(command, *run).Message()),
          ErrNoSecretService()));
    }
    return Fail(Unavailable(ToolError(command, *run)));
  }
  return out;
}

// Whether `secret-tool search` listed an item: each one starts with a line "[object path]".
bool ListsAnItem(std::string_view out) {
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    if (out.starts_with("[")) return true;
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
  }
  return false;
}

class SecretServiceBackend final : public Backend {
 public:
  Result<crypto::SecretString> Read() override {
    // The listing may include the secret itself.
    auto search = Tool("search", Attributes({"search"}), std::nullopt);
    if (!search) return Fail(search.error());
    if (!ListsAnItem(search->View())) return Fail(pairing::ErrNoPairingSecret());
    return Tool("lookup", Attributes({"lookup"}), std::nullopt);
  }

  Status Write(std::string_view hex) override {
    // Read as the secret from standard input.
    auto run = Tool("store", Attributes({"store", "--label=" + std::string(kLabel)}), hex);
    if (!run) return Fail(run.error());
    return {};
  }

  Status Erase() override {
    // Succeeds when nothing matches.
    auto run = Tool("clear", Attributes({"clear"}), std::nullopt);
    if (!run) return Fail(run.error());
    return {};
  }
};

}  // namespace

const Error& ErrNoSecretService() {
  static const Error kErr = Error::New("no Secret Service answers on the session bus");
  return kErr;
}

bool SecretServiceReachable() {
  return platform::ResolveTool(platform::Tool::kSecretTool) && SessionBusNamed();
}

std::unique_ptr<Backend> NewSecretServiceBackend() {
  return std::make_unique<SecretServiceBackend>();
}

}  // namespace tallo::keystore
