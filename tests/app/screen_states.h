// Drives the real control window, over the fake agent in a scratch home, into each of its screen
// states, in the language installed at the time. The screenshot tool pictures each state; the
// window tests read every text on screen in each.
#pragma once

#include <QString>
#include <functional>

#include "app/content_view.h"

namespace tallo::app::testing {

// The screen states, named as their pictures in docs/screenshots/<language>/.
inline constexpr const char* kScreenStates[] = {
    "setup",
    "progress",
    "installed-healthy",
    "qr-valid",
    "qr-expired",
    "daemon-down-first",
    "daemon-down-second",
    "claude-hooks-missing",
    "codex-needs-trust",
    "agent-unavailable",
    "check-failed",
    "error-line",
    "uninstall-confirm",
};

// Calls visit(name, window) once for every screen state, in the order of kScreenStates, with a
// window just brought into that state and nothing left loading; for "uninstall-confirm" the
// confirmation is open (window.uninstallConfirmation()). "qr-valid" is the window of
// "installed-healthy" again. Returns an empty string, or which state was not reached in time.
QString visitScreenStates(const std::function<void(const char* name, ContentView& window)>& visit);

}  // namespace tallo::app::testing
