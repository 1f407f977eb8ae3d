"""ravlen-ctl: RavlenCtrl's remote interface from a shell."""

import argparse
import datetime
import os
import select
import sys

from ._version import __version__
from .controller import (STATES, Controller, KeyFileError, Measurement, RemoteError, default_key_file,
                         default_socket_path)

# Exit statuses besides 0: the program refused a command, a bad command line, no program,
# a wait that timed out; and Ctrl+C during a wait, as a shell counts SIGINT.
REFUSED = 1
USAGE = 2
UNREACHABLE = 3
TIMED_OUT = 4
INTERRUPTED = 130

# What `send --help` shows: the lines of the protocol, as the README's table has them.
COMMAND_TABLE = """\
lines of the protocol (keywords in long or short form, the capitals; parts in [] optional):
  *IDN?                          Corvane,RavlenCtrl,<serial or 0>,<version>
  *OPC?                          1 once every earlier command of this client is carried out
  *CLS                           empty this client's error queue
  SYSTem:ERRor[:NEXT]?           the oldest error <code>,"<text>;<reason>", or 0,"No error"
  SYSTem:REMote?                 1 while the operator allows remote control
  SYSTem:STATe?                  DISCONNECTED, CONNECTING, INTERLOCK_OPEN, WAITING, READY, ON, APPLYING
  SYSTem:ACTivity?               NONE, EXPOSURE or CONDITIONING
  SYSTem:INTerlock?              1 closed, 0 open, as last polled
  SYSTem:TUBE?                   <serial>,<HV hours>,<HV ON switchings>,<last HV OFF> of the tube record
  SYSTem:LIMits?                 <kV min>,<kV max>,<uA min>,<uA max>,<power limit mW>,<model>
  SYSTem:STOP:GENeration?        the stop generation (grows at every stop)
  SYSTem:STOP:SINCe <gen>        later commands count as asked for in that generation
  SYSTem:PASSword "<key>"        the key, first over TCP (ravlen-ctl gives it by itself)
  CONNect                        as pressing "Start Corvane Ravlen"
  MEASure:VOLTage? | :CURRent? | :POWer? | :TEMPerature?
                                 kV, uA, mW, degrees C as the window showed them at the last tick
  MEASure:ALL?                   <kV>,<uA>,<mW>,<temperature>,<interlock 0/1>,<high voltage 0/1>
  MEASure:INSTantaneous?         <kV>,<uA> of the last tick, before the seven-tick mean
  MEASure:TIME?                  the last tick's time, UTC seconds since the epoch
  READ?                          waits for the next tick, then as MEASure:ALL?
  SOURce:VOLTage <kV>            as typing into the kV field (applied while the high voltage is on)
  SOURce:CURRent <uA>            as typing into the uA field (applied while the high voltage is on)
  SOURce:VOLTage? | :CURRent?    what an application would write, the power cap included
  APPLy <kV>,<uA>                both, with one application while the high voltage is on
  OUTPut[:STATe] ON|OFF|1|0      HV ON (the permission stands for its question's Yes) or HV OFF
  OUTPut[:STATe]?                1 while the high voltage is on
  OUTPut:TIMer <s>               the next OUTPut ON is a timed exposure of 0.1 to 86400 s
  OUTPut:TIMer?                  seconds left of the timed exposure under way
  CONDition:PROFile:CATalog?     the profiles' names, in double quotes
  CONDition:PROFile:RECommended? "<name>" the window recommends, or NONE
  CONDition[:STARt] ["<name>"]   starts a conditioning run (default: the recommended profile)
  CONDition:STATe?               IDLE, RUNNING,"<name>",<step>,<steps>,<s left> or ENDED,"<name>",<how>
  CONDition:STOP                 the stop, as ABORt
  ABORt                          the stop; allowed without permission
Commands that act need the operator's permission (-203 otherwise). While a conditioning run
or a timed exposure goes on, APPLy, SOURce, OUTPut ON, OUTPut:TIMer, CONNect and CONDition
are refused (-221) and the run goes on; OUTPut OFF, ABORt and CONDition:STOP end it."""

CSV_HEADER = "time,kv,ua,power_mw,temperature_c,interlock_closed,hv_on"


def _shown(m: Measurement) -> str:
    return (f"{m.kv:.1f} kV  {m.ua:.1f} uA  {m.power_mw} mW  {m.temperature_c:.0f} C  "
            f"interlock {'closed' if m.interlock_closed else 'open'}  high voltage {'on' if m.hv_on else 'off'}")


def _csv(m: Measurement) -> str:
    now = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    return (f"{now},{m.kv:.1f},{m.ua:.1f},{m.power_mw},{m.temperature_c:.0f},"
            f"{int(m.interlock_closed)},{int(m.hv_on)}")


def _known(query):
    """A query's answer, or None from a program that does not know it (-113)."""
    try:
        return query()
    except RemoteError as e:
        if e.code != -113:
            raise
        return None


