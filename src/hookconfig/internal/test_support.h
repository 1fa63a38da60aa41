// Helpers shared by this module's tests: the agent path the tests install and the two tools'
// hook targets.
#pragma once

#include "hookconfig/hookconfig.h"

namespace tallo::hookconfig::testing {

inline constexpr char kExe[] = "/opt/tallo/bin/tallo-agent";

inline HookTarget Claude() { return *hookTargetForTool("claude"); }
inline HookTarget Codex() { return *hookTargetForTool("codex"); }

}  // namespace tallo::hookconfig::testing
