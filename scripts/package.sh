#!/usr/bin/env bash
# Makes the package for this system from the work tree:
#   Debian/Ubuntu  dist/tallo_<version>_<arch>.deb, checked with lintian (no error allowed);
#   macOS          dist/Tallo-<version>.dmg, the app with tallo-agent inside it.
# It installs what it needs through scripts/setup.sh, then builds Release in a directory of its
# own (build-package, or TALLO_PACKAGE_BUILD_DIR) with only what is packaged: the programs, their
# manual pages and documents, no tests, tools or benchmarks. Last line: "package: made <path>".
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${TALLO_PACKAGE_BUILD_DIR:-build-package}
dist=dist
os=$(uname -s)

if [ "$os" = Linux ]; then
  for tool in dpkg-deb dpkg-shlibdeps lintian; do
    command -v "$tool" >/dev/null || {
      echo "package: $tool is missing: the Debian package is made on Debian or Ubuntu" >&2
      exit 1
    }
  done
  # The package's file dates are the release's, from the changelog: the same sources make the
  # same package.
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/debian/changelog -S Timestamp)
  export SOURCE_DATE_EPOCH
  desktop-file-validate packaging/linux/com.vask.Tallo.desktop
  generator=DEB
  # Debian's hardening flags (dpkg-buildflags, hardening=+all: fortified functions, stack
  # protector, full RELRO, ...), without its -g and -O2: Release's -O3 applies, and the package
  # carries no debug information.
  buildflags() {
    local flag out=""
    for flag in $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); do
      case $flag in -g | -O2) ;; *) out+=" $flag" ;; esac
    done
    echo "${out# }"
  }
  flags=(-DCMAKE_C_FLAGS="$(buildflags CPPFLAGS) $(buildflags CFLAGS)"
    -DCMAKE_CXX_FLAGS="$(buildflags CPPFLAGS) $(buildflags CXXFLAGS)"
    -DCMAKE_EXE_LINKER_FLAGS="$(buildflags LDFLAGS)")
else
  generator=DragNDrop
  flags=()
fi

# A unity build (one file per target) takes about half the time; the install step then needs
# only what tallo-dist builds, not everything.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON \
  -DTALLO_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${flags[@]}" >/dev/null
start=$SECONDS
ninja -C "$build" tallo-dist
echo "package: built in $((SECONDS - start)) s"

rm -rf "$build/packages"
(cd "$build" && cpack -G "$generator" >cpack.log) || {
  cat "$build/cpack.log" >&2
  exit 1
}
made=$(find "$build/packages" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.dmg' \))
if [ "$(echo "$made" | wc -l)" -ne 1 ] || [ -z "$made" ]; then
  echo "package: cpack made no single package in $build/packages: $made" >&2
  exit 1
fi
mkdir -p "$dist"
out="$dist/$(basename "$made")"
cp "$made" "$out"

if [ "$generator" = DEB ]; then
  echo "package: contents of $out"
  dpkg-deb --field "$out"
  dpkg-deb --contents "$out"
  echo "package: lintian $(lintian --version | awk '{print $2}')"
  # Every tag down to "info" is shown; an error fails the script.
  if lintian --fail-on error --display-info --tag-display-limit 0 "$out" >"$build/lintian.log" 2>&1; then
    status=0
  else
    status=$?
  fi
  if [ -s "$build/lintian.log" ]; then cat "$build/lintian.log"; else echo "(no tags)"; fi
  if [ "$status" -ne 0 ]; then
    echo "package: lintian reports errors (exit status $status)" >&2
    exit 1
  fi
  echo "package: lintian reports no error"
fi
echo "package: made $out"
