#!/usr/bin/env bash
# Times `tallo-agent hook` from start to end against /bin/true, with a live hook sink draining
# the events, and prints the ratio of the medians (goal: at most 1.5).
#
#   run.sh [--short] [--runs N] [--agent PATH --sink PATH]
#
# Without --agent/--sink it configures and builds a Release tree in build-bench/ first.
# --short: few runs, for CI; it checks that every run delivered its event. Exit status 77 when
# hyperfine is not installed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
runs=1000
warmup=50
agent=""
sink=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --short) runs=30; warmup=5 ;;
    --runs) runs="$2"; shift ;;
    --agent) agent="$2"; shift ;;
    --sink) sink="$2"; shift ;;
    *) echo "usage: run.sh [--short] [--runs N] [--agent PATH --sink PATH]" >&2; exit 2 ;;
  esac
  shift
done

if ! command -v hyperfine >/dev/null; then
  echo "run.sh: hyperfine is not installed; skipping" >&2
  exit 77
fi

if [[ -z "$agent" || -z "$sink" ]]; then
  build="$repo/build-bench"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLO_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" -j2 tallo-agent hook_sink >/dev/null
  agent="$build/bin/tallo-agent"
  sink="$build/bench/hook/hook_sink"
fi

work=$(mktemp -d /tmp/tallo-hook-bench-XXXXXX)
sink_pid=""
cleanup() {
  if [[ -n "$sink_pid" ]]; then kill "$sink_pid" 2>/dev/null || true; wait "$sink_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The sink and the hook share HOME, so the hook finds the sink's socket.
export HOME="$work/home"
mkdir -p "$HOME"
unset TALLO_HOOK_DEBUG CLAUDE_CODE_SESSION_ID
mkfifo "$work/sink.out"
"$sink" "$HOME" >"$work/sink.out" &
sink_pid=$!
exec 3<"$work/sink.out"
read -r -t 10 line <&3 || { echo "run.sh: hook sink did not start" >&2; exit 1; }
[[ "$line" == ready ]] || { echo "run.sh: hook sink: $line" >&2; exit 1; }

fixture="$repo/testdata/fixtures/hook-stdin/claude-PreToolUse.json"
input_args=()
if hyperfine --help | grep -q -- '--input' && [[ -f "$fixture" ]]; then
  input_args=(--input "$fixture")
else
  echo "run.sh: this hyperfine cannot feed standard input; the hook reads an empty one" >&2
fi

hyperfine -N --warmup "$warmup" --runs "$runs" "${input_args[@]}" --export-json "$work/times.json" \
  "$agent hook --tool claude --event PreToolUse" /bin/true

kill -TERM "$sink_pid"
read -r -t 10 line <&3 || line=""
wait "$sink_pid" || true
sink_pid=""
expected=$((runs + warmup))
delivered=${line#events }
echo "events delivered: $delivered of $expected"

# The medians in command order: the hook first, /bin/true second.
medians=($(grep -o '"median": *[0-9.eE+-]*' "$work/times.json" | sed 's/.*: *//'))
hook=${medians[0]}
true_=${medians[1]}
ratio=$(awk -v a="$hook" -v b="$true_" 'BEGIN { printf "%.2f", a / b }')
printf 'median: hook %.1f us, /bin/true %.1f us, ratio %s (goal <= 1.5)\n' \
  "$(awk -v a="$hook" 'BEGIN { print a * 1e6 }')" "$(awk -v b="$true_" 'BEGIN { print b * 1e6 }')" "$ratio"

if [[ "$delivered" != "$expected" ]]; then
  echo "run.sh: the sink received $delivered events, expected $expected" >&2
  exit 1
fi
