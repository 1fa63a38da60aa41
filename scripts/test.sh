#!/usr/bin/env bash
# The test command (CI runs it on a clean clone): installs what the build needs, then
#   0. checks, before anything is built, that the app's English translation is complete and is
#      what lupdate makes of the sources now (the CTest test app_translations, which the first
#      stage runs again with every other test);
#   1. builds everything — agent, tools, benchmarks, the desktop app and every test — with g++,
#      AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors, and runs every test
#      (the benchmarks in their short mode included);
#   2. builds the agent, the tools and their tests with clang 19 and libc++ (the toolchain family
#      of macOS), warnings as errors, and runs those tests too;
#   3. builds the fuzz targets (clang 19, libFuzzer) and runs each briefly over its corpus;
#   4. as root on Debian: makes the Debian package, installs it, runs the installed agent end to
#      end, and purges it again (packaging/test-package.sh; left out elsewhere).
# TALLO_TEST_STAGES=translations, =gcc, =clang, =fuzz or =package runs one stage only (or a list,
# such as "gcc clang"). Each test case has a time limit.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
stages=${TALLO_TEST_STAGES:-translations gcc clang fuzz package}
# One file per target instead of one per source: about half the build time, and it keeps the
# sources free of file-local name clashes.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLO_WERROR=ON -DCMAKE_UNITY_BUILD=ON)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

stage() {
  local name=$1 dir=$2
  shift 2
  echo "test: === $name ==="
  local start=$SECONDS
  cmake -S . -B "$dir" "${common[@]}" "$@" >/dev/null
  ninja -C "$dir"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
  echo "test: $name passed in $((SECONDS - start)) s"
}

# The translation check needs only a configured tree (it runs lupdate, nothing built), so a text
# without its English fails in seconds instead of after the first build.
translations_stage() {
  echo "test: === the app's translation ==="
  local dir=build-translations
  cmake -S . -B "$dir" "${common[@]}" >/dev/null
  ctest --test-dir "$dir" -R '^app_translations$' --output-on-failure --no-tests=error
  echo "test: the translation is complete"
}

# Every fuzz target for a few seconds over its checked-in corpus (scripts/fuzz.sh runs them long).
# Apple's clang has no libFuzzer, so the stage runs where clang 19 does.
fuzz_stage() {
  echo "test: === fuzz targets, a few seconds each ==="
  if ! command -v clang++-19 >/dev/null; then
    echo "test: no clang++-19 here; the fuzz stage is left out"
    return
  fi
  local start=$SECONDS
  TALLO_FUZZ_BUILD_DIR=build-fuzz bash scripts/fuzz.sh all "${TALLO_FUZZ_SECONDS:-5}"
  echo "test: fuzz targets passed in $((SECONDS - start)) s"
}

# The Debian package made, installed, run and purged: only as root on Debian, which CI is.
package_stage() {
  echo "test: === Debian package: made, installed, run, purged ==="
  local start=$SECONDS status=0
  bash packaging/test-package.sh || status=$?
  case $status in
    0) echo "test: Debian package passed in $((SECONDS - start)) s" ;;
    77) echo "test: the Debian package stage is left out here" ;;
    *) return "$status" ;;
  esac
}

for s in $stages; do
  case $s in
    translations) translations_stage ;;
    gcc) stage "g++, AddressSanitizer + UndefinedBehaviorSanitizer" "${TALLO_TEST_BUILD_DIR:-build-asan}" \
           -DTALLO_SANITIZE=ON ;;
    clang)
      if [ "$(uname -s)" = Darwin ]; then
        echo "test: on macOS the first stage already used Apple clang and libc++"
        continue
      fi
      # Debian's Qt is built against libstdc++, so the app is left to the first stage. Without
      # the precompiled header, so that a file missing an #include fails here.
      stage "clang 19, libc++" build-clang -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
        -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DTALLO_BUILD_APP=OFF \
        -DTALLO_PCH=OFF ;;
    fuzz) fuzz_stage ;;
    package) package_stage ;;
    *) echo "test: unknown stage $s (want translations, gcc, clang, fuzz or package)" >&2; exit 2 ;;
  esac
done
