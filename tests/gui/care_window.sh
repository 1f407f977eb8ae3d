#!/usr/bin/env bash
# Tube care in the real program under Xvfb on the simulator: the high voltage on long enough
# for a save while on, the tube record's, the event journal's and the conditioning windows
# opened from the window menu and photographed, then the program killed (no shutdown at all,
# as a crash): the record file is whole and trails the time the high voltage was on by less
# than a minute, and the next run goes on counting from it and journals into the same file.
# Usage: care_window.sh BUILD_DIR SCREEN_DIR
set -euo pipefail

build="$(cd "$1" && pwd)"
shots="$2"
# shellcheck source=x_session.sh
. "$(dirname "$0")/x_session.sh"
begin_session
mkdir -p "$shots"
start_x 1400x900x24
cd "$work"

value() { sed -n "s/^$1=//p" "$record"; }
whole() {
  [ "$(head -n1 "$record")" = "RavlenCtrl tube record 1" ] && [ "$(tail -n1 "$record")" = end ] ||
    fail "the record is not whole: $(cat "$record")"
}
start_connected() {
  start_copy "$build/ravlen-sim" --socket "$sock"
  find_main_window
  connect
}

step "HV ON at 30 kV 100 uA, on for more than a save's interval"
start_connected
hv_on 30 100
on_since=$(date +%s)
record="$(ls "$XDG_DATA_HOME"/RavlenCtrl/tube-*.txt 2>/dev/null | head -n1 || true)"
for _ in $(seq 100); do
  record="$(ls "$XDG_DATA_HOME"/RavlenCtrl/tube-*.txt 2>/dev/null | head -n1 || true)"
  [ -n "$record" ] && [ "$(value hv_on_switchings)" = 1 ] && [ "$(value hv_on_seconds)" -ge 30 ] && break
  sleep 0.5
done
[ -n "$record" ] || fail "no tube record in $XDG_DATA_HOME/RavlenCtrl"
whole
[ "$(value hv_on_seconds)" -ge 30 ] || fail "no save while on: $(cat "$record")"

step "the tube record's window"
menu Up Up Up Up
window="$(wait_window "^Tube Record$")"
sleep 1
import -window root "$shots/tube-record.png"
import -window "$window" "$shots/tube-record-window.png"
echo "screenshot: $shots/tube-record.png"

step "the event journal's window"
menu Up Up Up
journal="$(wait_window "^Event Journal$")"
sleep 1
import -window "$journal" "$shots/event-journal-window.png"
journal_file="$XDG_DATA_HOME/RavlenCtrl/journal-$(date +%Y-%m).txt"
grep -q ' operator: HV ON$' "$journal_file" || fail "no HV ON in the journal: $(cat "$journal_file")"

step "the conditioning window"
menu Up
conditioning="$(wait_window "^Condition Tube$")"
sleep 1
import -window "$conditioning" "$shots/conditioning-window.png"

step "killed without a shutdown"
sleep 5
kill -KILL "$prog"
wait "$prog" 2>/dev/null || true
on_for=$(( $(date +%s) - on_since ))
whole
saved="$(value hv_on_seconds)"
echo "high voltage on for about ${on_for} s; the record holds ${saved} s"
[ "$(value hv_on_switchings)" = 1 ] || fail "switchings: $(value hv_on_switchings)"
[ $(( on_for - saved )) -lt 60 ] || fail "more than a minute lost: ${on_for} s on, ${saved} s saved"

step "the next run counts on from the record"
start_connected
hv_on 30 100
sleep 3
click_dlu 250 83
for _ in $(seq 50); do [ "$(value hv_on_switchings)" = 2 ] && break; sleep 0.2; done
whole
[ "$(value hv_on_switchings)" = 2 ] || fail "the second run did not count on: $(cat "$record")"
[ "$(value hv_on_seconds)" -gt "$saved" ] || fail "no time added: $(cat "$record")"
[ -n "$(value last_hv_off)" ] || fail "no last HV OFF"
# Each line whole; the killed run's has no end, the second run's starts afresh.
[ "$(grep -c ' program: program started$' "$journal_file")" = 2 ] || fail "journal: $(cat "$journal_file")"
grep -q ' operator: HV OFF$' "$journal_file" || fail "no HV OFF in the journal: $(cat "$journal_file")"
xdotool key alt+F4 2>/dev/null || true
kill -TERM "$prog" 2>/dev/null || true
wait "$prog" 2>/dev/null || true
echo "PASS"
