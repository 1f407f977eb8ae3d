#!/usr/bin/env bash
# Records the readings of the real program under Xvfb on the simulator: started with
# --record, connected, HV ON, the interlock opened, the chart opened from the window menu and
# photographed; then the program ended from outside (TERM, and in a second run KILL) while
# recording: the file keeps every row of the ticks before, each one whole. Last, a named pipe
# given for the record is refused and the tube is switched on, off and ended as without it.
# Usage: record_window.sh BUILD_DIR SCREEN_DIR
set -euo pipefail

build="$1"
shots="$2"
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

start_x 1400x900x24

status() { sim_status; }
rows() { [ -f "$csv" ] && tr -cd '\n' < "$csv" | wc -c || echo 0; }
header='local_time,seconds,kv_setpoint,ua_setpoint,kv,ua,power_mw,board_temperature_c,interlock_closed,hv_on'
header+=',kv_instantaneous,ua_instantaneous,serial_number,model,program_version'
# Every line ends in CRLF and holds the fifteen fields; one header at the top.
check_whole() {
  [ "$(head -n1 "$csv")" = "$header"$'\r' ] || fail "no header at the top"
  [ "$(grep -c '^local_time,' "$csv")" = 1 ] || fail "more than one header"
  [ "$(tail -c 2 "$csv" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "the last row is cut short"
  awk -F, 'NR > 1 && (NF != 15 || $0 !~ /\r$/) { bad = 1; print "bad row " NR ": " $0 } END { exit bad }' "$csv" ||
    fail "rows that are not whole"
}

# Starts the program on the simulator, recording into $csv, and connects.
start_connected() {
  start_copy "$build/ravlen-sim" --socket "$sock" --record "$csv"
  find_main_window
  connect
}

# Ends the program from outside once the file has grown by a few more rows.
end_from_outside() {
  local signal="$1" before
  before="$(rows)"
  for _ in $(seq 50); do [ "$(rows)" -ge $((before + 3)) ] && break; sleep 0.2; done
  kill "-$signal" "$prog"
  wait "$prog" 2>/dev/null || true
  [ "$(rows)" -ge $((before + 3)) ] || fail "no rows came in before the $signal"
  check_whole
  echo "rows after $signal: $(( $(rows) - 1 ))"
}

cd "$work"
csv="$work/readings.csv"

step "start recording, connect, HV ON at 30 kV 100 uA"
start_connected
for _ in $(seq 50); do [ "$(rows)" -ge 4 ] && break; sleep 0.2; done
[ "$(rows)" -ge 4 ] || fail "no rows while connected ($(rows) lines)"
hv_on 30 100

step "open the chart from the window menu"
# The window menu is the main window's context menu; the chart is the sixth item from its
# end, before the remote interface's permission, the tube record, the event journal, the
# timed exposure and conditioning.
xdotool mousemove "$(dlu_x 4)" "$(dlu_y 232)" click 3
sleep 0.7
xdotool key Up Up Up Up Up Up Return
chart="$(wait_window "^Readings Chart$")"
at30='^[^,]*,[^,]*,30\.0,100\.0,[23][0-9]\.[0-9],[^,]*,[^,]*,[^,]*,1,1,'
for _ in $(seq 60); do grep -q "$at30" "$csv" && break; sleep 0.5; done
grep -q "$at30" "$csv" || fail "no rows at 30 kV with the high voltage on"
sleep 20

step "interlock opens"
"$simctl" --socket "$sock" interlock open
opened='^[^,]*,[^,]*,0\.0,0\.0,[^,]*,[^,]*,[^,]*,[^,]*,0,0,'
for _ in $(seq 50); do grep -q "$opened" "$csv" && break; sleep 0.2; done
grep -q "$opened" "$csv" || fail "no row with the interlock open and the high voltage off"
sleep 8
# The window's figures are the mean of seven readings and trail the switch-off by seconds;
# beside them each row has the tick's own reading, which is down by the next tick.
awk -F, 'on && $10 == 0 { print; n++ } $10 == 1 { on = 1 } n == 3 { exit }' "$csv" >"$work/off-rows"
echo "rows after the switch-off:"; cat "$work/off-rows"
[ "$(wc -l <"$work/off-rows")" = 3 ] || fail "fewer than three rows after the switch-off"
awk -F, 'NR == 1 && !($11 < $5) { print "the first row: the reading not below the mean"; bad = 1 }
         NR > 1 && !($11 < 1 && $12 < 2) { print "row " NR ": the supply not down in the reading"; bad = 1 }
         NR == 2 && !($5 > 10) { print "row 2: the mean no longer trails"; bad = 1 }
         END { exit bad }' "$work/off-rows" || fail "the rows do not tell the tick's reading from the mean"
version="$("$build/RavlenCtrl" --version | cut -d' ' -f2)"
awk -F, -v v="$version"$'\r' 'NR > 1 && $13 != "" && !($13 == "00012345" && $14 == "Ravlen" && $15 == v) {
       print "row " NR ": " $0; bad = 1 } NR > 1 && $13 != "" { named++ } END { exit bad || !named }' "$csv" ||
  fail "rows without the controller's serial number, its model or the program's version $version"
import -window "$chart" "$shots/chart-interlock-open.png"
import -window root "$shots/record-screen.png"
echo "chart window: $(identify -format '%wx%h' "$shots/chart-interlock-open.png")"
"$simctl" --socket "$sock" interlock close

step "ended from outside with TERM while recording"
end_from_outside TERM
cp "$csv" "$shots/readings-term.csv"
first_run_rows="$(rows)"

step "again into the same file, ended with KILL"
start_connected
end_from_outside KILL
[ "$(rows)" -gt "$first_run_rows" ] || fail "the second run's rows are missing"
head -n "$first_run_rows" "$csv" | cmp -s - "$shots/readings-term.csv" || fail "the first run's rows changed"
cp "$csv" "$shots/readings.csv"

step "a named pipe nobody reads: refused before recording starts, the tube obeys as before"
fifo="$work/readings.fifo"
mkfifo "$fifo"
trace="$work/fifo-trace"
start_copy bash -c 'exec "$@" 2>"$0"' "$work/fifo-stderr" \
  "$build/ravlen-sim" --socket "$sock" --trace "$trace" --record "$fifo"
find_main_window
wait_window "^RavlenCtrl: Readings$" >/dev/null
grep -qxF "RavlenCtrl: Recording could not start: $fifo (it is a named pipe, not a regular file)." \
  "$work/fifo-stderr" || { cat "$work/fifo-stderr"; fail "standard error does not say why recording did not start"; }
sleep 1
import -window root "$shots/record-fifo-refused.png"
connect
hv_on 30 100
click_dlu 250 83
for _ in $(seq 50); do sim_status | grep -q "^supply: off" && break; sleep 0.2; done
sim_status | grep -q "^supply: off" || fail "HV OFF did not switch the supply off"
hv_on 30 100
kill -TERM "$prog"
status=0
wait "$prog" || status=$?
[ "$status" = 143 ] || fail "TERM with a named pipe named for the record: exit status $status"
sed -n 's/^# at exit: //p' "$trace" | grep -q "^supply: off" || fail "the supply was on at the end"
echo "PASS"
