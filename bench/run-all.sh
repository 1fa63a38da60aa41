#!/usr/bin/env bash
# Builds a Release tree in build-release/ and runs every benchmark against it, in full mode unless
# --short is given, then prints a summary: each benchmark's figures and goals, and its status.
#
#   run-all.sh [--short]
#
# Exit status: 0 when every benchmark ran (a missed goal is reported, not a failure, since the
# machine is shared); 1 when one of them failed (for example events lost); 2 on a usage error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
mode=()
case "${1:-}" in
  "") ;;
  --short) mode=(--short) ;;
  *) echo "usage: run-all.sh [--short]" >&2; exit 2 ;;
esac

build="$repo/build-release"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLO_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j2 tallo-agent hook_sink hook_start_cost hook_floor lan_fanout latency_bench throughput_bench idle_bench

agent="$build/bin/tallo-agent"
logs=$(mktemp -d /tmp/tallo-bench-logs-XXXXXX)
trap 'rm -rf "$logs"' EXIT

names=()
statuses=()
# run NAME PATTERN COMMAND...: runs one benchmark, keeps its output, remembers which of its lines
# (those matching PATTERN) go into the summary.
patterns=()
run() {
  local name=$1 pattern=$2
  shift 2
  echo "== $name: $*"
  local rc=0
  "$@" 2>&1 | tee "$logs/$name.log" || rc=$?
  names+=("$name")
  patterns+=("$pattern")
  statuses+=("$rc")
}

run hook '^median:|^floor:|^minor faults|^taking turns|^events delivered:' \
  "$here/hook/run.sh" "${mode[@]}" --agent "$agent" --sink "$build/bench/hook/hook_sink" \
  --start-cost "$build/bench/hook/hook_start_cost" --floor "$build/bench/hook/hook_floor"
run lan_fanout '^lan_fanout: [0-9]' "$build/bench/lan_fanout/lan_fanout" "${mode[@]}"
run latency '^latency: (p50|process)' "$build/bench/latency/latency_bench" "${mode[@]}" --agent "$agent"
run throughput '^throughput:' "$build/bench/throughput/throughput_bench" "${mode[@]}" --agent "$agent"
run latency_sessions '^latency: (p50|p99 with)' \
  "$build/bench/latency/latency_bench" "${mode[@]}" --sessions 4096 --agent "$agent"
run throughput_sessions '^throughput: .* live sessions:' \
  "$build/bench/throughput/throughput_bench" "${mode[@]}" --sessions 4096 --agent "$agent"
run idle '^idle:' "$build/bench/idle/idle_bench" "${mode[@]}" --agent "$agent"

echo
echo "== summary (${mode[*]:-full} mode, Release build in $build)"
failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  rc=${statuses[$i]}
  case "$rc" in
    0) verdict="ran" ;;
    77) verdict="skipped (tool missing)" ;;
    *) verdict="FAILED (exit status $rc)"; failed=1 ;;
  esac
  echo "$name: $verdict"
  grep -E "${patterns[$i]}" "$logs/$name.log" | sed 's/^/  /' || true
done
exit "$failed"
