#!/usr/bin/env bash
# A device error ends the real program under Xvfb on the simulator, and standard error says
# why in one line: the cause as the activity log has it, and what became of the high voltage.
#   fail:   one FT_Read fails while the high voltage is on; the switch-off gets through.
#   unplug: the controller leaves the bus while the high voltage is on; the switch-off cannot
#           reach it.
# Usage: device_error.sh BUILD_DIR [CASE...]
set -euo pipefail

build="$(cd "$1" && pwd)"
shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(fail unplug)
# shellcheck source=x_session.sh
. "$(dirname "$0")/x_session.sh"
begin_session

at_exit() { sed -n "s/^# at exit: $1//p" "$trace"; }
run_sim() { cd "$dir" && exec "$build/ravlen-sim" --socket "$sock" --trace "$trace" 2>"$dir/stderr"; }

for c in "${cases[@]}"; do
  step "$c"
  case_with_hv_on "$c"
  if [ "$c" = fail ]; then
    "$simctl" --socket "$sock" fail FT_Read 1 4
  else
    "$simctl" --socket "$sock" unplug
  fi
  for _ in $(seq 300); do kill -0 "$prog" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$prog" 2>/dev/null && fail "$c: the program did not end"
  status=0
  wait "$prog" || status=$?
  echo "exit status $status"
  echo "log:"; cat "$dir/RavlenLog.txt"
  echo "standard error:"; cat "$dir/stderr"
  [ "$status" = 1 ] || fail "$c: exit status $status"

  # The cause: the first record after the start, or, when the link itself was lost, the one
  # after the three lines of the switch-off that failed inside its report.
  mapfile -t records < <(sed -e 's/\r$//' -e '1d' -e 's/^[0-9_]* - //' "$dir/RavlenLog.txt")
  cause="${records[0]:-}"
  if [ "${records[*]:0:3}" = "HV DAC error setting voltage. uA DAC error setting current. Error setting high voltage enables. [HVOFF]" ]; then
    cause="${records[3]:-}"
  fi
  [ -n "$cause" ] || fail "$c: no cause in the log"
  if [ "$c" = fail ]; then
    hv="The high voltage was switched off."
    [ "$cause" = "HV ADC read data status error." ] || fail "$c: cause '$cause'"
    low="$(at_exit "lines: low 0x" | cut -c1-2)"
    [ -n "$low" ] || fail "$c: the simulator traced no end state"
    [ $(( 0x$low & 0x60 )) = 0 ] || fail "$c: the enable lines are high (0x$low) but the line says off"
    at_exit "" | grep -q "^supply: off" || fail "$c: the supply is on but the line says off"
  else
    hv="The switch-off of the high voltage failed: the board may keep its last outputs."
  fi
  expected="RavlenCtrl: ended by a device or driver error: \"$cause\" $hv"
  # Besides the line that names the D2XX library it loaded.
  [ "$(grep '^RavlenCtrl:' "$dir/stderr" | grep -vc '^RavlenCtrl: D2XX library ')" = 1 ] ||
    fail "$c: not one line of the program's own"
  [ "$(tail -n1 "$dir/stderr")" = "$expected" ] || fail "$c: standard error does not end with: $expected"
  kill "$xserver" 2>/dev/null || true
  wait "$xserver" 2>/dev/null || true
done
echo "PASS"
