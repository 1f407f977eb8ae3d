# Shared by the real-window scripts (sourced): the X tools they drive the window with, a
# private X server, the main window found and clicked in dialog units, the simulator's status.
# The sourcing script sets `work` (a scratch folder), `simctl` and `sock`, and an array `pids`,
# or has begin_session set them.

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# The usual start of a script on the simulator, from `build`: the scratch folder, the control
# tool and its socket, the X tools checked, and on exit every process in `pids` ended.
begin_session() {
  work="$(mktemp -d)"
  simctl="$build/ravlen-simctl"
  sock="$work/sim.sock"
  pids=()
  need_x_tools
  trap end_session EXIT
}
end_session() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# Xvfb (xvfb), xdotool, xdpyinfo (x11-utils), import and convert (imagemagick).
need_x_tools() {
  local missing=() c
  for c in Xvfb xdotool xdpyinfo import convert; do [ -x "$(command -v "$c" 2>/dev/null)" ] || missing+=("$c"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "SKIPPED: not installed: ${missing[*]} (tools/setup installs them)"
    exit 77
  fi
}

# Ends the script as skipped when the usb test bed (usb_testbed_host, given) cannot serve:
# umockdev's preload library is missing.
need_testbed() {
  local rc=0
  "$1" -- true || rc=$?
  [ "$rc" != 77 ] || exit 77
}

# The server picks a free display itself and names it once it accepts clients; -noreset
# keeps it from restarting when a probing client disconnects while the program connects.
# Sets DISPLAY and xserver (its process).
start_x() {
  local size="${1:-1024x768x24}"
  rm -f "$work/display"
  Xvfb -displayfd 3 -noreset -screen 0 "$size" -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xserver=$!
  pids+=($xserver)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$work/display")"
  xdpyinfo >/dev/null 2>&1 || fail "Xvfb does not answer on $DISPLAY"
  unset QT_QPA_PLATFORM
  # The program's per-user data (the tube's record) stays in the scratch folder.
  export XDG_DATA_HOME="$work/data"
}

# The single-instance lock file as /proc/locks names it (major:minor:inode, in hex but the
# inode), or nothing while it does not exist. By file system and inode: the private /tmp of
# each test has inode numbers of its own.
lock_file_id() {
  local name='Global-{4573F231-88FD-4320-94A4-57ECC4CEE51C}' file
  file="$(stat -c '%Hd %Ld %i' "/tmp/.RavlenCtrl-$name.lock" 2>/dev/null)" || return 0
  # shellcheck disable=SC2086
  printf '%02x:%02x:%s' $file
}

# Waits (two minutes at most) until no copy of the program holds the single-instance marker
# on this machine, which other test runs share; read from the kernel's tables, since taking
# the marker to look would turn away a copy that starts meanwhile.
wait_no_copy() {
  local name='Global\{4573F231-88FD-4320-94A4-57ECC4CEE51C}' file
  for _ in $(seq 600); do
    file="$(lock_file_id)"
    grep -qF "@$name" /proc/net/unix || { [ -n "$file" ] && grep -q " FLOCK .* $file " /proc/locks; } || return 0
    sleep 0.2
  done
}

# Whether the copy started as process $1 (it, or a process it started, such as a launcher's
# program) holds the single-instance lock.
holds_marker() {
  local file pid
  file="$(lock_file_id)"
  [ -n "$file" ] || return 1
  for pid in $(awk -v f="$file" '$2 == "FLOCK" && $6 == f { print $5 }' /proc/locks); do
    while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
      [ "$pid" = "$1" ] && return 0
      pid="$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$pid/status" 2>/dev/null)"
    done
  done
  return 1
}

# Starts "$@" in the background as the program once no other copy runs, and again when a
# copy that started at the same moment elsewhere won (status 4). Sets prog once the copy
# holds the marker (30 s at most).
start_copy() {
  local status
  for _ in $(seq 20); do
    wait_no_copy
    "$@" &
    prog=$!
    pids+=("$prog")
    for _ in $(seq 300); do
      holds_marker "$prog" && return 0
      kill -0 "$prog" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$prog" 2>/dev/null && fail "the program neither took the single-instance marker nor ended within 30 s"
    status=0
    wait "$prog" || status=$?
    [ "$status" = 4 ] || fail "the program ended at once with status $status"
  done
  fail "another copy of the program kept running"
}

