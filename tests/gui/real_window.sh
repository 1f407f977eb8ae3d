#!/usr/bin/env bash
# Runs RavlenCtrl in a real X window (Xvfb), drives it with xdotool as an operator would,
# and checks what it shows at a few pixels. Screenshots land in the given folder.
# Usage: real_window.sh RAVLENCTRL BUILD_DIR SCREEN_DIR
set -euo pipefail

exe="$1"
build="$2"
shots="$3"
work="$(mktemp -d)"
simctl="$build/ravlen-simctl"
sock="$work/sim.sock"
pids=()
# shellcheck source=x_session.sh
. "$(dirname "$0")/x_session.sh"
need_x_tools
mkdir -p "$shots"

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_x

with_sim=0
if [ -x "$build/ravlen-sim" ] && [ -x "$simctl" ]; then with_sim=1; fi

run_program() {
  if [ "$with_sim" = 1 ]; then
    exec "$build/ravlen-sim" --socket "$sock"
  else
    LD_LIBRARY_PATH="$work/nolib" exec "$exe"
  fi
}
start_program() { start_copy run_program; }

shot() { import -window root "$shots/$1.png"; }
# Colour of a screen pixel as "r,g,b".
pixel() {
  convert "$shots/$1.png" -format '%[fx:int(255*p{'"$2"','"$3"'}.r+0.5)],%[fx:int(255*p{'"$2"','"$3"'}.g+0.5)],%[fx:int(255*p{'"$2"','"$3"'}.b+0.5)]' info:
}

cd "$work"
mkdir -p nolib
step "start"
start_program
find_main_window
echo "window $win at $wx,$wy size ${ww}x${wh}"

sleep 1
shot start
[ -s "$work/RavlenLog.txt" ] || fail "no activity log"
grep -q " - Ravlen Started" "$work/RavlenLog.txt" || fail "no start record"

step "second copy says so and ends"
mkdir -p "$work/second"
status=0
( cd "$work/second" && timeout 10 env LD_LIBRARY_PATH="$work/nolib" "$exe" 2>"$work/second/stderr" ) || status=$?
[ "$status" = 4 ] || fail "second copy: exit status $status"
[ "$(cat "$work/second/stderr")" = "RavlenCtrl: another copy is running; only one runs at a time on this machine." ] ||
  fail "second copy: standard error $(cat "$work/second/stderr")"
[ ! -e "$work/second/RavlenLog.txt" ] || fail "second copy wrote a log"
[ "$(xdotool search --onlyvisible --name "Corvane Ravlen Controller" | wc -l)" = 1 ] || fail "two windows"

if [ "$with_sim" = 1 ]; then
  step "connect"
  connect
  shot connected
  sim_status > "$shots/status-connected.txt"

  step "setpoints and HV ON"
  on_question() { shot question; }
  hv_on 30 100
  sim_status > "$shots/status-hv-on.txt"
  cat "$shots/status-hv-on.txt"
  # The readout turns green once the monitor shows the new power; left of its digits.
  power=""
  for _ in $(seq 40); do
    shot hv-on
    power="$(pixel hv-on "$(dlu_x 144)" "$(dlu_y 209)")"
    [ "$power" = "0,255,0" ] && break
    sleep 0.5
  done
  echo "power readout colour: $power"
  [ "$power" = "0,255,0" ] || fail "power readout not green at 30 kV 100 uA ($power)"
  sleep 1

  step "interlock opens"
  "$simctl" --socket "$sock" interlock open
  # The next monitor tick sees it; a setpoint application still running delays that tick.
  low_lines() { sed -n 's/^lines: low 0x\([0-9A-F]*\).*/\1/p' "$shots/status-interlock.txt"; }
  waited=0
  for _ in $(seq 50); do
    "$simctl" --socket "$sock" status > "$shots/status-interlock.txt" 2>/dev/null || true
    low="$(low_lines)"
    [ -n "$low" ] && [ $(( 0x$low & 0x60 )) = 0 ] && break
    sleep 0.2; waited=$((waited + 200))
  done
  echo "enable lines low after ${waited} ms"
  sleep 1.5
  shot interlock-open
  grep -q "^supply: off" "$shots/status-interlock.txt" || fail "the supply stayed on with the interlock open"
  grep -q "^lines: low 0x[0-9A-F]*" "$shots/status-interlock.txt"
  low="$(low_lines)"
  [ $(( 0x$low & 0x60 )) = 0 ] || fail "the enable lines are still high (0x$low)"
  "$simctl" --socket "$sock" interlock close
fi

step "exit"
click_dlu 230 138   # Exit
for _ in $(seq 200); do kill -0 "$prog" 2>/dev/null || break; sleep 0.1; done
kill -0 "$prog" 2>/dev/null && fail "the program did not end on Exit"
wait "$prog" 2>/dev/null || true
echo "log:"; cat "$work/RavlenLog.txt"
[ "$(grep -c . "$work/RavlenLog.txt")" = 1 ] || fail "the log holds more than the start record"
echo "PASS"