def _status(c: Controller, _args) -> None:
    limits = c.limits()
    kv, ua = c.setpoints()
    try:
        tick = c.measure()
    except RemoteError:
        tick = None
    print(f"program: {c.idn()}")
    print(f"state: {c.state()}")
    print(f"remote control: {'allowed' if c.remote_allowed() else 'not allowed'}")
    activity = _known(c.activity)
    if activity is not None:
        print(f"activity: {activity.lower()}")
    # The interlock is read at the ticks; before the first one the program has not read it.
    print(f"interlock: {'unknown' if tick is None else 'closed' if c.interlock_closed() else 'open'}")
    print(f"high voltage: {'on' if c.output_on() else 'off'}")
    print(f"setpoints: {kv:g} kV, {ua:g} uA")
    if limits.model:
        print(f"limits: {limits.kv_min:g} to {limits.kv_max:g} kV, {limits.ua_min:g} to {limits.ua_max:g} uA, "
              f"{limits.power_limit_mw:g} mW, {limits.model}")
    else:
        # Until the connection has identified the model, the limits in force are the start-up
        # set's, not the tube's.
        print("limits: unknown (the model is identified at the connection)")
    conditioning = _known(c.conditioning_state)
    if conditioning is not None:
        print(f"conditioning: {conditioning}")
    print(f"last tick: {_shown(tick) if tick else 'none yet'}")


def _measure(c: Controller, args) -> None:
    m = c.measure()
    if args.csv:
        print(CSV_HEADER)
        print(_csv(m))
    else:
        print(_shown(m))


def _watch(c: Controller, args) -> None:
    if args.csv:
        print(CSV_HEADER, flush=True)
    try:
        while True:
            m = c.read_next()
            print(_csv(m) if args.csv else _shown(m), flush=True)
    except KeyboardInterrupt:
        pass


def _apply(c: Controller, args) -> None:
    c.apply(args.kv, args.ua)


def _on(c: Controller, _args) -> None:
    c.output(True)


def _off(c: Controller, _args) -> None:
    c.output(False)


def _abort(c: Controller, _args) -> None:
    c.abort()


def _connect(c: Controller, _args) -> None:
    c.connect()
    print(c.state())


def _wait(c: Controller, args) -> None:
    print(c.wait_for_state(*args.states, timeout=args.wait_timeout))


def _timer(c: Controller, args) -> None:
    c.arm_timer(args.seconds)


def _expose(c: Controller, args) -> None:
    c.expose(args.seconds, args.kv, args.ua)
    print(f"exposure of {args.seconds:g} s at {args.kv:g} kV {args.ua:g} uA done")


def _condition(c: Controller, args) -> None:
    shown = []

    def progress(state):
        # One line per step, not per poll.
        if state.state != "RUNNING" or not shown or shown[-1].step != state.step:
            print(state, flush=True)
        shown.append(state)

    state = c.condition(args.name, wait=args.wait, progress=progress if args.wait else None)
    if not args.wait or not shown or shown[-1] != state:
        print(state)


def _tube(c: Controller, _args) -> None:
    record = c.tube_record()
    print(f"serial: {record.serial}")
    print(f"high-voltage hours: {record.hv_on_hours:.3f}")
    print(f"HV ON switchings: {record.hv_on_switchings}")
    print(f"last HV OFF: {record.last_hv_off.isoformat() if record.last_hv_off else 'none yet'}")


