#!/usr/bin/env bash
# The program's own windows open clear of the main window's HV OFF button, on screens of
# 1024x768, 1280x900 and 1920x1080 under Xvfb, with a window manager (openbox) or without one:
# the record's file chooser, its message, the readings chart and the chart's PNG chooser. For
# each, no window of the screen overlaps the button's rectangle and the window under each of
# its corners is the main window; with the chart open, a click on HV OFF switches the supply
# off. Then all five of the program's own windows open at once: each on the screen, HV OFF
# uncovered, none over another (on the smaller screens, smaller than their contents, which
# scroll). Screenshots land in the given folder.
# Usage: placement_window.sh BUILD_DIR SCREEN_DIR wm|bare [SIZE...]
set -euo pipefail

build="$1"
shots="$2"
mode="$3"
shift 3
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1024x768 1280x900 1920x1080)
work="$(mktemp -d)"
simctl="$build/ravlen-simctl"
sock="$work/sim.sock"
pids=()
# shellcheck source=x_session.sh
. "$(dirname "$0")/x_session.sh"
need_x_tools
for c in xwininfo xprop flock; do
  [ -x "$(command -v "$c" 2>/dev/null)" ] || { echo "SKIPPED: not installed: $c (tools/setup installs it)"; exit 77; }
done
if [ "$mode" = wm ] && ! [ -x "$(command -v openbox 2>/dev/null)" ]; then
  echo "SKIPPED: not installed: openbox (tools/setup installs it)"
  exit 77
fi
mkdir -p "$shots"

# A picture of the screen as it was when a check failed.
fail() {
  [ -n "${DISPLAY:-}" ] && timeout 20 import -window root "$shots/${tag:-start}-failed.png" 2>/dev/null || true
  echo "FAIL: $*" >&2
  exit 1
}

# A program that does not end on TERM is ended with KILL rather than waited for.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

run_sim() { cd "$work" && exec "$build/ravlen-sim" --socket "$sock"; }
start_program() { start_copy run_sim; }

start_wm() {
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  pids+=($wm)
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && return 0
    sleep 0.1
  done
  fail "openbox did not start"
}

# The window's own ancestor among the root's children: its frame under a window manager.
top_level() {
  local id="$1" parent root
  root="$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')"
  while :; do
    parent="$(xwininfo -id "$id" -tree | sed -n 's/^ *Parent window id: \(0x[0-9a-f]*\).*/\1/p')"
    [ -n "$parent" ] || fail "window $id went away"
    [ "$parent" = "$root" ] && break
    id="$parent"
  done
  printf '%d\n' "$id"
}

# The main window's client area and the HV OFF button in it (dialog units 218,72 65x22).
main_geometry() {
  find_main_window
  local info
  info="$(xwininfo -id "$win")"
  wx="$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")"
  wy="$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")"
  ww="$(sed -n 's/^ *Width: *//p' <<<"$info")"
  wh="$(sed -n 's/^ *Height: *//p' <<<"$info")"
  bx0="$(dlu_x 218)"; by0="$(dlu_y 72)"; bx1="$(( $(dlu_x 283) - 1 ))"; by1="$(( $(dlu_y 94) - 1 ))"
  main_top="$(top_level "$win")"
  echo "main window ${ww}x${wh}+${wx}+${wy}, HV OFF $bx0,$by0 to $bx1,$by1"
}

# Every window on the screen but the main one, as "id x y width height name", frames included.
other_windows() {
  local id info n x y w h b
  for id in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
    [ "$(printf '%d' "$id")" = "$main_top" ] && continue
    info="$(xwininfo -id "$id")"
    grep -q "Map State: IsViewable" <<<"$info" || continue
    x="$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")"
    y="$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")"
    w="$(sed -n 's/^ *Width: *//p' <<<"$info")"
    h="$(sed -n 's/^ *Height: *//p' <<<"$info")"
    b="$(sed -n 's/^ *Border width: *//p' <<<"$info")"
    # Its own name, or under a window manager its client's, the first named window inside.
    n="$(xwininfo -id "$id" -tree | sed -n 's/^xwininfo: Window id: 0x[0-9a-f]* "\(.*\)"$/\1/p; s/^ *0x[0-9a-f]* "\(.*\)": (.*/\1/p' | head -n1)"
    echo "$id $((x - b)) $((y - b)) $((w + 2 * b)) $((h + 2 * b)) ${n:-?}"
  done
}

# Nothing lies over the button: no window's rectangle meets it, and the window under its
# corners and its middle is the main window. The window opened lies wholly on the screen.
check_clear() {
  local what="$1" id x y w h n found=0
  sleep 1.5  # the window manager's placement and the program's answer to it
  while read -r id x y w h n; do
    echo "  $what: $n ${w}x${h}+${x}+${y}"
    if [ "$n" = "$what" ]; then
      found=1
      [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le "$sw" ] && [ $((y + h)) -le "$sh" ] ||
        fail "$tag: \"$n\" at ${w}x${h}+${x}+${y} is not all on the ${sw}x${sh} screen"
    fi
    if [ "$x" -le "$bx1" ] && [ $((x + w - 1)) -ge "$bx0" ] && [ "$y" -le "$by1" ] && [ $((y + h - 1)) -ge "$by0" ]; then
      fail "$tag: \"$n\" at ${w}x${h}+${x}+${y} covers HV OFF ($bx0,$by0 to $bx1,$by1)"
    fi
  done < <(other_windows)
  [ "$found" = 1 ] || fail "$tag: no window \"$what\" on the screen"
  for p in "$bx0 $by0" "$bx1 $by0" "$bx0 $by1" "$bx1 $by1" "$(( (bx0 + bx1) / 2 )) $(( (by0 + by1) / 2 ))"; do
    # shellcheck disable=SC2086
    xdotool mousemove $p
    eval "$(xdotool getmouselocation --shell)"
    # The main window, or its frame where the window manager's frame is what xdotool finds.
    [ "$WINDOW" = "$win" ] || [ "$WINDOW" = "$main_top" ] ||
      fail "$tag: at $p the pointer is over window $WINDOW, not the main window"
  done
}

