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

# Waits (two minutes at most) until no copy of the program holds the single-instance marker
# on this machine, which other test runs share; read from the kernel's tables, since taking
# the marker to look would turn away a copy that starts meanwhile. The lock is known by its
# file system and inode: each private /tmp of a test has its own inode numbers.
wait_no_copy() {
  local name='Global\{4573F231-88FD-4320-94A4-57ECC4CEE51C}' file
  for _ in $(seq 600); do
    file="$(stat -c '%Hd %Ld %i' "/tmp/.RavlenCtrl-${name/\\/-}.lock" 2>/dev/null || true)"
    # shellcheck disable=SC2086
    [ -z "$file" ] || file="$(printf '%02x:%02x:%s' $file)"
    grep -qF "@$name" /proc/net/unix || { [ -n "$file" ] && grep -q " FLOCK .* $file " /proc/locks; } || return 0
    sleep 0.2
  done
}

# Starts "$@" in the background as the program once no other copy runs, and again when a
# copy that started at the same moment elsewhere won (status 4). Sets prog.
start_copy() {
  local status
  for _ in $(seq 20); do
    wait_no_copy
    "$@" &
    prog=$!
    pids+=("$prog")
    for _ in $(seq 30); do kill -0 "$prog" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$prog" 2>/dev/null && return 0
    status=0
    wait "$prog" || status=$?
    [ "$status" = 4 ] || fail "the program ended at once with status $status"
  done
  fail "another copy of the program kept running"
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

# Bounded: a program that stopped answering fails the check that asked, not the whole run.
sim_status() { timeout 10 "$simctl" --socket "$sock" status 2>/dev/null || true; }

# Start; both passes and the pause, then the interlock's three restored ticks before HV ON
# is usable. The board tells when the engine is on.
connect() {
  click_dlu 149 15
  for _ in $(seq 100); do sim_status | grep -q "^bit mode: MPSSE" && break; sleep 0.2; done
  sleep 5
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
  sleep 0.5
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
  sleep 1
  connect
  hv_on 30 100
}
