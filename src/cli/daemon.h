// The login service steps that `install-daemon` and `uninstall` share.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tallo::cli {

// Writes `text` to standard output at once, so that no line is lost when a later step ends the
// process through fatal.
void WriteOut(std::string_view text);

// Unloads the job and deletes its definition at `path`, writing "(job was not loaded: …)" when
// unloading failed and then "removed <kind> <job>". A definition that cannot be deleted (other
// than a missing one) is fatal.
void daemonUninstall(platform::ServiceManager& manager, const std::string& path);

}  // namespace tallo::cli
