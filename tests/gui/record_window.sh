#!/usr/bin/env bash
# Records the readings of the real program under Xvfb on the simulator: started with
# --record, connected, HV ON, the interlock opened, the chart opened from the window menu and
# photographed; then the program ended from outside (TERM, and in a second run KILL) while
# recording: the file keeps every row of the ticks before, each one whole.
# Usage: record_window.sh BUILD_DIR SCREEN_DIR
set -euo pipefail

build="$1"
shots="$2"
# Xvfb (xvfb), xdotool, xdpyinfo (x11-utils), import and convert (imagemagick).
missing=()
for c in Xvfb xdotool xdpyinfo import convert; do [ -x "$(command -v "$c" 2>/dev/null)" ] || missing+=("$c"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIPPED: not installed: ${missing[*]} (tools/setup installs them)"
  exit 77
fi
mkdir -p "$shots"
work="$(mktemp -d)"
simctl="$build/ravlen-simctl"
sock="$work/sim.sock"
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

Xvfb -displayfd 3 -noreset -screen 0 1400x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
xdpyinfo >/dev/null 2>&1 || fail "Xvfb does not answer on $DISPLAY"
unset QT_QPA_PLATFORM

window_id() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true; }
wait_window() {
  local name="$1" id=""
  for _ in $(seq 100); do id="$(window_id "$name")"; [ -n "$id" ] && break; sleep 0.1; done
  [ -n "$id" ] || fail "no window named '$name'"
  echo "$id"
}
status() { "$simctl" --socket "$sock" status 2>/dev/null || true; }
rows() { [ -f "$csv" ] && tr -cd '\n' < "$csv" | wc -c || echo 0; }
# Every line ends in CRLF and holds the ten fields; one header at the top.
check_whole() {
  [ "$(head -n1 "$csv")" = $'local_time,seconds,kv_setpoint,ua_setpoint,kv,ua,power_mw,board_temperature_c,interlock_closed,hv_on\r' ] ||
    fail "no header at the top"
  [ "$(grep -c '^local_time,' "$csv")" = 1 ] || fail "more than one header"
  [ "$(tail -c 2 "$csv" | od -An -c | tr -d ' ')" = '\r\n' ] || fail "the last row is cut short"
  awk -F, 'NR > 1 && (NF != 10 || $0 !~ /\r$/) { bad = 1; print "bad row " NR ": " $0 } END { exit bad }' "$csv" ||
    fail "rows that are not whole"
}

# Starts the program on the simulator, recording into $csv, and connects.
start_connected() {
  "$build/ravlen-sim" --socket "$sock" --record "$csv" &
  prog=$!
  pids+=($prog)
  win="$(wait_window "Corvane Ravlen Controller")"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  wx=$X; wy=$Y; ww=$WIDTH; wh=$HEIGHT
  sleep 1
  click_dlu 149 15   # Start
  for _ in $(seq 100); do status | grep -q "^bit mode: MPSSE" && break; sleep 0.2; done
  sleep 5
}
dlu_x() { echo $(( wx + ($1 * ww) / 301 )); }
dlu_y() { echo $(( wy + ($1 * wh) / 238 )); }
click_dlu() { xdotool mousemove "$(dlu_x "$1")" "$(dlu_y "$2")" click 1; }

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
click_dlu 129 95; xdotool key ctrl+a type "30"
click_dlu 129 112; xdotool key ctrl+a type "100"
box=""
for _ in $(seq 15); do
  click_dlu 250 110
  for _ in $(seq 15); do box="$(window_id "^RavlenCtrl$")"; [ -n "$box" ] && break; sleep 0.1; done
  [ -n "$box" ] && break
  sleep 1
done
[ -n "$box" ] || fail "HV ON did not ask its question"
sleep 0.5
xdotool windowactivate --sync "$box" key Return 2>/dev/null || xdotool key Return

step "open the chart from the window menu"
# The window menu is the main window's context menu; its last item is the chart.
xdotool mousemove "$(dlu_x 4)" "$(dlu_y 232)" click 3
sleep 0.7
xdotool key Up Return
chart="$(wait_window "^Readings Chart$")"
for _ in $(seq 60); do grep -q ',30\.0,100\.0,[23][0-9]\.[0-9],.*,1,1'$'\r''$' "$csv" && break; sleep 0.5; done
grep -q ',30\.0,100\.0,[23][0-9]\.[0-9],.*,1,1'$'\r''$' "$csv" || fail "no rows at 30 kV with the high voltage on"
sleep 20

step "interlock opens"
"$simctl" --socket "$sock" interlock open
for _ in $(seq 50); do grep -q ',0,0'$'\r''$' "$csv" && break; sleep 0.2; done
grep -q ',0\.0,0\.0,.*,0,0'$'\r''$' "$csv" || fail "no row with the interlock open and the high voltage off"
sleep 8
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
echo "PASS"
