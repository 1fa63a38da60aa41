#!/usr/bin/env bash
# The main job: installs what the build needs, builds tallo-agent, installs it at
# ~/.tallo/bin/tallo-agent, puts its hook command into Claude Code's settings (and Codex's hooks
# file when Codex is present), pairs a phone if this machine has no pairing secret yet, and runs
# the service in the foreground. Running it again changes nothing that is already right.
#
#   scripts/run.sh [serve flags]     the service in the foreground, e.g. --relay <url>
#   scripts/run.sh --daemon [flags]  instead of the foreground, the login service (launchd on
#                                    macOS, a systemd user unit on Linux) runs it from now on
#   scripts/run.sh --app             builds and starts the desktop control app Tallo instead
#
# On Linux the pairing secret lives in the embedded file keystore (~/.tallo/pairing-secret)
# unless TALLO_KEYSTORE says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=serve
case "${1:-}" in
  --app) mode=app; shift ;;
  --daemon) mode=daemon; shift ;;
esac

bash scripts/setup.sh
if [ "$(uname -s)" = Linux ]; then
  export TALLO_KEYSTORE=${TALLO_KEYSTORE:-file}
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLO_BUILD_TESTS=OFF >/dev/null

if [ "$mode" = app ]; then
  ninja -C build-release Tallo tallo-agent
  if [ "$(uname -s)" = Darwin ]; then
    exec open -W build-release/bin/Tallo.app --args "$@"
  fi
  exec build-release/bin/Tallo "$@"
fi

ninja -C build-release tallo-agent

# The installed copy is what hooks and the login service run. A new file is renamed into place,
# so a hook or service starting meanwhile never sees a half-written program.
agent="$HOME/.tallo/bin/tallo-agent"
mkdir -p "$HOME/.tallo/bin"
chmod 700 "$HOME/.tallo"
updated=0
if cmp -s build-release/bin/tallo-agent "$agent"; then
  echo "run: $agent is up to date"
else
  tmp="$agent.new.$$"
  cp build-release/bin/tallo-agent "$tmp"
  chmod 755 "$tmp"
  mv -f "$tmp" "$agent"
  updated=1
  echo "run: installed $agent"
fi

# Installs the hooks of one tool unless they are there already, pointing at this agent.
hooks() {
  local tool=$1 name=$2 file=$3 status
  status=$("$agent" install-hooks --tool "$tool" --check --json 2>/dev/null || true)
  if [[ "$status" != *'"status":"hooks_missing"'* && "$status" == *'"status":'* ]] &&
    grep -qF -- "$agent hook --tool $tool " "$file" 2>/dev/null; then
    echo "run: $name hooks are installed in $file"
    if [[ "$status" == *'"status":"needs_trust"'* ]]; then
      echo "run: Codex has not trusted them yet: open Codex, run /hooks and trust the Tallo hook commands."
    fi
  else
    "$agent" install-hooks --tool "$tool"
  fi
}
hooks claude "Claude Code" "$HOME/.claude/settings.json"
codex_home=${CODEX_HOME:-$HOME/.codex}
if command -v codex >/dev/null 2>&1 || [ -n "${CODEX_HOME:-}" ] || [ -d "$HOME/.codex" ]; then
  hooks codex Codex "$codex_home/hooks.json"
else
  echo "run: Codex not found (no codex command, CODEX_HOME or ~/.codex); its hooks are left out"
fi

if [ "${TALLO_KEYSTORE:-}" = file ] && [ -s "$HOME/.tallo/pairing-secret" ]; then
  echo "run: already paired (run '$agent pair --qr --rotate' to pair a new phone)"
else
  "$agent" pair --qr
fi

if [ "$mode" = daemon ]; then
  if [ "$updated" = 0 ] && [ $# -eq 0 ] && "$agent" install-daemon --check >/dev/null 2>&1; then
    echo "run: the login service is installed and running"
  else
    "$agent" install-daemon "$@"
  fi
  exec "$agent" install-daemon --check
fi
exec "$agent" serve "$@"
