// The sub-command handlers and the helpers several of them share.
//
// Each handler takes the arguments that follow the sub-command name and returns normally on
// success (the program then exits 0); failures end the process through Fatal or the handler's
// own exit status.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tallo::agent {

using Args = std::span<const std::string>;

void cmdPair(Args args);
void cmdServe(Args args);
void cmdHook(Args args);
void cmdInstallHooks(Args args);
void cmdInstallDaemon(Args args);
void cmdReport(Args args);
void cmdUninstall(Args args);

// Writes the seven usage lines to standard error.
void usage();

// Writes "tallo-agent: " + message + "\n" to standard error and exits with status 1 at once,
// without running any clean-up.
[[noreturn]] void FatalMessage(std::string_view message);
template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalMessage(fmt::format(format, std::forward<Args>(args)...));
}

// The computer's human-readable name, never empty.
std::string desktopDisplayName();
// The rules behind desktopDisplayName: the computer name without its duplicate counter, else the
// host name without ".local", else "desktop". Absent values are sources that failed.
std::string chooseDisplayName(const std::optional<std::string>& computer_name,
                              const std::optional<std::string>& host_name);
// The text without a trailing duplicate counter such as " (2)", trimmed.
std::string stripDupSuffix(std::string_view text);

}  // namespace tallo::agent
