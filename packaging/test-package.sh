#!/usr/bin/env bash
# End-to-end test of the Debian package, as CI runs it (as root, on a Debian machine):
#   1. makes the package with scripts/package.sh (lintian included);
#   2. installs it with dpkg -i (apt-get -f install only if dependencies are missing);
#   3. runs the installed /usr/bin/tallo-agent in a temporary HOME: install-hooks writes hooks
#      naming /usr/bin/tallo-agent, whether it is run by its path or found on PATH; serve on
#      loopback, and the installed hook command delivers states to the development phone;
#   4. man -w finds tallo-agent(1) and tallo(1);
#   5. dpkg --purge removes the package, and nothing it installed is left.
# Exit status 0 when every step passed, 1 when one failed, 77 when it cannot run here (macOS,
# no dpkg, not root, or a tallo package installed already, which it would replace). The machine
# is left as it was found: the package is purged however the test ends. Every step has a time
# limit, and only the processes this script started are stopped, by their process id.
#
# TALLO_PACKAGE_DEB names a package made before, which is then tested instead of making one.
# The development phone is TALLO_PHONE when set, else tallo-phone built in the package's build
# directory (TALLO_PACKAGE_BUILD_DIR, default build-package).
set -euo pipefail
cd "$(dirname "$0")/.."

skip() {
  echo "test-package: skipped: $*"
  exit 77
}
[ "$(uname -s)" = Linux ] || skip "the Debian package is made and tested on Debian only"
command -v dpkg >/dev/null && command -v dpkg-deb >/dev/null || skip "no dpkg: not a Debian system"
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root (CI runs this as root)"
# The package's state in dpkg's database: empty or "not-installed" when it is not there at all.
package_state() { dpkg-query -W -f='${db:Status-Status}' tallo 2>/dev/null || true; }
case "$(package_state)" in
  "" | not-installed) ;;
  *) skip "a tallo package is on this machine already ($(package_state)); this test would replace and purge it" ;;
esac

build=${TALLO_PACKAGE_BUILD_DIR:-build-package}
agent=/usr/bin/tallo-agent
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tallo-package-test.XXXXXX")
installed=0
pids=()

fail() {
  echo "test-package: FAILED: $*" >&2
  exit 1
}
step() { echo "test-package: $*"; }

cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$installed" = 1 ]; then
    echo "test-package: purging the package (clean-up)"
    timeout 300 dpkg --purge tallo >/dev/null || echo "test-package: dpkg --purge tallo failed" >&2
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT

# Waits up to $2 seconds for the file $1 to hold a line matching the extended regex $3, while the
# process $4 (if given) runs. Polls a file the process writes: the wait ends at the event itself.
wait_for_line() {
  local file=$1 limit=$2 pattern=$3 pid=${4:-}
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
      return 1
    fi
    sleep 0.05
  done
  return 1
}

# Waits up to $2 seconds for the process $1 (a child of this shell) to end and sets
# exit_status; false when it is still running.
wait_for_exit() {
  local pid=$1 limit=$2
  local deadline=$((SECONDS + limit))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && return 1
  exit_status=0
  wait "$pid" || exit_status=$?
}

# --- 1. The package ---
if [ -n "${TALLO_PACKAGE_DEB:-}" ]; then
  deb=$TALLO_PACKAGE_DEB
  [ -f "$deb" ] || fail "TALLO_PACKAGE_DEB: no file $deb"
else
  step "making the package (scripts/package.sh)"
  timeout --kill-after=10 2400 bash scripts/package.sh >"$tmp/package.log" 2>&1 ||
    { cat "$tmp/package.log" >&2; fail "scripts/package.sh"; }
  sed -n '/^package: lintian/,$p' "$tmp/package.log"
  deb=$(sed -n 's/^package: made \(.*\.deb\)$/\1/p' "$tmp/package.log" | tail -1)
  [ -f "$deb" ] || fail "scripts/package.sh named no package"
