#!/usr/bin/env bash
# The stop in a real window under Xvfb, on the simulator: new setpoints are applied with the
# high voltage on, and while the program waits for the supply to settle, HV OFF is clicked
# (the supply goes off at once, the application writes nothing more, the program stays ready
# for HV ON) or SIGTERM arrives (the supply goes off at once, then the shutdown of Exit).
# Usage: stop_window.sh BUILD_DIR SCREEN_DIR
set -euo pipefail

build="$(cd "$1" && pwd)"
shots="$2"
# shellcheck source=x_session.sh
. "$(dirname "$0")/x_session.sh"
begin_session
mkdir -p "$shots"

run_sim() { cd "$dir" && exec "$build/ravlen-sim" --socket "$sock" --trace "$trace"; }
setpoints() { sim_status | sed -n 's/^setpoints: //p'; }
# Milliseconds since the epoch.
now_ms() { date +%s%3N; }
# Waits up to two seconds for the supply to be off; prints how long it took.
supply_off_ms() {
  local from="$1"
  for _ in $(seq 200); do
    sim_status | grep -q "^supply: off" && { echo $(( $(now_ms) - from )); return 0; }
    sleep 0.01
  done
  echo never
}

# Types new setpoints and presses "Set High Voltage and Current"; the supply then ramps
# from 30 to 40 kV, which the program watches in its settle waits.
apply_new_setpoints() {
  click_dlu 129 95; xdotool key ctrl+a type 40
  click_dlu 129 112; xdotool key ctrl+a type 80
  click_dlu 64 104
  sleep 0.7
  sim_status | grep -q "^supply: on" || fail "$1: the supply is off before the stop"
}

for c in click TERM; do
  step "$c during a settle wait"
  case_with_hv_on "$c"
  apply_new_setpoints "$c"
  from="$(now_ms)"
  if [ "$c" = click ]; then
    click_dlu 250 83
  else
    kill -TERM "$prog"
  fi
  took="$(supply_off_ms "$from")"
  echo "supply off $took ms after the $c (as polled through the simulator's socket)"
  [ "$took" != never ] || fail "$c: the supply stayed on"
  if [ "$c" = click ]; then
    # The application that was cut short writes nothing more: the converters stay at zero.
    sleep 3
    import -window root "$shots/stop-click.png"
    kill -0 "$prog" 2>/dev/null || fail "click: the program ended"
    sim_status | grep -q "^supply: off" || fail "click: the supply came back on"
    setpoints | grep -q "code 0), current .* (code 0)" || fail "click: converters not at zero: $(setpoints)"
    # Ready for HV ON again, at the values the operator typed.
    hv_on 35 60
    kill -TERM "$prog"
  fi
  status=0
  for _ in $(seq 300); do kill -0 "$prog" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$prog" 2>/dev/null && fail "$c: the program did not end"
  wait "$prog" || status=$?
  [ "$status" = 143 ] || fail "$c: exit status $status"
  grep -q "^# at exit: bit mode: reset" "$trace" || fail "$c: the engine was not reset"
  grep -q "^# at exit: setpoints: .*code 1000), current .* (code 100)" "$trace" ||
    fail "$c: the shutdown did not leave the converters at the minimum"
  [ "$(grep -c . "$dir/RavlenLog.txt")" = 1 ] || fail "$c: the log holds more than the start record"
  kill "$xserver" 2>/dev/null || true
  wait "$xserver" 2>/dev/null || true
done
echo PASS