def _send(c: Controller, args) -> None:
    answer = c.send(args.line)
    if answer is not None:
        print(answer)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="ravlen-ctl",
        description="Query and control a running RavlenCtrl through its remote interface. Commands that "
                    "act need the operator's permission (the window menu's \"Allow Remote Control\").",
        epilog=f"Exit status: 0 done, {REFUSED} the program refused the command or the key (its error is "
               f"shown; also a conditioning run that did not complete, an exposure ended early), {USAGE} a bad "
               f"command line, {UNREACHABLE} no program answers or the key file cannot be read, {TIMED_OUT} wait "
               f"timed out, {INTERRUPTED} Ctrl+C during expose or condition --wait (which then stop what runs).")
    parser.add_argument("--version", action="version", version=f"ravlen-ctl {__version__}")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--socket", metavar="PATH",
                       help=f"the program's local socket (default {default_socket_path()})")
    where.add_argument("--port", type=int, help="the TCP port the program was started with (--listen)")
    parser.add_argument("--host", default="127.0.0.1", help="the TCP address, with --port (default 127.0.0.1)")
    parser.add_argument("--key-file", metavar="PATH",
                        help="with --port: the file of the program's key (default $RAVLEN_KEY_FILE, else "
                             f"{default_key_file()})")
    parser.add_argument("--timeout", type=float, default=5.0, metavar="SECONDS",
                        help="how long a query may take (default 5)")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    commands.add_parser("status", help="state, permission, interlock, setpoints, limits and the last tick")
    p = commands.add_parser("measure", help="the last tick's readings")
    p.add_argument("--csv", action="store_true", help="as CSV with a header line")
    p = commands.add_parser("watch", help="one line per tick until interrupted")
    p.add_argument("--csv", action="store_true", help="as CSV with a header line")
    p = commands.add_parser("apply", help="set kV and uA; applied at once while the high voltage is on")
    p.add_argument("kv", type=float, metavar="KV")
    p.add_argument("ua", type=float, metavar="UA")
    commands.add_parser("on", help="switch the high voltage on")
    commands.add_parser("off", help="switch the high voltage off")
    commands.add_parser("abort", help="the stop: the high voltage off at once, whatever runs")
    commands.add_parser("connect", help="as pressing \"Start Corvane Ravlen\"; prints the state after it")
    p = commands.add_parser("wait", help="wait until the program is in one of the states")
    p.add_argument("states", nargs="+", metavar="STATE", type=str.upper, choices=STATES,
                   help=", ".join(STATES))
    p.add_argument("--timeout", dest="wait_timeout", type=float, default=30.0, metavar="SECONDS",
                   help=f"give up after this long, exit status {TIMED_OUT} (default 30)")
    p = commands.add_parser("timer", help="make the next 'on' a timed exposure of 0.1 to 86400 s")
    p.add_argument("seconds", type=float, metavar="SECONDS")
    p = commands.add_parser("expose", help="a timed exposure: set kV and uA, switch on for SECONDS, wait for "
                                           "its end (Ctrl+C stops it)")
    p.add_argument("seconds", type=float, metavar="SECONDS")
    p.add_argument("kv", type=float, metavar="KV")
    p.add_argument("ua", type=float, metavar="UA")
    p = commands.add_parser("condition", help="start a conditioning run (default: the recommended profile)")
    p.add_argument("name", nargs="?", metavar="NAME", help="the profile, e.g. Quick")
    p.add_argument("--wait", action="store_true",
                   help="one line per step until the run ends; status 1 unless it completed (Ctrl+C stops it)")
    commands.add_parser("tube", help="the tube record: serial, high-voltage hours, switchings, last HV OFF")
    p = commands.add_parser("send", help="one raw line; prints a query's answer (send --help lists them)",
                            epilog=COMMAND_TABLE, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("line", metavar="'RAW COMMAND'")
    return parser


_RUN = {"status": _status, "measure": _measure, "watch": _watch, "apply": _apply, "on": _on, "off": _off,
        "abort": _abort, "connect": _connect, "wait": _wait, "timer": _timer, "expose": _expose,
        "condition": _condition, "tube": _tube, "send": _send}


def _reader_gone() -> bool:
    """Whether the reader of standard output has closed it (`ravlen-ctl watch | head`): then
    there is nobody left to tell anything, and the tool ends quietly as a filter does."""
    try:
        poll = select.poll()
        poll.register(sys.stdout.fileno(), select.POLLOUT)
        # The write end of a pipe whose reader has gone reports an error condition.
        if not any(events & select.POLLERR for _, events in poll.poll(0)):
            return False
        # Python flushes standard output once more on its way out; that must not complain either.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return True
    except (OSError, ValueError):
        return False


def main(argv=None) -> int:
    args = _parser().parse_args(argv)
    try:
        if args.port is not None:
            controller = Controller(host=args.host, port=args.port, key_file=args.key_file, timeout=args.timeout,
                                    keep_on=True)
        else:
            # keep_on: `ravlen-ctl on` switches on for good; what a command starts outlives the tool.
            controller = Controller(args.socket, timeout=args.timeout, keep_on=True)
    except KeyFileError as e:
        print(f"ravlen-ctl: cannot read the key for TCP from {e.filename}: {e.strerror}", file=sys.stderr)
        return UNREACHABLE
    except RemoteError as e:
        print(f"ravlen-ctl: RavlenCtrl refused the key: {e.code} {e.text}" + (f": {e.reason}" if e.reason else ""),
              file=sys.stderr)
        return REFUSED
    except OSError as e:
        where = f"{args.host}:{args.port}" if args.port is not None else (args.socket or default_socket_path())
        print(f"ravlen-ctl: cannot reach RavlenCtrl at {where}: {getattr(e, 'strerror', None) or e}",
              file=sys.stderr)
        return UNREACHABLE
    with controller:
        try:
            _RUN[args.command](controller, args)
            sys.stdout.flush()
        except RemoteError as e:
            if e.code:
                print(f"ravlen-ctl: RavlenCtrl refused it: {e.code} {e.text}" + (f": {e.reason}" if e.reason else ""),
                      file=sys.stderr)
            else:
                print(f"ravlen-ctl: {e.reason}", file=sys.stderr)
            return REFUSED
        except KeyboardInterrupt:
            # An exposure or a run this tool waits for has been stopped on the way out.
            print("ravlen-ctl: interrupted", file=sys.stderr)
            return INTERRUPTED
        except TimeoutError as e:
            if args.command == "wait":
                print(f"ravlen-ctl: {e}", file=sys.stderr)
                return TIMED_OUT
            print(f"ravlen-ctl: {e}", file=sys.stderr)
            return UNREACHABLE
        except ConnectionError as e:
            # A broken pipe is also what a closed standard output raises.
            if isinstance(e, BrokenPipeError) and _reader_gone():
                return 0
            print(f"ravlen-ctl: {e}", file=sys.stderr)
            return UNREACHABLE
    return 0
