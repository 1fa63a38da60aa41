#include "cli/commands.h"

namespace tallo::cli {

void cmdUninstall(Args) { fatal("this sub-command is not available yet in this build"); }

}  // namespace tallo::cli
