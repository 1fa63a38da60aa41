#!/usr/bin/env bash
# Times `tallo-agent hook` from start to end against /bin/true, with a live hook sink draining
# the events, and prints the ratio of the medians (goal: at most 1.25). In the same run it counts
# the minor page faults of both processes (goal: the hook at most 15 above /bin/true), since every
# page the hook touches at start costs time on a virtual machine.
#
# Beside them it times hook_floor, a small C program that only reads its input and delivers one
# event: the floor for any hook on this machine. Its ratio to /bin/true is what the kernel, the
# loader and the listener cost before the hook does anything of its own; the hook's ratio to the
# floor is what the hook itself adds.
#
#   run.sh [--short] [--runs N] [--rounds K] [--agent PATH --sink PATH --start-cost PATH --floor PATH]
#
# Without --agent/--sink/--start-cost/--floor it configures and builds a Release tree in
# build-bench/ first. --short: few runs, for CI; it checks only that every run delivered its event,
# nothing that depends on timing or on the build type (a sanitizer build faults far more). Exit
# status 77 when hyperfine is not installed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
runs=1000
rounds=10
warmup=10
agent=""
sink=""
start_cost=""
floor=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --short) runs=30; rounds=3; warmup=2 ;;
    --runs) runs="$2"; shift ;;
    --rounds) rounds="$2"; shift ;;
    --agent) agent="$2"; shift ;;
    --sink) sink="$2"; shift ;;
    --start-cost) start_cost="$2"; shift ;;
    --floor) floor="$2"; shift ;;
    *) echo "usage: run.sh [--short] [--runs N] [--rounds K] [--agent PATH --sink PATH --start-cost PATH --floor PATH]" >&2
       exit 2 ;;
  esac
  shift
done

if ((rounds < 1 || runs < rounds)); then
  echo "run.sh: --runs ($runs) must be at least --rounds ($rounds), and --rounds at least 1" >&2
  exit 2
fi

if ! command -v hyperfine >/dev/null; then
  echo "run.sh: hyperfine is not installed; skipping" >&2
  exit 77
fi

if [[ -z "$agent" || -z "$sink" || -z "$start_cost" || -z "$floor" ]]; then
  build="$repo/build-bench"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLO_BUILD_TESTS=OFF >/dev/null
  ninja -C "$build" -j2 tallo-agent hook_sink hook_start_cost hook_floor >/dev/null
  agent="$build/bin/tallo-agent"
  sink="$build/bench/hook/hook_sink"
  start_cost="$build/bench/hook/hook_start_cost"
  floor="$build/bench/hook/hook_floor"
fi

# shellcheck source=bench/hook/sink.sh
source "$here/sink.sh"
start_hook_sink "$sink" run.sh

fixture="$repo/testdata/fixtures/hook-stdin/claude-PreToolUse.json"
input_args=()
if hyperfine --help | grep -q -- '--input' && [[ -f "$fixture" ]]; then
  input_args=(--input "$fixture")
else
  echo "run.sh: this hyperfine cannot feed standard input; the hook reads an empty one" >&2
fi

