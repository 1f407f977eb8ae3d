#!/usr/bin/env bash
# Installs the build into a fresh prefix, checks what lands there, and runs the program on
# the simulated board from the installed files alone.
# Usage: installed_tree.sh CMAKE BUILD_DIR WORK_DIR VERSION_BLOCK
set -euo pipefail

cmake="$1"
build="$2"
work="$3"
block="$4"

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=checks.sh
source "$here/checks.sh"

rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd -P)"
prefix="$work/prefix"
# The programs started here keep their per-user data (the tube record) in the scratch folder.
export XDG_DATA_HOME="$work/data"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

step "install into a temporary prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install failed"; }

step "files in place"
check_tree "$prefix" "" "$build"
for f in bin/RavlenCtrl bin/ravlen-sim bin/ravlen-simctl bin/ravlen-ctl; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done

step "simulator library kept out of every default search"
check_private_driver "$prefix" ""

step "version block survives installation"
check_version_block "$prefix/bin/RavlenCtrl" "$block"

step "desktop entry"
entry="$prefix/share/applications/ravlenctrl.desktop"
check_desktop_entry "$entry"
[ "$(sed -n 's/^Exec=//p' "$entry")" = ravlen-usb ] ||
  fail "the menu entry starts '$(sed -n 's/^Exec=//p' "$entry")', not ravlen-usb"

step "documentation"
check_installed_docs "$prefix/share/doc/ravlenctrl"
check_installed_docs "$prefix/share/doc/python3-ravlen"

step "udev rule"
check_udev_rule "$prefix/lib/udev/rules.d/60-ravlenctrl.rules"
check_unbind_rule "$prefix/share/ravlenctrl/udev/61-ravlenctrl-unbind.rules"

step "installed ravlen-usb takes the installed libftdi1 driver"
out="$(env -u LD_LIBRARY_PATH RAVLEN_USB_DRIVER=usb "$prefix/bin/ravlen-usb" --help)"
grep -qxF "Driver: $prefix/lib/ravlen-usb/driver/libftd2xx.so" <<<"$out" ||
  fail "installed ravlen-usb names another driver: $(tail -n 2 <<<"$out")"

step "no path of the source or build folder in the installed programs"
check_no_build_paths "$prefix" loaded "$build" "$(cd "$build" && pwd -P)" "$(cd "$here/../.." && pwd -P)"

step "an installed launcher without the program beside it runs nothing else"
# Its own library is beside it; the program is not, but one lies on PATH and the build
# tree holds one: neither may run.
lonely="$work/lonely"
mkdir -p "$lonely/bin" "$lonely/lib" "$work/elsewhere"
cp -a "$prefix/bin/ravlen-sim" "$prefix/bin/ravlen-usb" "$lonely/bin/"
cp -a "$prefix/lib/ravlen-sim" "$prefix/lib/ravlen-usb" "$lonely/lib/"
printf '#!/bin/sh\ntouch "%s"\n' "$work/elsewhere/started" >"$work/elsewhere/RavlenCtrl"
chmod +x "$work/elsewhere/RavlenCtrl"
for launcher in ravlen-sim ravlen-usb; do
  set +e
  said="$(cd "$work" && timeout 20 env -u LD_LIBRARY_PATH PATH="$work/elsewhere:$PATH" QT_QPA_PLATFORM=offscreen \
    RAVLEN_USB_DRIVER=usb "$lonely/bin/$launcher" 2>&1)"
  rc=$?
  set -e
  [ "$rc" = 127 ] || fail "$launcher without the program ended with $rc, not 127: $said"
  grep -qF "$launcher: no RavlenCtrl beside $launcher (in $lonely/bin)" <<<"$said" ||
    fail "$launcher does not say what is missing: $said"
  [ ! -e "$work/elsewhere/started" ] || fail "$launcher ran a RavlenCtrl from PATH"
done

