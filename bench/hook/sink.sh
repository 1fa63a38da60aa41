# Sourced by the scripts that run `tallo-agent hook` against a live hook sink (bench/hook/run.sh,
# scripts/hook-order.sh). start_hook_sink <sink program> <name for messages> makes a scratch
# directory $work, points HOME into it (the sink and the hook share HOME, so the hook finds the
# sink's socket), starts the sink with its output on descriptor 3 and waits for its "ready". The
# sink is stopped and $work removed when the script exits.
start_hook_sink() {
  local program=$1 name=$2 line
  work=$(mktemp -d /tmp/tallo-hook-XXXXXX)
  sink_pid=""
  trap stop_hook_sink EXIT
  export HOME="$work/home"
  mkdir -p "$HOME"
  unset TALLO_HOOK_DEBUG CLAUDE_CODE_SESSION_ID
  mkfifo "$work/sink.out"
  "$program" "$HOME" >"$work/sink.out" &
  sink_pid=$!
  exec 3<"$work/sink.out"
  read -r -t 10 line <&3 || { echo "$name: hook sink did not start" >&2; exit 1; }
  [[ "$line" == ready ]] || { echo "$name: hook sink: $line" >&2; exit 1; }
}

stop_hook_sink() {
  if [[ -n "$sink_pid" ]]; then kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
