// The sub-command handlers and the helpers several of them share.
//
// Each handler takes the arguments that follow the sub-command name and returns normally on
// success (the program then exits 0); failures end the process through fatal (or FatalMessage)
// or the handler's own exit status.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pairing/pairing.h"

namespace tallo::cli {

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
// Writes "tallo-agent <version>" and a line feed to standard output.
void PrintVersion();

// Writes "tallo-agent: " + message + "\n" to standard error and exits with status 1 at once,
// without running any clean-up.
[[noreturn]] void FatalMessage(std::string_view message);
template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalMessage(fmt::format(format, std::forward<Args>(args)...));
}

// The key material of the stored pairing secret, or a fatal exit: "no pairing yet — run
// `tallo-agent pair --dev` first", "read pairing secret: %v", "derive key material: %v". The
// secret and the material wipe themselves when they go.
pairing::Material LoadMaterial();

}  // namespace tallo::cli