marker='4573F231-88FD-4320-94A4-57ECC4CEE51C'
# Starts "$@" in the background (pid), its output in $log, until the command `ready` succeeds.
# Only one copy of the program runs per machine; a copy started elsewhere on this machine
# (outside this test run) makes ours end at once without a log, so wait for it to go: other
# runs' window tests hold the machine's one copy for minutes.
start_until() {
  local ready="$1" attempt
  shift
  for attempt in $(seq 250); do
    rm -f RavlenLog.txt
    "$@" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
      "$ready" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    wait "$pid" 2>/dev/null || true
    pid=""
    if [ -e RavlenLog.txt ] || ! grep -qF "$marker" /proc/net/unix; then return 1; fi
    echo "another copy of RavlenCtrl runs on this machine; waiting (attempt $attempt)"
    sleep 1
  done
  return 1
}

step "the menu entry's command runs the installed program on the driver ravlen-usb names"
# As the desktop starts it: the command on PATH, no search path of the user's, no choice
# of driver. The machine may have the chip maker's library; --help names what it takes.
mkdir -p "$work/menu"
cd "$work/menu"
menu_env=(env -u LD_LIBRARY_PATH -u RAVLEN_USB_DRIVER PATH="$prefix/bin:$PATH" QT_QPA_PLATFORM=offscreen)
driver="$("${menu_env[@]}" ravlen-usb --help | sed -n 's/^Driver: //p')"
[ -n "$driver" ] && [[ "$driver" != none* ]] || fail "ravlen-usb finds no driver: $driver"
log="$work/menu/out.log"
loaded() { grep -q '^RavlenCtrl: D2XX library ' "$log"; }
start_until loaded "${menu_env[@]}" "$(sed -n 's/^Exec=//p' "$entry")" ||
  { cat "$log"; fail "the menu entry's command never loaded a D2XX library"; }
grep -qxF "RavlenCtrl: D2XX library $driver" "$log" ||
  fail "the menu entry's program loaded $(sed -n 's/^RavlenCtrl: D2XX library //p' "$log"), not $driver"
# The launcher becomes the program, or stays its parent.
started="$(for p in "$pid" $(pgrep -P "$pid" || true); do readlink "/proc/$p/exe"; done)"
grep -qxF "$prefix/bin/RavlenCtrl" <<<"$started" || fail "the menu entry started $started"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 143 ] || { cat "$log"; fail "the menu entry's program ended with $status after TERM"; }

step "installed ravlen-sim runs the installed program on the installed simulator"
mkdir -p "$work/run"
cd "$work/run"
sock="$work/run/sim.sock"
log="$work/run/out.log"
answers() { "$prefix/bin/ravlen-simctl" --socket "$sock" status >"$work/run/status.txt" 2>/dev/null; }
start_until answers env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen "$prefix/bin/ravlen-sim" --socket "$sock" \
  -- --control-socket "$work/run/ctl.sock" ||
  { cat "$log"; fail "the simulator never answered ravlen-simctl"; }
exe="$(readlink "/proc/$pid/exe")"
[ "$exe" = "$prefix/bin/RavlenCtrl" ] || fail "ravlen-sim started $exe, not the installed program"
maps="$(grep -o '/[^ ]*libftd2xx\.so[^ ]*' "/proc/$pid/maps" | sort -u)"
[ "$maps" = "$prefix/lib/ravlen-sim/driver/libftd2xx.so" ] ||
  fail "the program mapped '${maps:-no driver library}', not the installed simulator"
grep -q " - Ravlen Started" RavlenLog.txt || fail "no start record in the activity log"

step "installed ravlen-ctl reaches it with the installed Python package"
said="$(env -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 "$prefix/bin/ravlen-ctl" --socket "$work/run/ctl.sock" \
  send '*IDN?' 2>&1)" || fail "ravlen-ctl failed: $said"
[ "$said" = "Corvane,RavlenCtrl,0,$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  fail "ravlen-ctl answered '$said'"

echo "installed tree OK"
