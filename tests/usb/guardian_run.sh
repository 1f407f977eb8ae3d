#!/usr/bin/env bash
# ravlen-usb as the program's guardian.
#   guardian_run.sh launcher BUILD_DIR HOST
#       stand-in programs (scripts that speak the program's lines to the guardian): the
#       statuses passed on, the signals passed on, the pipe's ends, the launcher killed, and
#       what the guardian does when a program dies holding the controller
#   guardian_run.sh window BUILD_DIR HOST [CASE...]
#       the program in a real window (Xvfb) on the emulated chip, the high voltage on, then
#       each case of the table below; prints "reaction<TAB>case<TAB>figure<TAB>ms<TAB>limit"
#       for the cases in which the guardian steps in (tools/bench collects them)
# HOST is usb_testbed_host, which serves the emulated chip to the command it runs.
set -euo pipefail

mode="$1"
build="$(cd "$2" && pwd)"
host="$(realpath -m "$3")"
shift 3
# shellcheck source=../gui/x_session.sh
. "$(dirname "$0")/../gui/x_session.sh"
work="$(mktemp -d)"
pids=()
trap end_session EXIT

usb="$build/ravlen-usb"
# The guardian's time-out and statuses, as its help gives them.
help="$(env -u LD_LIBRARY_PATH "$usb" --help --driver usb)"
timeout_s="$(sed -n 's/.*answering for \([0-9]*\) s while.*/\1/p' <<<"$help")"
switched="$(tr '\n' ' ' <<<"$help" | sed -n 's/.*); \([0-9]*\) when ravlen-usb switched.*/\1/p')"
failed="$(tr '\n' ' ' <<<"$help" | sed -n 's/.*off after the program, \([0-9]*\) when it could not.*/\1/p')"
[ -n "$timeout_s" ] && [ -n "$switched" ] && [ -n "$failed" ] || fail "--help does not give the time-out and statuses: $help"

# A value from the host's state file.
state_of() { sed -n "s/^$2 //p" "$1" 2>/dev/null; }
wall_ms() { date +%s%3N; }
waitfor() { # seconds, then a command that must come true
  local n=$(( $1 * 10 )); shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
gone() { ! kill -0 "$1" 2>/dev/null; }

if [ "$mode" = launcher ]; then
  export QT_QPA_PLATFORM=offscreen
  cd "$work"
  # The stand-in: says it opened the controller named $1 and that the high voltage may be
  # on, then does $2. It notes the signals it gets in signals.txt, and its pipe in fds.txt;
  # TERM runs its "shutdown".
  cat > prog.sh <<'EOF'
#!/bin/bash
fd="${RAVLEN_GUARDIAN_FD:-}"
say() { [ -n "$fd" ] && echo "$1" >&"$fd"; }
for s in HUP INT QUIT USR1 USR2 ALRM WINCH CONT; do trap "echo $s >> signals.txt" "$s"; done
trap 'echo TERM >> signals.txt; say "shut down"; exit 143' TERM
{ echo "fd $fd"; echo program; ls -l "/proc/$$/fd"; echo launcher; ls -l "/proc/$PPID/fd"; } > fds.txt
[ -n "$1" ] && say "open $(printf '%s' "$1" | od -An -tx1 | tr -d ' \n')" && say "beat 1"
case "$2" in
  exit) exit "${3:-0}" ;;
  shut) say "shut down"; exit "${3:-0}" ;;
  self) kill -s "$3" $$ ;;
  wait) echo ready > ready.txt; while :; do sleep 0.1 & wait $!; done ;;
  beat) echo ready > ready.txt; while :; do say "beat 1"; sleep 0.25 & wait $!; done ;;