# The program's state as its remote interface gives it to any client that asks (SYST:STAT?:
# DISCONNECTED, CONNECTING, WAITING, READY once HV ON is usable, ON, ...), from its default
# socket, or nothing; asking changes nothing of what the dialog writes, shows or waits.
ravlen_ctl="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../clients" && pwd)/ravlen-ctl"
program_state() { PYTHONDONTWRITEBYTECODE=1 timeout 10 "$ravlen_ctl" send 'SYST:STAT?' 2>/dev/null || true; }
# Waits until the state is one of the words given (a regular expression), for $2 seconds
# at most; fails saying which state it saw.
wait_state() {
  local want="$1" seconds="$2" state="" end=$(( SECONDS + $2 ))
  while :; do
    state="$(program_state)"
    [[ "$state" =~ ^($want)$ ]] && return 0
    [ "$SECONDS" -lt "$end" ] || fail "the program's state was '${state:-no answer}', not $want, after $seconds s"
    sleep 0.1
  done
}

window_id() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true; }
wait_window() {
  local name="$1" id=""
  for _ in $(seq 300); do id="$(window_id "$name")"; [ -n "$id" ] && break; sleep 0.1; done
  [ -n "$id" ] || fail "no window named '$name'"
  echo "$id"
}

# Finds the main window; dialog units of it: 301 x 238 of them make the client area.
find_main_window() {
  win="$(wait_window "Corvane Ravlen Controller")"
  eval "$(xdotool getwindowgeometry --shell "$win")"
  wx=$X; wy=$Y; ww=$WIDTH; wh=$HEIGHT
}
dlu_x() { echo $(( wx + ($1 * ww) / 301 )); }
dlu_y() { echo $(( wy + ($1 * wh) / 238 )); }
click_dlu() { xdotool mousemove "$(dlu_x "$1")" "$(dlu_y "$2")" click 1; }

# The window menu is the main window's context menu: About, Record Readings..., Readings Chart...,
# Allow Remote Control, Tube Record..., Event Journal..., Timed Exposure..., Condition Tube...;
# the keys given choose an item (counted from its end with Up) and Return takes it. The main
# window is raised first: where the screen is short of room, windows of the program's own may
# stand over its lower part. Under a window manager `main_top` names its frame.
menu() {
  xdotool windowraise "${main_top:-$win}" 2>/dev/null || true
  sleep 0.3
  xdotool mousemove "$(dlu_x 4)" "$(dlu_y 232)" click 3
  sleep 0.7
  xdotool key "$@" Return
}

# Keys to a window, with or without a window manager to activate it.
keys_to() {
  local id="$1"
  shift
  xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id"
  sleep 0.3
  xdotool key "$@"
}

# Bounded: a program that stopped answering fails the check that asked, not the whole run.
sim_status() { timeout 10 "$simctl" --socket "$sock" status 2>/dev/null || true; }

# Start, once the dialog answers on its remote interface (initialised, its window up); both
# passes and the pause, then the interlock's three restored ticks until HV ON is usable. Start
# is clicked once only: a second click, held through the connection's pauses, would start it
# over afterwards.
connect() {
  wait_state DISCONNECTED 30
  click_dlu 149 15
  wait_state 'CONNECTING|WAITING|INTERLOCK_OPEN|READY' 10
  wait_state READY 60
}

# Types kV and uA, presses HV ON until it asks (it asks only once the buttons are usable),
# runs on_question when the script defines it and answers Yes.
answer_hv_on() {
  local kv="$1" ua="$2" box=""
  click_dlu 129 95; xdotool key ctrl+a type "$kv"
  click_dlu 129 112; xdotool key ctrl+a type "$ua"
  for _ in $(seq 15); do
    click_dlu 250 110
    for _ in $(seq 15); do box="$(window_id "^RavlenCtrl$")"; [ -n "$box" ] && break; sleep 0.1; done
    [ -n "$box" ] && break
    sleep 1
  done
  [ -n "$box" ] || fail "HV ON did not ask its question"
  # The answer goes to the box once it has the keyboard.
  for _ in $(seq 50); do [ "$(xdotool getwindowfocus 2>/dev/null)" = "$box" ] && break; sleep 0.1; done
  if declare -F on_question >/dev/null; then on_question; fi
  xdotool windowactivate --sync "$box" key Return 2>/dev/null || xdotool key Return
}

# answer_hv_on, then waits for the simulated supply at $1 kV.
hv_on() {
  local kv="$1"
  answer_hv_on "$@"
  for _ in $(seq 150); do
    sim_status | grep -q "^supply: on, output \($(( kv - 1 ))\|$kv\|$(( kv + 1 ))\)\." && return 0
    sleep 0.2
  done
  sim_status
  fail "the supply did not reach $kv kV"
}

# One case of a script that starts the program on the simulator with its own run_sim: a
# fresh X server, the folder $work/case-NAME (dir) with the simulator's trace file (trace),
# the program started there, connected, and the high voltage on at 30 kV and 100 uA.
case_with_hv_on() {
  start_x
  dir="$work/case-$1"
  mkdir -p "$dir"
  trace="$dir/trace"
  start_copy run_sim
  find_main_window
  connect
  hv_on 30 100
}
