#!/usr/bin/env bash
# Installs every build and test dependency: Debian's packages on Linux, Homebrew's on macOS.
# Safe to re-run: what is present is skipped, and nothing is downloaded outside the package
# manager.
set -euo pipefail

if [ "$(uname -s)" = Darwin ]; then
  # Homebrew's formulas for the same libraries and tools (the compiler is Apple clang from the
  # Xcode command line tools; fonts and Xvfb are not needed on macOS; qt brings lupdate and
  # lrelease too). The disk image needs nothing more: hdiutil is part of macOS, macdeployqt part
  # of qt.
  formulas=(
    cmake ninja pkg-config ccache
    libsodium nlohmann-json fmt asio curl qrencode
    googletest google-benchmark hyperfine zbar python qt
  )
  command -v brew >/dev/null || {
    echo "setup: Homebrew is needed on macOS (https://brew.sh), then run this again" >&2
    exit 1
  }
  missing=()
  for f in "${formulas[@]}"; do
    brew list --formula "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    brew install "${missing[@]}"
  else
    echo "setup: all packages present"
  fi
  exit 0
fi

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libsodium-dev nlohmann-json3-dev libfmt-dev libasio-dev
  libcurl4-openssl-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine zbar-tools libzbar-dev python3
  # The desktop app and its tests and screenshots.
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins fonts-noto-cjk xvfb xauth
  # Qt's translation tools (lupdate, lrelease) and their CMake functions, for the app's English.
  qt6-l10n-tools qt6-tools-dev qt6-tools-dev-tools
  # The second toolchain (clang 19 with libc++, the macOS family), its sanitizer and fuzzer
  # runtimes.
  clang-19 libc++-19-dev libc++abi-19-dev libclang-rt-19-dev
  # The linker that lays out the hook command's code for a quick start.
  lld-19
  # The Debian package (scripts/package.sh) and its test: dpkg-shlibdeps, file (which CPack
  # uses to find the programs), lintian, the desktop entry's validator, man -w.
  dpkg-dev file lintian desktop-file-utils man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
