#!/usr/bin/env bash
# ravlen-usb and ravlen-usb-probe as a user runs them.
#   launcher_run.sh choice BUILD_DIR HOST   which library the launcher takes and why; the
#                                           probe's listing of the emulated chip
#   launcher_run.sh window BUILD_DIR HOST SCREEN_DIR
#                                           the launcher starts the program on the libftdi1
#                                           driver in a real window (Xvfb); after Start its
#                                           status line reads as on the simulated board
#   launcher_run.sh planted BUILD_DIR        started from a folder holding a libftd2xx.so,
#                                           with empty and relative LD_LIBRARY_PATH entries:
#                                           the program's line names the library the
#                                           launcher named, never the planted one
# HOST is usb_testbed_host, which serves the emulated chip to the command it runs.
set -euo pipefail

mode="$1"
build="$2"
host="${3:-}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../gui/x_session.sh
. "$(dirname "$0")/../gui/x_session.sh"
cd "$work"

if [ "$mode" = choice ]; then
  step "no chip maker's library: the libftdi1 driver"
  out="$(env -u LD_LIBRARY_PATH "$build/ravlen-usb" --help)"
  echo "$out" | tail -n 2
  grep -q "^Driver: $build/usb/driver/libftd2xx.so" <<<"$out" || fail "did not take the libftdi1 driver"
  grep -q "no D2XX library from the chip maker" <<<"$out" || fail "no reason given"

  step "a chip maker's library in the search: preferred, unless --driver usb"
  mkdir vendor
  # Any library of this machine's kind stands in for it here.
  cp "$build/sim/lib/libftd2xx.so" vendor/
  out="$(LD_LIBRARY_PATH="$work/vendor" "$build/ravlen-usb" --help)"
  grep -q "^Driver: $work/vendor/libftd2xx.so" <<<"$out" || fail "did not prefer the chip maker's library: $out"
  grep -q "the chip maker's D2XX library is installed" <<<"$out" || fail "no reason given"
  out="$(LD_LIBRARY_PATH="$work/vendor" "$build/ravlen-usb" --help --driver usb)"
  grep -q "^Driver: $build/usb/driver/libftd2xx.so" <<<"$out" || fail "--driver usb not obeyed"

  step "--driver vendor without one: refused before anything starts"
  set +e
  msg="$(env -u LD_LIBRARY_PATH DISPLAY=:99 "$build/ravlen-usb" --driver vendor 2>&1)"
  rc=$?
  set -e
  [ "$rc" = 1 ] || fail "status $rc, not 1"
  grep -q "finds no libftd2xx.so" <<<"$msg" || fail "no reason: $msg"
  set +e
  env -u LD_LIBRARY_PATH "$build/ravlen-usb" --driver sometimes >/dev/null 2>&1
  rc=$?
  set -e
  [ "$rc" = 2 ] || fail "a bad --driver gave status $rc"
  for args in "--driver sometimes" "--driver" "--bogus"; do
    set +e
    # shellcheck disable=SC2086
    msg="$("$build/ravlen-usb-probe" $args 2>&1)"
    rc=$?
    set -e
    [ "$rc" = 2 ] || fail "ravlen-usb-probe $args: status $rc"
    [ "$(tail -n 1 <<<"$msg")" = "Try 'ravlen-usb-probe --help'." ] || fail "ravlen-usb-probe $args: $msg"
  done

  step "the probe lists the emulated chip without opening it"
  set +e
  "$host" --state "$work/state" -- "$build/ravlen-usb-probe" --driver usb > probe.txt 2>&1
  rc=$?
  set -e
  cat probe.txt
  [ "$rc" = 77 ] && exit 77
  [ "$rc" = 0 ] || fail "probe status $rc"
  grep -q '/dev/bus/usb/001/002 (1-1): readable and writable' probe.txt || fail "chip on the bus not shown"
  grep -q 'product "Ravlen Controller", serial number "00012345"' probe.txt || fail "descriptor strings not shown"
  grep -q '^listed by the driver: 2$' probe.txt || fail "not two interfaces"
  grep -q '^  0  "Ravlen Controller A"  serial 00012345A  <- the program opens this one$' probe.txt ||
    fail "interface A"
  grep -q '^  1  "Ravlen Controller B"  serial 00012345B$' probe.txt || fail "interface B"
  grep -q 'latency timer' probe.txt && fail "an interface was opened without --open"
  grep -q '^opens A 0$' state && grep -q '^opens B 0$' state || fail "the probe opened an interface: $(cat state)"

  step "--open opens only the interface the program would open, and writes nothing"
  set +e
  "$host" --state "$work/state" -- "$build/ravlen-usb-probe" --driver usb --open > probe.txt 2>&1
  rc=$?
  set -e
  cat probe.txt
  [ "$rc" = 0 ] || fail "probe --open status $rc"
  grep -q '^opening "Ravlen Controller A": latency timer 16 ms$' probe.txt || fail "interface A not opened"
  grep -q '^opens A 1$' state && grep -q '^opens B 0$' state || fail "not A alone opened: $(cat state)"
  grep -q '^written A 0$' state || fail "the probe wrote to the board: $(cat state)"

  step "a chip without strings is listed, and the probe says what it found"
  set +e
  "$host" --chip no-product-string --chip no-serial-string -- "$build/ravlen-usb-probe" --driver usb > probe.txt 2>&1
  rc=$?
  set -e
  cat probe.txt
  [ "$rc" = 0 ] || fail "probe status $rc"
  grep -q 'product (none: no product string), serial number (none: no serial-number string)' probe.txt ||
    fail "the missing strings not told"
  grep -q '^  0  (no product string)  (no serial number)  <- the program opens this one$' probe.txt ||
    fail "the chip without strings not listed"

  step "a serial driver that may not be detached: --open says why it cannot open"
  set +e
  "$host" --chip detach-refused -- "$build/ravlen-usb-probe" --driver usb --open > probe.txt 2>&1
  rc=$?
  set -e
  cat probe.txt
  [ "$rc" = 1 ] || fail "probe status $rc, not 1"
  grep -q 'cannot open: status 3 (FT_DEVICE_NOT_OPENED)' probe.txt || fail "no status"
  grep -q 'may not detach it' probe.txt || fail "no reason"
  echo "PASS"
  exit 0
