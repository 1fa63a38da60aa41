# Homebrew formula for tallo-agent, the command-line agent of Tallo, with its manual page.
# (The desktop app is the disk image that scripts/package.sh makes on macOS.)
#
#   brew install --formula ./packaging/homebrew/tallo.rb
#
# It builds from a release tarball: the sources of a tagged release, for example made with
#   git archive --format=tar.gz --prefix=tallo-0.1.0/ -o tallo-0.1.0.tar.gz v0.1.0
# and published where `url` points. No release has been published yet, so `homepage`, `url` and
# `sha256` below are placeholders (".invalid" names no real host): at a release, set `url` to the
# tarball and `sha256` to the output of `shasum -a 256 tallo-0.1.0.tar.gz`.
#
# Dependencies: the libraries of scripts/setup.sh's macOS list that the agent is built from.
# The rest of that list (googletest, google-benchmark, hyperfine, zbar, python, qt, ccache) is
# for the tests, benchmarks and the desktop app, none of which this formula builds.
class Tallo < Formula
  desc "See on your phone what your AI coding assistants are doing"
  homepage "https://tallo.invalid/"
  url "https://tallo.invalid/releases/tallo-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  # The authors have not chosen a licence yet (all rights reserved).
  license :cannot_represent

  depends_on "asio" => :build
  depends_on "cmake" => :build
  depends_on "fmt" => :build
  # Linked in statically (libsodium.a), so the hook command loads one library fewer at start.
  depends_on "libsodium" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkg-config" => :build
  # Opened at run time: libcurl for the cloud relay (--relay), libqrencode for `pair --qr`.
  depends_on "curl"
  depends_on "qrencode"

  def install
    # Only the agent and its manual page: no app, tests, tools or benchmarks.
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja",
           "-DTALLO_BUILD_APP=OFF", "-DTALLO_BUILD_TESTS=OFF", *std_cmake_args
    system "cmake", "--build", "build", "--target", "tallo-dist"
    bin.install "build/bin/tallo-agent"
    man1.install "build/man/tallo-agent.1"
  end

  def caveats
    <<~EOS
      Set up Claude Code's hooks, the phone and the login service with:
        tallo-agent install-hooks
        tallo-agent pair --qr
        tallo-agent install-daemon
      The hooks name #{HOMEBREW_PREFIX}/bin/tallo-agent and keep working after an upgrade;
      the login service names the versioned program, so run `tallo-agent install-daemon`
      again after `brew upgrade tallo`.
    EOS
  end

  test do
    assert_equal "tallo-agent #{version}", shell_output("#{bin}/tallo-agent --version").strip
    assert_match "Usage of serve:", shell_output("#{bin}/tallo-agent serve -h 2>&1")
    # The hooks go into a settings file of the test's own and name the installed program.
    settings = testpath/"settings.json"
    system bin/"tallo-agent", "install-hooks", "--settings", settings
    assert_match "#{bin}/tallo-agent hook --tool claude --event Stop", settings.read
    assert_predicate man1/"tallo-agent.1", :exist?
  end
end
