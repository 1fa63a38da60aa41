// launchd: a LaunchAgent in the user's GUI domain, driven through launchctl.
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/internal/service_manager.h"
#include "platform/platform.h"

namespace tallo::platform {
namespace service_internal {

// Escapes one value for a plist <string>. '&', '<' and '>' become entities, and tab and newline
// pass through. Any other control character, U+FFFE, U+FFFF or a byte that is not UTF-8 fails the
// whole value. For example, "a<b" becomes "a&lt;b".
Result<std::string> XmlText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const auto [rune, len] = DecodeRune(value.substr(i));
    // DecodeRune reports a bad byte as U+FFFD of length 1. A real U+FFFD in the input is three
    // bytes long and passes.
    const bool invalid = rune == 0xFFFD && len == 1;  // not UTF-8
    if (invalid || (rune < 0x20 && rune != '\t' && rune != '\n') || rune == 0xFFFE ||
        rune == 0xFFFF) {
      return Fail(fmt::format("{} holds a character a property list cannot carry", Quote(value)));
    }
    switch (rune) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.append(value.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Writes the keys in a fixed order and sends the label, every argument and the log path through
// XmlText; the first value that XmlText rejects ends rendering with its error. RunAtLoad and
// KeepAlive both set to true make launchd start the job when it is loaded and again whenever it
// exits.
Result<std::string> RenderPlist(const DaemonConfig& config) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  // add appends one indented <string> line to doc at once, so values must be added in document
  // order.
  auto add = [&doc](std::string_view indent, std::string_view value) -> Status {
    auto text = XmlText(value);
    if (!text) return Fail(text.error());
    doc += fmt::format("{}<string>{}</string>\n", indent, *text);
    return {};
  };
  doc += "\t<key>Label</key>\n";
  if (auto st = add("\t", config.label); !st) return Fail(st.error());
  doc += "\t<key>ProgramArguments</key>\n\t<array>\n";
  for (const std::string& arg : config.args) {
    if (auto st = add("\t\t", arg); !st) return Fail(st.error());
  }
  doc +=
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>StandardOutPath</key>\n";
  // The same path serves both streams, so output and errors interleave in one log file.
  if (auto st = add("\t", config.log_path); !st) return Fail(st.error());
  doc += "\t<key>StandardErrorPath</key>\n";
  if (auto st = add("\t", config.log_path); !st) return Fail(st.error());
  doc +=
      "\t<key>ProcessType</key>\n"
      "\t<string>Background</string>\n"
      "</dict>\n"
      "</plist>\n";
  return doc;
}

}  // namespace service_internal

namespace {

using service_internal::RunServiceTool;
using service_internal::ToolRun;

class LaunchdManager final : public ServiceManager {
 public:
  // The domain and target are fixed from the current uid; uid 501, for example, gives "gui/501"
  // and "gui/501/com.vask.tallo.agent". bootstrap takes the domain and the other verbs take the
  // target.
  explicit LaunchdManager(ServiceManagerOptions options)
      : options_(std::move(options)),
        domain_(fmt::format("gui/{}", ::getuid())),
        target_(fmt::format("{}/{}", domain_, kDaemonLabel)) {}

  const ServiceNames& Names() const override {
    static constexpr ServiceNames kNames{"LaunchAgent", kDaemonLabel, "LaunchAgents dir", "plist"};
    return kNames;
  }

  Result<std::string> DefinitionPath() const override {
    auto home = HomeDir();
    if (!home) return Fail(home.error());
    return fmt::format("{}/Library/LaunchAgents/{}.plist", *home, kDaemonLabel);
  }

  Result<std::string> Render(const DaemonConfig& config) const override {
    return service_internal::RenderPlist(config);
  }

  Status CheckAvailable() override { return {}; }

  Status Load(const std::string& path) override {
    // A job loaded from an earlier definition would make bootstrap fail; whether one was there
    // does not matter.
    Launchctl({"bootout", target_}, false);
    // launchd may still be tearing the old job down; bootstrap fails until it has.
    const ToolRun boot = service_internal::RetryToolRun(
        [&] { return Launchctl({"bootstrap", domain_, path}, true); }, options_);
    if (!boot.status) return Fail(service_internal::ToolError("launchctl bootstrap", boot));
    // `kickstart -k` kills a running instance and starts the job again, so it runs right away. Its
    // result is ignored because bootstrap alone decides Load's outcome.
    Launchctl({"kickstart", "-k", target_}, false);
    return {};
  }

  // Any failure of print, including a timeout or a missing launchctl, is reported as a job that is
  // not loaded rather than as an error. Any job that prints is taken as loaded.
  Result<JobStatus> Query() override {
    const ToolRun run = Launchctl({"print", target_}, true);
    JobStatus status;
    if (!run.status) return status;
    status.loaded = true;
    for (std::string_view rest = run.output; !rest.empty();) {
      const size_t nl = rest.find('\n');
      const std::string_view line = TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Only these three kinds of lines are kept, trimmed and in print's order.
      if (line.starts_with("state =") || line.starts_with("pid =") ||
          line.starts_with("last exit code =")) {
        status.lines.emplace_back(line);
      }
    }
    return status;
  }

  // bootout both stops the job and takes it out of the gui domain.
  std::optional<std::string> Unload() override {
    const ToolRun run = Launchctl({"bootout", target_}, true);
    if (run.status) return std::nullopt;
    return service_internal::FailureText(run);
  }

  // Nothing is done here for launchd.
  void Forget() override {}

 private:
  // Unlike the systemd wrapper, this passes its arguments to launchctl unchanged.
  ToolRun Launchctl(const std::vector<std::string>& args, bool capture) {
    return RunServiceTool(Tool::kLaunchctl, args, capture, options_.deadline);
  }

  ServiceManagerOptions options_;
  std::string domain_;
  std::string target_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewLaunchdManager(ServiceManagerOptions options) {
  return std::make_unique<LaunchdManager>(std::move(options));
}

}  // namespace tallo::platform