fi

if [ "$mode" = planted ]; then
  # The "planted" library and the chip maker's stand-in are copies of the simulator's.
  mkdir planted vendor
  cp "$build/sim/lib/libftd2xx.so" planted/
  cp "$build/sim/lib/libftd2xx.so" vendor/
  cd planted
  # Starts the command (with the environment before it) in this folder on an offscreen
  # display, waits for the program's line naming its D2XX library, ends the program and
  # prints the file named. Only one copy runs on a machine: a copy of another build makes
  # ours end at once without the line, so wait for it to go and try again.
  loaded() {
    local line="" rc p
    for _ in $(seq 20); do
      for _ in $(seq 600); do pgrep -x RavlenCtrl >/dev/null || break; sleep 0.5; done
      # Gone before the start: the started job makes the file anew only once it runs, and
      # the last run's line must not be read as this one's.
      rm -f run.log RavlenLog.txt
      env QT_QPA_PLATFORM=offscreen "$@" > run.log 2>&1 &
      p=$!; pids+=($p)
      for _ in $(seq 100); do
        line="$(grep -m1 '^RavlenCtrl: D2XX library ' run.log 2>/dev/null || true)"
        [ -n "$line" ] && break
        kill -0 "$p" 2>/dev/null || break
        sleep 0.1
      done
      kill -TERM "$p" 2>/dev/null || true
      set +e; wait "$p"; rc=$?; set -e
      [ -n "$line" ] && break
      # A copy that found another one running ends at once, before its activity log, with
      # status 4 (0 when the TERM reached it first).
      { [ "$rc" = 0 ] || [ "$rc" = 4 ]; } && [ ! -e RavlenLog.txt ] || fail "no library line (status $rc): $(cat run.log 2>/dev/null)"
      sleep 1
    done
    [ -n "$line" ] || fail "another RavlenCtrl kept running"
    echo "${line#RavlenCtrl: D2XX library }"
  }
  # The library the launcher's --help names, with the environment before the command.
  named() { env "$@" --help | sed -n 's/^Driver: //p'; }

  usb="$build/ravlen-usb"
  ours="$build/usb/driver/libftd2xx.so"
  theirs="$work/vendor/libftd2xx.so"
  # LD_LIBRARY_PATH, the launcher's options, the library it must name and the program load.
  cases=(
    ":|--driver auto|$ours"
    ".|--driver auto|$ours"
    "./|--driver auto|$ours"
    "::lib;.|--driver auto|$ours"
    ".:$work/vendor|--driver auto|$theirs"
    ":$work/vendor:|--driver auto|$theirs"
    "$work/vendor:.|--driver usb|$ours"
    # The simulator's folder before the chip maker's: passed over as not the chip maker's,
    # it must not be what the program's search meets first either.
    ".:$build/sim/lib:$work/vendor|--driver vendor|$theirs"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r path opts want <<<"$c"
    step "ravlen-usb $opts with LD_LIBRARY_PATH='$path'"
    # shellcheck disable=SC2086
    said="$(named LD_LIBRARY_PATH="$path" "$usb" $opts)"
    [ "$said" = "$want" ] || fail "--help names '$said', not $want"
    # shellcheck disable=SC2086
    got="$(loaded LD_LIBRARY_PATH="$path" "$usb" $opts)"
    echo "$got"
    [ "$got" = "$said" ] || fail "the program loaded '$got', the launcher named '$said'"
    grep -q "^ravlen-usb: driver $want " run.log || fail "the launcher's own line differs: $(cat run.log)"
  done
  for path in ":" "." "::"; do
    step "ravlen-sim with LD_LIBRARY_PATH='$path'"
    got="$(loaded LD_LIBRARY_PATH="$path" "$build/ravlen-sim" --socket "$work/sim.sock")"
    echo "$got"
    [ "$got" = "$build/sim/lib/libftd2xx.so" ] || fail "ravlen-sim's program loaded '$got'"
  done
  step "RavlenCtrl started directly names the planted library it was given, and how"
  got="$(loaded LD_LIBRARY_PATH="." "$build/RavlenCtrl")"
  echo "$got"
  [ "$got" = "$(pwd -P)/libftd2xx.so (found through an empty or relative entry of LD_LIBRARY_PATH, read against the current folder)" ] ||
    fail "the line does not name the planted library as such: $got"
  echo "PASS"
  exit 0
fi

shots="$4"
need_x_tools
need_testbed "$host"
mkdir -p "$shots"
start_x

# The status line (dialog units 7,217 size 285x14) of the main window, cut from a picture
# of the window, inside its border.
status_crop() {
  local name="$1"
  import -window "$win" "$shots/$name-window.png"
  local x=$(( (9 * ww) / 301 )) y=$(( (219 * wh) / 238 )) w=$(( (281 * ww) / 301 )) h=$(( (10 * wh) / 238 ))
  convert "$shots/$name-window.png" -crop "${w}x${h}+${x}+${y}" +repage "$shots/$name-status.png"
}
same() { [ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" = 0 ]; }
close_window() {
  xdotool windowclose "$win" 2>/dev/null || xdotool key --window "$win" Escape || true
  for _ in $(seq 50); do kill -0 "$prog" 2>/dev/null || return 0; sleep 0.1; done
  kill "$prog" 2>/dev/null || true
}

step "the simulated board: the status line after Start"
mkdir sim && cd sim
# Another build's copy may start between the look and ours: start_copy starts ours again.
run_sim() { exec "$build/ravlen-sim" --socket "$work/sim.sock" > "$work/sim.log" 2>&1; }
start_copy run_sim
find_main_window
status_crop sim-before
click_dlu 149 15
wait_state READY 60
status_crop sim-ready
close_window
cd ..

step "ravlen-usb on the libftdi1 driver and the emulated chip"
mkdir usb && cd usb
run_usb() { exec "$host" --state "$work/state" -- "$build/ravlen-usb" --driver usb > "$work/usb.log" 2>&1; }
start_copy run_usb
find_main_window
grep -q "ravlen-usb: driver $build/usb/driver/libftd2xx.so (the libftdi1 driver)" "$work/usb.log" \
  || fail "launcher did not say its driver: $(cat "$work/usb.log")"
status_crop usb-before
click_dlu 149 15
for _ in $(seq 100); do grep -q "^bitmode A 2$" "$work/state" 2>/dev/null && break; sleep 0.1; done
grep -q "^bitmode A 2$" "$work/state" || fail "the chip was not put in MPSSE mode: $(cat "$work/state")"
wait_state READY 60
status_crop usb-ready
grep -q "^latency A 4$" "$work/state" || fail "latency timer not set: $(cat "$work/state")"
close_window
[ ! -s RavlenLog.txt ] || ! grep -v "Ravlen Started" RavlenLog.txt || fail "errors logged: $(cat RavlenLog.txt)"

same "$shots/sim-before-status.png" "$shots/sim-ready-status.png" && fail "Start changed nothing on the simulated board"
same "$shots/usb-ready-status.png" "$shots/sim-ready-status.png" \
  || fail "the status line after Start differs from the simulated board's (see $shots)"
echo "PASS: the status line reads as on the simulated board"
