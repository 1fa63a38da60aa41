#include "agent/commands.h"

namespace tallo::agent {

void cmdServe(Args) { fatal("this sub-command is not available yet in this build"); }

}  // namespace tallo::agent
