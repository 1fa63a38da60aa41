#!/usr/bin/env bash
# Renders every screen state of the desktop app Tallo in both of its languages to
# docs/screenshots/zh/*.png and docs/screenshots/en/*.png. The real window is driven by a fake
# agent in a scratch home and drawn offscreen, so no display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${TALLO_SCREENSHOT_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$build" tallo-app-screenshots
mkdir -p docs/screenshots
QT_QPA_PLATFORM=offscreen "$build/tests/app/tallo-app-screenshots" docs/screenshots
