#!/usr/bin/env bash
# Runs the libFuzzer targets under fuzz/: scripts/fuzz.sh [target|all] [seconds]
#   target   one target name (e.g. json_fuzz) or "all" (the default)
#   seconds  how long each target runs (default 600)
# Builds the fuzz configuration first (clang 19, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in TALLO_FUZZ_BUILD_DIR (default build-fuzz). Each target starts
# from its checked-in seeds in fuzz/corpus/<target>/, which are only read; inputs it finds go to
# <build dir>/corpus/<target>/, and a crashing input to <build dir>/artifacts/. Extra libFuzzer
# flags may be given in TALLO_FUZZ_FLAGS (e.g. "-workers=2 -jobs=2"). Stops at the first target
# that fails; prints each target's executions and executions per second.
set -euo pipefail
cd "$(dirname "$0")/.."

which=${1:-all}
seconds=${2:-600}
dir=${TALLO_FUZZ_BUILD_DIR:-build-fuzz}
targets=(event_line_fuzz hook_stdin_fuzz lan_wire_fuzz lan_frame_fuzz phone_frame_fuzz
         qr_payload_fuzz cloud_report_fuzz relay_request_fuzz flags_fuzz report_slots_fuzz
         hook_settings_fuzz codex_trust_fuzz json_fuzz)
if [ "$which" != all ]; then
  found=
  for t in "${targets[@]}"; do [ "$t" = "$which" ] && found=1; done
  if [ -z "$found" ]; then
    echo "fuzz: unknown target $which (want one of: ${targets[*]}, or all)" >&2
    exit 2
  fi
  targets=("$which")
fi

# The dictionary that helps each target, if any.
dict_of() {
  case $1 in
    lan_wire_fuzz|report_slots_fuzz) ;;
    flags_fuzz) echo fuzz/flags.dict ;;
    codex_trust_fuzz) echo fuzz/codex_trust.dict ;;
    relay_request_fuzz) echo fuzz/relay.dict ;;
    *) echo fuzz/json.dict ;;
  esac
}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-19 \
  -DCMAKE_CXX_COMPILER=clang++-19 -DTALLO_FUZZ=ON >/dev/null
ninja -C "$dir" "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$dir/artifacts"
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  dict=$(dict_of "$t")
  log="$dir/artifacts/$t.log"
  echo "fuzz: $t for $seconds s"
  # shellcheck disable=SC2086 # TALLO_FUZZ_FLAGS is a list of flags
  if ! "$dir/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
      ${dict:+-dict="$dict"} ${TALLO_FUZZ_FLAGS:-} "$dir/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: $t failed; the input is in $dir/artifacts/, the whole log in $log" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  echo "fuzz: $t: ${runs:-?} executions in ${time:-?} s ($(( ${runs:-0} / (${time:-1} > 0 ? ${time:-1} : 1) )) exec/s)"
done
