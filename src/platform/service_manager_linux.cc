// The systemd user instance: a user unit, driven through `systemctl --user`.
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/internal/service_manager.h"
#include "platform/platform.h"

namespace tallo::platform {
namespace service_internal {
namespace {

// A line feed or another control character would end or corrupt a unit file line.
bool HasControl(std::string_view s) {
  // Works byte by byte, so the bytes of multibyte UTF-8 characters, all 0x80 or above, never count
  // as control characters.
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Specifiers ("%h", "%n", ...) are expanded in every value that accepts them; "%%" is a "%".
std::string EscapeSpecifiers(std::string_view s) {
  std::string out;
  for (const char c : s) {
    // Doubling each '%' turns "a%h" into "a%%h", which systemd reads back as the literal "a%h".
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

// Renders one ExecStart word. A word is wrapped in double quotes, with C-style escapes inside,
// when it is empty or holds white space, quotes, a backslash, ';', a control character or invalid
// UTF-8. '%' is always doubled, and '$' is doubled only in arguments. For example, the argument `a
// b$` becomes `"a b$$"`, while `--flag` stays bare.
Result<std::string> SystemdWord(std::string_view arg, bool program) {
  if (program) {
    // systemd refuses a program path with quotes, backslashes or control characters.
    for (const char c : arg) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7f || c == '"' || c == '\'' || c == '\\') {
        return Fail(fmt::format(
            "program path {} holds a quote, backslash or control character, which systemd cannot "
            "start a program from; move tallo-agent to a directory without such characters",
            Quote(arg)));
      }
    }
  }
  // An empty word is quoted so that it still stands as an empty argument. The scan stops at the
  // first character that needs quoting.
  bool quote = arg.empty();
  for (size_t i = 0; i < arg.size() && !quote;) {
    const auto [rune, len] = DecodeRune(arg.substr(i));
    quote = (rune == 0xFFFD && len == 1) || rune < 0x20 || rune == 0x7f || rune == ' ' ||
            rune == '"' || rune == '\'' || rune == '\\' || rune == ';';
    i += len;
  }
  std::string out;
  if (quote) out += '"';
  for (size_t i = 0; i < arg.size();) {
    const auto [rune, len] = DecodeRune(arg.substr(i));
    const auto b = static_cast<unsigned char>(arg[i]);
    // Escapes appear only inside quotes, because this same test set quote above. An invalid byte,
    // which DecodeRune reports as U+FFFD with length 1, is written as \xNN from the raw byte, so
    // nothing of it is lost.
    if ((rune == 0xFFFD && len == 1) || rune < 0x20 || rune == 0x7f) {
      switch (rune) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += "\\x"; AppendHex(out, b, 2);
      }
    } else if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (rune == '%') {
      out += "%%";
    } else if (rune == '$' && !program) {
      // The program path is not subject to environment expansion; arguments are.
      out += "$$";
    } else {
      // Everything else is copied whole, including valid multibyte UTF-8 and ';', which can only
      // appear here inside quotes.
      out.append(arg.substr(i, len));
    }
    i += len;
  }
  if (quote) out += '"';
  return out;
}

// Joins the rendered words with single spaces into one ExecStart line and points both output
// streams at the same log file in append mode. Rendering fails on an empty args list, on a program
// path that SystemdWord refuses, or on a log path with a control character.
Result<std::string> RenderSystemdUnit(const DaemonConfig& config) {
  if (config.args.empty()) return Fail("no program to run");
  std::string exec;
  for (size_t i = 0; i < config.args.size(); ++i) {
    auto word = SystemdWord(config.args[i], i == 0);
    if (!word) return Fail(word.error());
    if (i > 0) exec += ' ';
    exec += *word;
  }
  // The log path is taken literally up to the line end, specifiers aside.
  if (HasControl(config.log_path)) {
    return Fail(fmt::format("log path {} holds a control character", Quote(config.log_path)));
  }
  // Unlike ExecStart words, the log path gets neither quotes nor '$' doubling; only specifiers are
  // escaped.
  const std::string log = EscapeSpecifiers(config.log_path);
  return fmt::format(
      "[Unit]\n"
      "Description=Tallo agent: AI coding session states for the paired phone\n"
      // Restart=always alone gives up after five quick restarts; the service must always return.
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "Restart=always\n"
      "RestartSec=1\n"
      "StandardOutput=append:{}\n"
      "StandardError=append:{}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      exec, log, log);
}

}  // namespace service_internal

namespace {

using service_internal::RunServiceTool;
using service_internal::ToolRun;

// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
Result<std::string> ConfigHome() {
  // Only a value that starts with '/' is used, e.g. "/x/cfg". An empty or relative value such as
  // "cfg" falls back to the home directory's .config.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::string(xdg);
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return *home + "/.config";
}

// Parses the KEY=value lines of `systemctl show`. The value is everything after the first '=', so
// it may itself contain '='. Lines without '=' are dropped, and a repeated key keeps its first
// value because emplace never overwrites.
std::map<std::string, std::string> ParseProperties(std::string_view text) {
  std::map<std::string, std::string> props;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      props.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
  }
  return props;
}

// Every call goes through Systemctl, which puts --user first and applies options_.deadline. The
// object keeps no state beyond its options.
class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(ServiceManagerOptions options) : options_(std::move(options)) {}