# Minor page faults, processor time and wall time first, the hook and /bin/true taking turns, with
# the sink running and the hook reading what hyperfine feeds it; each figure is the median over
# the runs of one process. Taking turns keeps the ratio fair on a loaded machine.
cost_runs=$((runs < 300 ? runs : 300))
cost_input=/dev/null
[[ ${#input_args[@]} -gt 0 ]] && cost_input="$fixture"
"$start_cost" --runs "$cost_runs" --input "$cost_input" \
  -- "$agent" hook --tool claude --event PreToolUse -- /bin/true -- "$floor" >"$work/cost.txt"
read -r _ _ _ hook_faults _ _ _ hook_cpu _ _ _ hook_wall _ < <(sed -n 1p "$work/cost.txt")
read -r _ _ _ true_faults _ _ _ true_cpu _ _ _ true_wall _ < <(sed -n 2p "$work/cost.txt")
read -r _ _ _ floor_faults _ _ _ floor_cpu _ _ _ floor_wall _ < <(sed -n 3p "$work/cost.txt")

# Then hyperfine, in rounds. hyperfine times one command after the other, and on a shared or
# virtual machine the speed drifts within a run by more than the goal's margin (/bin/true's median
# moved by a third between rounds here). Each round rotates the order of the three commands; the
# figures are the medians over the rounds of each round's ratio.
hook_cmd="$agent hook --tool claude --event PreToolUse"
cmds=("$hook_cmd" /bin/true "$floor")
for ((r = 0; r < rounds; r++)); do
  k=$((r % 3))
  hyperfine -N --warmup "$warmup" --runs "$((runs / rounds))" "${input_args[@]}" \
    --export-json "$work/round$r.json" "${cmds[@]:k}" "${cmds[@]:0:k}" >"$work/round$r.txt" 2>&1 ||
    { cat "$work/round$r.txt" >&2; exit 1; }
done
echo "hyperfine: $rounds rounds of $((runs / rounds)) runs each, after $warmup warm-up runs"

kill -TERM "$sink_pid"
read -r -t 10 line <&3 || line=""
wait "$sink_pid" || true
sink_pid=""
# The hook and the floor each deliver one event per run.
expected=$((2 * (rounds * (runs / rounds + warmup) + cost_runs)))
delivered=${line#events }
echo "events delivered: $delivered of $expected"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# Per command, the median of its runs in each round; per round, the ratios; the figures are the
# medians of the rounds' ratios.
read -r hook true_ floor_ hook_true floor_true hook_floor per_round < <(
  python3 - "$work" "$rounds" "$hook_cmd" "$floor" <<'PY'
import json, statistics, sys
work, rounds, hook, floor = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
name = {hook: "hook", "/bin/true": "true", floor: "floor"}
medians = {"hook": [], "true": [], "floor": []}
for r in range(rounds):
    with open(f"{work}/round{r}.json") as f:
        for result in json.load(f)["results"]:
            medians[name[result["command"]]].append(result["median"])
ratio = lambda a, b: statistics.median(x / y for x, y in zip(medians[a], medians[b]))
each = ",".join(f"{h / t:.2f}" for h, t in zip(medians["hook"], medians["true"]))
print(*(f"{statistics.median(medians[k]) * 1e6:.1f}" for k in ("hook", "true", "floor")),
      *(f"{ratio(a, b):.2f}" for a, b in (("hook", "true"), ("floor", "true"), ("hook", "floor"))),
      each)
PY
)
printf 'median: hook %s us, /bin/true %s us, ratio %s (goal <= 1.25; per round: %s)\n' \
  "$hook" "$true_" "$hook_true" "$per_round"
printf 'floor: hook_floor %s us, %s of /bin/true; the hook is %s of the floor\n' \
  "$floor_" "$floor_true" "$hook_floor"
printf 'minor faults (median of %d): hook %d, /bin/true %d, %d above (goal <= 15); hook_floor %d\n' \
  "$cost_runs" "$hook_faults" "$true_faults" "$((hook_faults - true_faults))" "$floor_faults"
printf 'taking turns (median of %d): wall hook %d us, /bin/true %d us, ratio %s; hook_floor %d us, ratio %s\n' \
  "$cost_runs" "$hook_wall" "$true_wall" "$(ratio "$hook_wall" "$true_wall")" \
  "$floor_wall" "$(ratio "$floor_wall" "$true_wall")"
printf 'taking turns, cpu (median of %d): hook %d us, /bin/true %d us, hook_floor %d us\n' \
  "$cost_runs" "$hook_cpu" "$true_cpu" "$floor_cpu"

if [[ "$delivered" != "$expected" ]]; then
  echo "run.sh: the sink received $delivered events, expected $expected" >&2
  exit 1
fi