esac
EOF
  chmod +x prog.sh
  # status | arguments of ravlen-usb | whether the guardian writes a log line
  cases=(
    "127|--program $work/none.sh|no"
    "126|--program $work/notes.txt|no"
    "7|--program ./prog.sh '' exit 7|no"
    "137|--program ./prog.sh '' self KILL|no"
    "3|--program ./prog.sh 'Ravlen Controller A' shut 3|no"
    "$failed|--program ./prog.sh 'No Such Controller A' exit 0|yes"
  )
  echo "notes" > notes.txt
  for c in "${cases[@]}"; do
    IFS='|' read -r want args logs <<<"$c"
    step "ravlen-usb $args: status $want"
    rm -f RavlenLog.txt
    status=0
    eval "\"$usb\" --driver usb $args" > out.txt 2>&1 || status=$?
    [ "$status" = "$want" ] || fail "status $status, not $want: $(cat out.txt)"
    if [ "$logs" = yes ]; then
      grep -q " - prog.sh ended with status 0 without its shutdown; ravlen-usb could not switch the high voltage off (the controller \"No Such Controller A\" could not be opened, status [0-9]*): the board may keep its last outputs.$(printf '\r')$" RavlenLog.txt ||
        fail "no log line: $(cat RavlenLog.txt 2>/dev/null)"
      grep -qF "ravlen-usb: $(tr -d '\r' < RavlenLog.txt | sed 's/^[0-9_]* - //')" out.txt || fail "not said on standard error: $(cat out.txt)"
    else
      [ ! -e RavlenLog.txt ] || fail "the guardian wrote a log: $(cat RavlenLog.txt)"
    fi
  done

  step "the signals ravlen-usb gets reach the program; the pipe's ends are where they belong"
  rm -f signals.txt ready.txt
  # With job control, as from a terminal: else a script's background job ignores INT and QUIT.
  set -m
  "$usb" --driver usb --program ./prog.sh '' wait > out.txt 2>&1 &
  launcher=$!; pids+=($launcher)
  set +m
  waitfor 10 test -e ready.txt || fail "the program did not start: $(cat out.txt)"
  sent=(HUP INT QUIT USR1 USR2 ALRM WINCH CONT)
  for s in "${sent[@]}"; do
    kill -s "$s" "$launcher"
    waitfor 5 grep -qx "$s" signals.txt || fail "$s did not reach the program: $(cat signals.txt 2>/dev/null)"
  done
  kill -TERM "$launcher"
  status=0; wait "$launcher" || status=$?
  [ "$status" = 143 ] || fail "status $status after TERM, not 143"
  [ "$(tr '\n' ' ' < signals.txt)" = "${sent[*]} TERM " ] || fail "signals: $(cat signals.txt)"
  fd="$(sed -n 's/^fd //p' fds.txt)"
  [ -n "$fd" ] || fail "no pipe in the program's environment"
  ours="$(sed -n '/^program$/,/^launcher$/p' fds.txt)"
  theirs="$(sed -n '/^launcher$/,$p' fds.txt)"
  pipe="$(grep -o " $fd -> pipe:\[[0-9]*\]" <<<"$ours" | sed 's/.*-> //' || true)"
  [ -n "$pipe" ] || fail "the program's fd $fd is no pipe: $ours"
  grep -q "^l-wx.* $fd -> pipe:" <<<"$ours" || fail "the program's fd $fd is no pipe's write end: $ours"
  [ "$(grep -cF "$pipe" <<<"$ours")" = 1 ] || fail "the program holds the read end too: $ours"
  grep -q "^lr-x.*$(sed 's/[][]/\\&/g' <<<"$pipe")" <<<"$theirs" || fail "the launcher does not read the pipe: $theirs"
  ! grep -q "^l-wx.*$(sed 's/[][]/\\&/g' <<<"$pipe")" <<<"$theirs" || fail "the launcher holds the write end: $theirs"

  step "the launcher killed: the program is asked to end as by kill"
  rm -f signals.txt ready.txt
  "$usb" --driver usb --program ./prog.sh '' wait > out.txt 2>&1 &
  launcher=$!; pids+=($launcher)
  waitfor 10 test -e ready.txt || fail "the program did not start: $(cat out.txt)"
  kill -KILL "$launcher"
  waitfor 5 grep -qx TERM signals.txt || fail "the program got no TERM: $(cat signals.txt 2>/dev/null)"

  step "stopped along with the launcher and continued (Ctrl+Z, fg): the pause is no hang"
  rm -f ready.txt
  set -m
  "$usb" --driver usb --program ./prog.sh 'No Such Controller A' beat > out.txt 2>&1 &
  launcher=$!; pids+=($launcher)
  set +m
  waitfor 10 test -e ready.txt || fail "the program did not start: $(cat out.txt)"
  # A terminal's Ctrl+Z and fg reach the whole job.
  kill -TSTP -- -"$launcher"
  sleep $(( timeout_s + 2 ))
  kill -CONT -- -"$launcher"
  sleep 2
  kill -TERM "$launcher" 2>/dev/null || fail "the guardian took the pause for a hang: $(cat out.txt)"
  status=0; wait "$launcher" || status=$?
  [ "$status" = 143 ] || fail "status $status, not 143: $(cat out.txt)"

  step "a program that ends holding the controller without its shutdown: the guardian switches it off"
  set +e
  "$host" --state state -- "$usb" --driver usb --program ./prog.sh 'Ravlen Controller A' exit 0 > out.txt 2>&1
  status=$?
  set -e
  [ "$status" = 77 ] && { echo "SKIPPED: the test bed did not run"; exit 77; }
  cat out.txt
  [ "$status" = "$switched" ] || fail "status $status, not $switched"
  [ "$(state_of state "opens A")" = 1 ] || fail "the guardian did not open the controller: $(cat state)"
  [ "$(state_of state "enables A")" = 0 ] && [ "$(state_of state "dacs A")" = "0 0" ] &&
    [ "$(state_of state "bitmode A")" = 0 ] || fail "the board is not off: $(cat state)"
  # Engine set-up (6 + 3), enables low (3) and both zeros (12 each).
  [ "$(state_of state "written A")" = 36 ] || fail "the guardian wrote other bytes: $(cat state)"
  grep -q " - prog.sh ended with status 0 without its shutdown; ravlen-usb switched the high voltage off.$(printf '\r')$" RavlenLog.txt ||
    fail "log: $(cat RavlenLog.txt)"
  echo "PASS"
  exit 0