gone() {
  for _ in $(seq 50); do [ -z "$(window_id "$1")" ] && return 0; sleep 0.1; done
  fail "$tag: \"$1\" did not close"
}

for size in "${sizes[@]}"; do
  tag="$mode-$size"
  sw="${size%x*}"
  sh="${size#*x}"
  step "$tag"
  start_x "${size}x24"
  wm=""
  [ "$mode" != wm ] || start_wm
  start_program
  sleep 1
  main_geometry
  connect
  hv_on 30 100

  step "$tag: the record's chooser, then its message after a file that cannot be written"
  menu Up Up Up Up Up Up Up
  chooser="$(wait_window "^Record Readings$")"
  check_clear "Record Readings"
  import -window root "$shots/$tag-record-chooser.png"
  keys_to "$chooser" ctrl+a
  xdotool type "$work/no-such-folder/readings.csv"
  xdotool key Return
  box="$(wait_window "^RavlenCtrl: Readings$")"
  check_clear "RavlenCtrl: Readings"
  import -window root "$shots/$tag-message.png"
  keys_to "$box" Return
  gone "^RavlenCtrl: Readings$"

  step "$tag: the chart, and HV OFF clicked while it is open"
  menu Up Up Up Up Up Up
  chart="$(wait_window "^Readings Chart$")"
  check_clear "Readings Chart"
  import -window root "$shots/$tag-chart.png"
  sim_status | grep -q "^supply: on" || fail "$tag: the supply went off before HV OFF was clicked"
  click_dlu 250 83
  for _ in $(seq 50); do sim_status | grep -q "^supply: off" && break; sleep 0.1; done
  sim_status | grep -q "^supply: off" || fail "$tag: HV OFF did not switch the supply off with the chart open"

  step "$tag: the chart's PNG chooser"
  # "Save as PNG..." stands left of "Close" at the chart's bottom right.
  eval "$(xwininfo -id "$chart" | sed -n 's/^ *Width: */cw=/p; s/^ *Height: */ch=/p')"
  xdotool mousemove --window "$chart" $((cw - 150)) $((ch - 24)) click 1
  png="$(wait_window "^Save Readings Chart$")"
  check_clear "Save Readings Chart"
  import -window root "$shots/$tag-png-chooser.png"
  keys_to "$png" Escape
  gone "^Save Readings Chart$"

  step "$tag: all the program's own windows at once"
  # The chart is open still; then the journal, the record, the timed exposure, conditioning.
  for ups in 3 4 2 1; do
    # shellcheck disable=SC2046
    menu $(printf 'Up %.0s' $(seq "$ups"))
    sleep 1.5
  done
  for name in "Event Journal" "Tube Record" "Timed Exposure" "Condition Tube"; do wait_window "^$name\$" >/dev/null; done
  sleep 1.5  # placed again once on the screen
  mapfile -t own < <(other_windows | grep -E " (Readings Chart|Event Journal|Tube Record|Timed Exposure|Condition Tube)$")
  [ "${#own[@]}" = 5 ] || fail "$tag: ${#own[@]} of the five windows on the screen: ${own[*]}"
  import -window root "$shots/$tag-all-windows.png"
  overlaps=0
  for i in "${!own[@]}"; do
    read -r _ x y w h n <<<"${own[$i]}"
    echo "  $n ${w}x${h}+${x}+${y}"
    [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le "$sw" ] && [ $((y + h)) -le "$sh" ] ||
      fail "$tag: \"$n\" at ${w}x${h}+${x}+${y} is not all on the ${sw}x${sh} screen"
    if [ "$x" -le "$bx1" ] && [ $((x + w - 1)) -ge "$bx0" ] && [ "$y" -le "$by1" ] && [ $((y + h - 1)) -ge "$by0" ]; then
      fail "$tag: \"$n\" at ${w}x${h}+${x}+${y} covers HV OFF"
    fi
    for j in "${!own[@]}"; do
      [ "$j" -gt "$i" ] || continue
      read -r _ x2 y2 w2 h2 n2 <<<"${own[$j]}"
      if [ "$x" -lt $((x2 + w2)) ] && [ "$x2" -lt $((x + w)) ] && [ "$y" -lt $((y2 + h2)) ] && [ "$y2" -lt $((y + h)) ]; then
        overlaps=$((overlaps + 1))
        echo "  \"$n\" and \"$n2\" overlap"
      fi
    done
  done
  [ "$overlaps" = 0 ] || fail "$tag: $overlaps pairs of the program's windows overlap"

  step "$tag: the program ends"
  kill "$prog"
  for _ in $(seq 100); do kill -0 "$prog" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$prog" 2>/dev/null && fail "$tag: the program did not end on TERM"
  wait "$prog" 2>/dev/null || true
  kill ${wm:+"$wm"} "$xserver" 2>/dev/null || true
  wait ${wm:+"$wm"} "$xserver" 2>/dev/null || true
done
echo "PASS"
