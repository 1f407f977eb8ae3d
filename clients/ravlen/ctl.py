"""ravlen-ctl: RavlenCtrl's remote interface from a shell."""

import argparse
import datetime
import os
import select
import sys

from .controller import Controller, KeyFileError, Measurement, RemoteError, default_key_file, default_socket_path

# Exit statuses besides 0: the program refused a command, a bad command line, no program.
REFUSED = 1
USAGE = 2
UNREACHABLE = 3

CSV_HEADER = "time,kv,ua,power_mw,temperature_c,interlock_closed,hv_on"


def _shown(m: Measurement) -> str:
    return (f"{m.kv:.1f} kV  {m.ua:.1f} uA  {m.power_mw} mW  {m.temperature_c:.0f} C  "
            f"interlock {'closed' if m.interlock_closed else 'open'}  high voltage {'on' if m.hv_on else 'off'}")


def _csv(m: Measurement) -> str:
    now = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    return (f"{now},{m.kv:.1f},{m.ua:.1f},{m.power_mw},{m.temperature_c:.0f},"
            f"{int(m.interlock_closed)},{int(m.hv_on)}")


def _status(c: Controller, _args) -> None:
    limits = c.limits()
    kv, ua = c.setpoints()
    print(f"program: {c.idn()}")
    print(f"state: {c.state()}")
    print(f"remote control: {'allowed' if c.remote_allowed() else 'not allowed'}")
    print(f"interlock: {'closed' if c.interlock_closed() else 'open'}")
    print(f"high voltage: {'on' if c.output_on() else 'off'}")
    print(f"setpoints: {kv:g} kV, {ua:g} uA")
    print(f"limits: {limits.kv_min:g} to {limits.kv_max:g} kV, {limits.ua_min:g} to {limits.ua_max:g} uA, "
          f"{limits.power_limit_mw:g} mW{', ' + limits.model if limits.model else ''}")
    try:
        print(f"last tick: {_shown(c.measure())}")
    except RemoteError:
        print("last tick: none yet")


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
               f"shown), {USAGE} a bad command line, {UNREACHABLE} no program answers or the key file cannot be "
               "read.")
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
    p = commands.add_parser("send", help="one raw line; prints a query's answer")
    p.add_argument("line", metavar="'RAW COMMAND'")
    return parser


_RUN = {"status": _status, "measure": _measure, "watch": _watch, "apply": _apply, "on": _on, "off": _off,
        "abort": _abort, "send": _send}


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
            controller = Controller(host=args.host, port=args.port, key_file=args.key_file, timeout=args.timeout)
        else:
            controller = Controller(args.socket, timeout=args.timeout)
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
            print(f"ravlen-ctl: RavlenCtrl refused it: {e.code} {e.text}" + (f": {e.reason}" if e.reason else ""),
                  file=sys.stderr)
            return REFUSED
        except (ConnectionError, TimeoutError) as e:
            # A broken pipe is also what a closed standard output raises.
            if isinstance(e, BrokenPipeError) and _reader_gone():
                return 0
            print(f"ravlen-ctl: {e}", file=sys.stderr)
            return UNREACHABLE
    return 0