fi

[ "$mode" = window ] || fail "unknown mode $mode"
need_x_tools
need_testbed "$host"
start_x

# case | what is done to the program (once the high voltage is on) | the status ravlen-usb
# ends with | whether the guardian steps in
cases=(
  "kill|kill -KILL the program|$switched|yes"
  "segv|kill -SEGV the program (a crash)|$switched|yes"
  "hang|kill -STOP the program (it hangs)|$switched|yes"
  "exit|press Exit|0|no"
  "term|kill -TERM ravlen-usb, which passes it on|143|no"
  "unplug|pull the chip from the bus (a device error)|1|no"
)
only=("$@")
run_host() { cd "$dir" && exec "$host" --state "$dir/state" -- "$usb" --driver usb > "$dir/out.log" 2>&1; }

for c in "${cases[@]}"; do
  IFS='|' read -r name what want steps <<<"$c"
  if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
  step "$name: $what while the high voltage is on"
  dir="$work/$name"
  mkdir -p "$dir"
  start_copy run_host
  hostpid="$prog"
  find_main_window
  launcher="$(pgrep -P "$hostpid" -x ravlen-usb || true)"
  ravlen="$(pgrep -P "$launcher" -x RavlenCtrl || true)"
  [ -n "$launcher" ] && [ -n "$ravlen" ] || fail "no ravlen-usb with RavlenCtrl under the test bed"
  click_dlu 149 15
  waitfor 10 grep -q "^bitmode A 2$" "$dir/state" || fail "not connected: $(cat "$dir/state")"
  wait_state READY 60
  answer_hv_on 30 100
  waitfor 15 grep -q "^enables A 1$" "$dir/state" || fail "the high voltage did not come on: $(cat "$dir/state")"
  sleep 1
  t0="$(wall_ms)"
  case "$name" in
    kill) kill -KILL "$ravlen" ;;
    segv) kill -SEGV "$ravlen" ;;
    hang) kill -STOP "$ravlen" ;;
    exit) click_dlu 230 138 ;;
    term) kill -TERM "$launcher" ;;
    unplug) kill -USR1 "$hostpid" ;;
  esac
  waitfor 30 gone "$ravlen" || fail "the program did not end"
  status=0
  waitfor 10 gone "$hostpid" || fail "ravlen-usb did not end"
  wait "$hostpid" || status=$?
  cat "$dir/out.log"
  cat "$dir/state"
  [ "$status" = "$want" ] || fail "$name: status $status, not $want"
  log="$(tr -d '\r' < "$dir/RavlenLog.txt")"
  if [ "$steps" = yes ]; then
    [ "$(state_of "$dir/state" "opens A")" = 3 ] || fail "$name: the guardian did not open the controller"
    [ "$(state_of "$dir/state" "enables A")" = 0 ] && [ "$(state_of "$dir/state" "dacs A")" = "0 0" ] ||
      fail "$name: the board is not off"
    limit=1000
    [ "$name" = hang ] && limit=$(( timeout_s * 1000 + 1000 ))
    low=$(( $(state_of "$dir/state" enables-low-at) - t0 ))
    off=$(( $(state_of "$dir/state" off-at) - t0 ))
    printf 'reaction\t%s\tenables low\t%s\t%s\n' "$name" "$low" "$limit"
    printf 'reaction\t%s\tboard off\t%s\t%s\n' "$name" "$off" "$limit"
    [ "$low" -le "$limit" ] && [ "$off" -le "$limit" ] ||
      fail "$name: the board was off $off ms after, not within $limit ms"
    line="$(tail -n 1 <<<"$log" | sed 's/^[0-9]\{8\}_[0-9]\{6\} - //')"
    case "$name" in
      kill) cause="RavlenCtrl was ended by signal 9 (SIGKILL) without its shutdown" ;;
      segv) cause="RavlenCtrl was ended by signal 11 (SIGSEGV) without its shutdown" ;;
      hang) cause="RavlenCtrl stopped answering while the high voltage could be on, and ravlen-usb ended it after $timeout_s s" ;;
    esac
    [ "$line" = "$cause; ravlen-usb switched the high voltage off." ] || fail "$name: log line '$line'"
    grep -qxF "ravlen-usb: $line" "$dir/out.log" || fail "$name: not said on standard error"
    # The event journal's last entry is the guardian's, after the program's own.
    journal="$XDG_DATA_HOME/RavlenCtrl/journal-$(date +%Y-%m).txt"
    last="$(tail -n 1 "$journal" 2>/dev/null || true)"
    [[ "$last" =~ ^[0-9T:-]+[+-][0-9]{2}:[0-9]{2}\ guardian:\  ]] && [[ "$last" == *" guardian: $line" ]] ||
      fail "$name: the journal's last entry: $last"
  else
    # The program's own two opens (Start opens twice): nothing can have been written to the
    # controller after the program, which still held it to its end.
    [ "$(state_of "$dir/state" "opens A")" = 2 ] || fail "$name: the guardian opened the controller"
    ! grep -q "ravlen-usb" <<<"$log" || fail "$name: the guardian wrote to the log"
    ! grep -q "ravlen-usb: .*shutdown\|ravlen-usb: .*answering" "$dir/out.log" || fail "$name: the guardian spoke"
    [ "$name" = unplug ] || [ "$(state_of "$dir/state" "enables A")" = 0 ] || fail "$name: the enables are high"
  fi
done
echo "PASS"
