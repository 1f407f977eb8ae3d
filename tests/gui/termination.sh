#!/usr/bin/env bash
# Ends the real program from outside while the high voltage is on, under Xvfb on the
# simulator: each signal a user, a terminal or a service manager sends, and the X server
# going away. Every time the board must be left with the enables low, the converters down
# and the engine reset, and the activity log must hold only its start record.
# Usage: termination.sh BUILD_DIR [CASE...]   (cases: TERM INT HUP QUIT display)
set -euo pipefail

build="$(cd "$1" && pwd)"
shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(TERM INT HUP QUIT display)
work="$(mktemp -d)"
simctl="$build/ravlen-simctl"
sock="$work/sim.sock"
pids=()
# shellcheck source=x_session.sh
. "$(dirname "$0")/x_session.sh"
need_x_tools

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The board as the simulator traced it when the process had ended.
at_exit() { sed -n "s/^# at exit: $1//p" "$trace"; }
run_sim() { cd "$dir" && exec "$build/ravlen-sim" --socket "$sock" --trace "$trace"; }

for c in "${cases[@]}"; do
  step "$c while the high voltage is on"
  case_with_hv_on "$c"
  if [ "$c" = display ]; then
    kill "$xserver"
  else
    kill -s "$c" "$prog"
  fi
  status=0
  for _ in $(seq 300); do kill -0 "$prog" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$prog" 2>/dev/null && fail "$c: the program did not end"
  wait "$prog" || status=$?
  echo "exit status $status"
  at_exit ""
  if [ "$c" = display ]; then
    [ "$status" -ne 0 ] || fail "display lost: exit status 0"
    # No shutdown could run: the exit hook wrote zero to both converters.
    at_exit "setpoints: " | grep -q "code 0), current .* (code 0)" || fail "display lost: converters not at zero"
  else
    [ "$status" = $(( 128 + $(kill -l "$c") )) ] || fail "$c: exit status $status"
    # The shutdown of Exit: the limit set's minimum with the enables low.
    at_exit "setpoints: " | grep -q "code 1000), current .* (code 100)" || fail "$c: converters not at the minimum"
  fi
  low="$(at_exit "lines: low 0x" | cut -c1-2)"
  [ -n "$low" ] || fail "$c: the simulator traced no end state"
  [ $(( 0x$low & 0x60 )) = 0 ] || fail "$c: the enable lines are high (0x$low)"
  at_exit "" | grep -q "^bit mode: reset" || fail "$c: the engine was not reset"
  at_exit "" | grep -q "^supply: off" || fail "$c: the supply is on"
  echo "log:"; cat "$dir/RavlenLog.txt"
  [ "$(grep -c . "$dir/RavlenLog.txt")" = 1 ] || fail "$c: the log holds more than the start record"
  grep -q " - Ravlen Started" "$dir/RavlenLog.txt" || fail "$c: no start record"
  kill "$xserver" 2>/dev/null || true
  wait "$xserver" 2>/dev/null || true
done
echo "PASS"