  const ServiceNames& Names() const override {
    static constexpr ServiceNames kNames{"systemd user unit", kSystemdUnitName,
                                         "systemd user unit dir", "unit"};
    return kNames;
  }

  Result<std::string> DefinitionPath() const override {
    auto config = ConfigHome();
    if (!config) return Fail(config.error());
    return fmt::format("{}/systemd/user/{}", *config, kSystemdUnitName);
  }

  Result<std::string> Render(const DaemonConfig& config) const override {
    return service_internal::RenderSystemdUnit(config);
  }

  // Containers and sessions without a user instance (no session bus) cannot run the unit; the
  // loading steps would fail anyway, so say so before anything is written.
  Status CheckAvailable() override {
    // Asking only for the Version property is a cheap call that succeeds only when the user
    // instance answers.
    const ToolRun run = Systemctl({"show", "--property=Version"}, true);
    if (run.status) return {};
    return Fail(Unavailable(run));
  }

  // The path is unused because systemctl addresses the unit by name, and DefinitionPath put it in
  // the user unit directory. The steps run in order: daemon-reload so systemd reads the new file,
  // enable for starting at login, restart so a running old copy is replaced. Each step is retried
  // on its own, and the first step that runs out of attempts ends Load, leaving the later steps
  // unrun.
  Status Load(const std::string&) override {
    const std::string unit(kSystemdUnitName);
    const std::vector<std::vector<std::string>> steps = {
        {"daemon-reload"}, {"enable", unit}, {"restart", unit}};
    for (const auto& step : steps) {
      const ToolRun run =
          service_internal::RetryToolRun([&] { return Systemctl(step, true); }, options_);
      if (!run.status) return Fail(service_internal::ToolError("systemctl " + step[0], run));
    }
    return {};
  }

  Result<JobStatus> Query() override {
    const ToolRun run = Systemctl({"show", std::string(kSystemdUnitName),
                                   "--property=LoadState,ActiveState,MainPID,ExecMainStatus"},
                                  true);
    // Any systemctl failure here gets the same message as CheckAvailable.
    if (!run.status) return Fail(Unavailable(run));
    const auto props = ParseProperties(run.output);
    auto value = [&props](const std::string& key) -> std::optional<std::string> {
      auto it = props.find(key);
      if (it == props.end()) return std::nullopt;
      return it->second;
    };
    JobStatus status;
    // A missing property counts as empty, which makes loaded false.
    const auto active = value("ActiveState").value_or("");
    // "activating" covers the pause between restarts; "inactive" and "failed" mean nothing
    // will start it again.
    status.loaded = value("LoadState").value_or("") == "loaded" &&
                    (active == "active" || active == "activating" || active == "deactivating" ||
                     active == "reloading");
    // Lines are added only for properties that systemctl printed, always in the order state, pid,
    // last exit code.
    if (auto v = value("ActiveState")) status.lines.push_back("state = " + *v);
    if (auto v = value("MainPID")) status.lines.push_back("pid = " + *v);
    if (auto v = value("ExecMainStatus")) status.lines.push_back("last exit code = " + *v);
    return status;
  }

  // `disable --now` removes the enable link and stops the running service in one call.
  std::optional<std::string> Unload() override {
    const ToolRun run = Systemctl({"disable", "--now", std::string(kSystemdUnitName)}, true);
    if (run.status) return std::nullopt;
    return service_internal::FailureText(run);
  }

  // Runs without capture and drops the result, since Forget reports nothing.
  void Forget() override { Systemctl({"daemon-reload"}, false); }

 private:
  // args is taken by value so that --user can be put in front without touching the caller's
  // vector.
  ToolRun Systemctl(std::vector<std::string> args, bool capture) {
    args.insert(args.begin(), "--user");
    return RunServiceTool(Tool::kSystemctl, args, capture, options_.deadline);
  }

  // Quotes systemctl's failure and, when there is any, its trimmed output, then points the user at
  // `tallo-agent serve`. The original error is kept as the wrapped cause.
  static Error Unavailable(const ToolRun& run) {
    const std::string_view said = TrimSpace(run.output);
    return Error::Wrap(
        fmt::format(
            "no systemd user service manager is reachable from this session (systemctl --user: "
            "{}{}{}), so nothing can start the agent at login here; run `tallo-agent serve` "
            "by hand instead (with the same --addr/--relay flags), in a terminal or from "
            "your session's startup programs",
            run.status.error().Message(), said.empty() ? "" : ": ", said),
        run.status.error());
  }

  ServiceManagerOptions options_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewSystemdManager(ServiceManagerOptions options) {
  return std::make_unique<SystemdManager>(std::move(options));
}

}  // namespace tallo::platform