fi
version=$(dpkg-deb -f "$deb" Version)
step "package $deb (version $version)"

if [ -n "${TALLO_PHONE:-}" ]; then
  phone=$TALLO_PHONE
else
  timeout 900 ninja -C "$build" tallo-phone >/dev/null || fail "building tallo-phone"
  phone=$build/bin/tallo-phone
fi
[ -x "$phone" ] || fail "no development phone at $phone"

# Which of the package's paths exist before it is installed: those must still exist after the
# purge, and every other one must be gone.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/*$' \
  >"$tmp/paths"
: >"$tmp/existed"
while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path" >>"$tmp/existed"; fi
done <"$tmp/paths"

# --- 2. Installing ---
step "dpkg -i"
installed=1
if ! timeout 300 dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1; then
  step "dependencies missing; apt-get -f install"
  DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -f -y -qq --no-install-recommends \
    >>"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "installing the package"; }
fi
dpkg-query -W -f='${Status}' tallo | grep -q 'install ok installed' || fail "tallo is not installed"
dpkg -L tallo >"$tmp/files"
for f in /usr/bin/tallo-agent /usr/bin/tallo /usr/share/man/man1/tallo-agent.1.gz \
  /usr/share/man/man1/tallo.1.gz /usr/share/applications/com.vask.Tallo.desktop \
  /usr/share/icons/hicolor/scalable/apps/com.vask.Tallo.svg /usr/share/doc/tallo/copyright \
  /usr/share/doc/tallo/changelog.gz; do
  grep -qxF "$f" "$tmp/files" || fail "the package has no $f"
  [ -e "$f" ] || fail "$f was not installed (is it excluded by a path-exclude in /etc/dpkg/dpkg.cfg.d?)"
done

# --- 3. The installed agent, end to end, in a temporary HOME ---
home=$tmp/home
mkdir -m 700 "$home"
# Only what the agent needs: no settings of the machine's user reach it. The advertiser is a
# program that does not exist, so no mDNS responder is started: the service goes on without.
run_env=(env -i "HOME=$home" "PATH=/usr/local/bin:/usr/bin:/bin" "TALLO_KEYSTORE=file"
  "TALLO_TOOL_AVAHI_PUBLISH=$tmp/no-avahi-publish-service" "LANG=C.UTF-8")

step "tallo-agent --version"
got=$(timeout 10 "${run_env[@]}" "$agent" --version) || fail "$agent --version"
[ "$got" = "tallo-agent $version" ] || fail "$agent --version printed \"$got\", want \"tallo-agent $version\""

step "install-hooks, by path and from PATH"
timeout 30 "${run_env[@]}" "$agent" install-hooks >"$tmp/hooks.out" ||
  fail "install-hooks: $(cat "$tmp/hooks.out")"
settings=$home/.claude/settings.json
for event in UserPromptSubmit PreToolUse PostToolUse PermissionRequest Elicitation \
  PermissionDenied StopFailure Notification Stop SessionStart SessionEnd; do
  grep -qF "\"$agent hook --tool claude --event $event\"" "$settings" ||
    fail "$settings has no hook \"$agent hook --tool claude --event $event\""
done
timeout 30 "${run_env[@]}" "$agent" install-hooks --check >/dev/null ||
  fail "install-hooks --check after install-hooks"
# As a user types it: found on PATH, the hooks still name the installed program.
timeout 30 "${run_env[@]}" tallo-agent install-hooks --tool codex >/dev/null ||
  fail "tallo-agent install-hooks --tool codex"
grep -qF "\"$agent hook --tool codex --event Stop\"" "$home/.codex/hooks.json" ||
  fail "$home/.codex/hooks.json does not name $agent"

step "serve on loopback, the hooks deliver states to the development phone"
(umask 077 && timeout 30 "${run_env[@]}" "$agent" pair --emit >"$tmp/payload.json") ||
  fail "pair --emit"
