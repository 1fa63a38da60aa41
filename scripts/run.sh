#!/usr/bin/env bash
# The main job: installs what the build needs, builds tallo-agent, pairs a phone if this machine
# has no pairing secret yet, and runs the service in the foreground. On Linux the pairing secret
# lives in the embedded file keystore (~/.tallo/pairing-secret) unless TALLO_KEYSTORE says otherwise.
# Extra arguments go to `tallo-agent serve` (for example --addr=:47600 or --relay <url>).
#
# `scripts/run.sh --app` instead builds the desktop control app Tallo (with the agent it ships)
# and starts it; the app installs, checks, repairs, pairs and removes everything from its window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if [ "${1:-}" = --app ]; then
  shift
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLO_BUILD_TESTS=OFF >/dev/null
  ninja -C build-release Tallo tallo-agent
  if [ "$(uname -s)" = Linux ]; then
    export TALLO_KEYSTORE=${TALLO_KEYSTORE:-file}
  fi
  if [ "$(uname -s)" = Darwin ]; then
    exec open -W build-release/bin/Tallo.app --args "$@"
  fi
  exec build-release/bin/Tallo "$@"
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLO_BUILD_TESTS=OFF >/dev/null
ninja -C build-release tallo-agent
agent=build-release/bin/tallo-agent

if [ "$(uname -s)" = Linux ]; then
  export TALLO_KEYSTORE=${TALLO_KEYSTORE:-file}
fi
if [ "${TALLO_KEYSTORE:-}" = file ] && [ -s "$HOME/.tallo/pairing-secret" ]; then
  echo "run: already paired (pass --rotate to 'tallo-agent pair --qr' to pair a new phone)"
else
  "$agent" pair --qr
fi
exec "$agent" serve "$@"