# Started directly, so that its process id is serve's own: the clean-up can always kill it. Its
# time limit is the waits below.
"${run_env[@]}" "$agent" serve --addr 127.0.0.1:0 2>"$tmp/serve.log" &
serve=$!
pids+=("$serve")
ready='tallo-agent serve: LAN on 127\.0\.0\.1:[0-9]+, hook socket ready'
wait_for_line "$tmp/serve.log" 30 "$ready" "$serve" ||
  { cat "$tmp/serve.log" >&2; fail "serve did not get ready within 30 s"; }
port=$(sed -En 's/.*LAN on 127\.0\.0\.1:([0-9]+),.*/\1/p' "$tmp/serve.log" | head -1)

"$phone" --payload-file "$tmp/payload.json" --addr "127.0.0.1:$port" --timeout 60 \
  >"$tmp/phone.out" 2>"$tmp/phone.err" &
phone_pid=$!
pids+=("$phone_pid")

# The commands the hooks run, taken as install-hooks wrote them, run as Claude Code runs them.
hook() {
  local event=$1
  local command="$agent hook --tool claude --event $event"
  grep -qF "\"$command\"" "$settings" || fail "no hook command \"$command\""
  echo "{\"hook_event_name\":\"$event\",\"session_id\":\"package-test\"}" |
    timeout 10 "${run_env[@]}" sh -c "$command" || fail "the hook command \"$command\""
}
hook UserPromptSubmit
wait_for_line "$tmp/phone.out" 30 '"tool":"claude","state":"BUSY"' "$phone_pid" ||
  { cat "$tmp/phone.err" "$tmp/serve.log" >&2; fail "the phone got no BUSY state"; }
hook Stop
wait_for_line "$tmp/phone.out" 30 '"tool":"claude","state":"DONE"' "$phone_pid" ||
  { cat "$tmp/phone.err" "$tmp/serve.log" >&2; fail "the phone got no DONE state"; }

kill -TERM "$serve"
wait_for_exit "$serve" 30 || fail "serve did not end within 30 s of SIGTERM"
[ "$exit_status" = 0 ] || { cat "$tmp/serve.log" >&2; fail "serve ended with status $exit_status"; }
wait_for_exit "$phone_pid" 30 || fail "the phone did not end within 30 s"
[ "$exit_status" = 0 ] || { cat "$tmp/phone.err" >&2; fail "the phone ended with status $exit_status"; }
grep -q '"type":"bye"' "$tmp/phone.out" || fail "the phone got no goodbye"
pids=()
step "the phone received $(wc -l <"$tmp/phone.out") frames: BUSY, DONE and the goodbye among them"

# --- 4. Manual pages ---
step "man -w"
for page in tallo-agent tallo; do
  found=$(timeout 30 man -w "$page") || fail "man -w $page finds no page"
  [ "$found" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page found $found"
done
MANWIDTH=80 timeout 30 man -P cat tallo-agent >"$tmp/man.txt" 2>/dev/null || fail "man tallo-agent"
for command in pair serve hook install-hooks install-daemon report uninstall; do
  grep -qx "   $command" "$tmp/man.txt" || fail "man tallo-agent has no section $command"
done

# --- 5. Purging ---
step "dpkg --purge"
timeout 300 dpkg --purge tallo >"$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log" >&2; fail "dpkg --purge"; }
installed=0
case "$(package_state)" in
  "" | not-installed) ;;
  *) fail "after dpkg --purge, dpkg still knows tallo: $(package_state)" ;;
esac
# Every file the package brought is gone, and so is every directory it made, unless something
# else has put files into it since (an icon cache, say).
left=()
while IFS= read -r path; do
  grep -qxF "$path" "$tmp/existed" && continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    if [ -z "$(ls -A "$path")" ]; then
      left+=("$path")
    else
      step "note: $path stays, holding files of others: $(ls -A "$path" | tr '\n' ' ')"
    fi
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <"$tmp/paths"
((${#left[@]} == 0)) || fail "left behind after the purge: ${left[*]}"
step "passed: installed, ran, found its manual pages and purged without a trace"
