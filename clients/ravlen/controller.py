"""A client of RavlenCtrl's remote interface, on its local socket or over TCP.

Every call sends its command, waits until the program has carried it out where it acts
(``*OPC?``), then reads the program's error queue (``SYSTem:ERRor?``) and raises
:class:`RemoteError`, or the subclass of its cause, with the code, text and reason when the
command was refused.

The controller is also an instrument object in the manner of lab scripts: properties with
their units in the docstrings (``voltage_setpoint``, ``voltage``, ``output``, ...), waits that
end when the tube has settled, ramps, timed exposures and conditioning runs. Leaving a
``with`` block switches the high voltage off (unless ``keep_on=True``); leaving it through
an exception always does, with the stop (``ABORt``). What it does goes to the logger
``ravlen``.
"""

import contextlib
import datetime
import errno
import logging
import os
import re
import socket
import stat
import time
from typing import Callable, List, NamedTuple, Optional

__all__ = ["Controller", "RemoteError", "InterlockOpen", "NotAllowed", "NotReady", "Stopped", "Busy",
           "DeviceError", "OutOfRange", "ConditioningFailed", "KeyFileError", "Measurement", "Limits",
           "TubeRecord", "ConditioningState", "default_socket_path", "default_key_file"]

_log = logging.getLogger("ravlen")

# An answer of SYSTem:ERRor?: -221,"Settings conflict".
_ERROR_ANSWER = re.compile(r'^([+-]?\d+),"(.*)"$')
# SYSTem:ERRor[:NEXT]? itself, in any of its forms.
_ERROR_QUERY = re.compile(r"^:?SYST(EM)?:ERR(OR)?(:NEXT)?\?$", re.IGNORECASE)
# One quoted name of an answer, a quote inside doubled: "my ""warm"" up".
_QUOTED = re.compile(r'"((?:[^"]|"")*)"')

STATES = ("DISCONNECTED", "CONNECTING", "INTERLOCK_OPEN", "WAITING", "READY", "ON", "APPLYING")


class RemoteError(Exception):
    """The program refused a command: an instrument error code, its standard text and the
    program's reason (the part after ``;``, e.g. ``interlock open`` or
    ``stopped: dropped by a stop``; empty when it gave none).

    The subclasses tell the causes apart; a script catches the one it can handle. Code 0
    marks what the client saw happen while it waited (a run that ended, the high voltage
    that went off) rather than an error of the program's queue."""

    def __init__(self, code: int, text: str, reason: str = ""):
        if code:
            message = f"{code} {text}" + (f": {reason}" if reason else "")
        else:
            message = reason or text
        super().__init__(message)
        self.code = code
        self.text = text
        self.reason = reason


class InterlockOpen(RemoteError):
    """The interlock is open: HV ON or a conditioning start was refused (-221 ``interlock open``),
    or a wait saw the interlock open and the high voltage go off."""


class NotAllowed(RemoteError):
    """-203: the operator does not allow remote control (allow it in the window menu, or start
    the program with --remote-control); over TCP also a missing or wrong key."""


class NotReady(RemoteError):
    """-221 ``not connected``, ``not ready`` (HV ON not usable yet: the interlock has been closed
    for less than four ticks), ``no reading yet`` or ``no controller connected yet``: connect, or
    try again a little later."""


class Stopped(RemoteError):
    """-221 ``stopped: dropped by ...``: a stop, the operator's HV OFF or the interlock's opening
    voided the command; also a run or exposure that a wait saw end by a stop."""


class Busy(RemoteError):
    """-221 ``busy``, ``conditioning run in progress``, ``timed exposure in progress`` or
    ``high voltage on``: the program is doing something the command cannot interleave with or
    start during; the run goes on. Wait for it (``activity()``), or stop it. Also -310 ``too many
    clients ...``: the program serves as many connections as it takes; try again later."""


class DeviceError(RemoteError):
    """-300: a device or driver error that ended the program (the reason is the activity log's
    message, e.g. ``Port IO read data status error``). The high voltage was switched off."""


class OutOfRange(RemoteError):
    """-222: a value outside what is allowed (``kV 10 to 50``, ``uA 5 to 200``, a timer outside
    0.1 to 86400 s); nothing was typed. Raised before sending as well, where the client can
    check the value against the limits in force."""


class ConditioningFailed(RemoteError):
    """A conditioning run that a wait saw end as FAILED: the tube was unstable twice at the
    same step (the journal and the tube record say where)."""


_BUSY_REASONS = ("busy", "conditioning run in progress", "timed exposure in progress", "high voltage on")
_NOT_READY_REASONS = ("not connected", "not ready", "no reading yet", "no controller connected yet")


def _remote_error(code: int, text: str, reason: str) -> RemoteError:
    """The exception of a refusal's cause, by its code and reason."""
    kind = RemoteError
    if code == -300:
        kind = DeviceError
    elif code == -310:
        # A full server turns the connection away; the program and the tube go on.
        kind = Busy
    elif code == -222:
        kind = OutOfRange
    elif code == -203:
        kind = NotAllowed
    elif code == -221:
        if reason == "interlock open":
            kind = InterlockOpen
        elif reason.startswith("stopped"):
            kind = Stopped
        elif reason in _BUSY_REASONS:
            kind = Busy
        elif reason in _NOT_READY_REASONS:
            kind = NotReady
    return kind(code, text, reason)


class KeyFileError(OSError):
    """The key for TCP could not be read from its file (``filename`` names it)."""


class Measurement(NamedTuple):
    """One monitor tick: ``kv`` and ``ua`` as the window showed them (the mean of the last
    seven readings), ``power_mw`` and the rest as of that tick. ``time`` is the tick's time
    (UTC seconds since the epoch), ``kv_instantaneous`` and ``ua_instantaneous`` the tick's own
    readings before the mean: all three None from a program that does not give them."""

    kv: float
    ua: float
    power_mw: int
    temperature_c: float
    interlock_closed: bool
    hv_on: bool
    time: Optional[float] = None
    kv_instantaneous: Optional[float] = None
    ua_instantaneous: Optional[float] = None

    @classmethod
    def parse(cls, answer: str, instantaneous: Optional[str] = None, tick_time: Optional[str] = None) -> "Measurement":
        kv, ua, power, temperature, interlock, hv = answer.split(",")
        kv_now = ua_now = None
        if instantaneous is not None:
            kv_text, ua_text = instantaneous.split(",")
            kv_now, ua_now = float(kv_text), float(ua_text)
        return cls(float(kv), float(ua), int(power), float(temperature), interlock == "1", hv == "1",
                   float(tick_time) if tick_time is not None else None, kv_now, ua_now)


class Limits(NamedTuple):
    """The limit set in force."""

    kv_min: float
    kv_max: float
    ua_min: float
    ua_max: float
    power_limit_mw: float
    model: str

    @classmethod
    def parse(cls, answer: str) -> "Limits":
        kv_min, kv_max, ua_min, ua_max, power, model = answer.split(",", 5)
        return cls(float(kv_min), float(kv_max), float(ua_min), float(ua_max), float(power), model)


class TubeRecord(NamedTuple):
    """The tube record of the connected controller: its serial number, the high-voltage hours,
    the HV ON switchings and the time of the last HV OFF (local time with its UTC offset;
    None before the first)."""

    serial: str
    hv_on_hours: float
    hv_on_switchings: int
    last_hv_off: Optional[datetime.datetime]

    @classmethod
    def parse(cls, answer: str) -> "TubeRecord":
        serial, hours, switchings, last = answer.split(",", 3)
        return cls(serial, float(hours), int(switchings), datetime.datetime.fromisoformat(last) if last else None)


class ConditioningState(NamedTuple):
    """``CONDition:STATe?``: ``state`` IDLE, RUNNING or ENDED; while RUNNING the profile, the
    step (from 1), the number of steps and the seconds left of the run; once ENDED the profile
    and how it ended (``how``: DONE, STOPPED, FAILED, or another word the program uses)."""

    state: str
    profile: Optional[str] = None
    step: Optional[int] = None
    steps: Optional[int] = None
    seconds_left: Optional[int] = None
    how: Optional[str] = None

    @classmethod
    def parse(cls, answer: str) -> "ConditioningState":
        state, _, rest = answer.partition(",")
        if not rest:
            return cls(state)
        match = _QUOTED.match(rest)
        if not match:
            raise ConnectionError(f"unexpected conditioning state from RavlenCtrl: {answer!r}")
        profile = match.group(1).replace('""', '"')
        fields = rest[match.end():].lstrip(",").split(",")
        if state == "RUNNING":
            step, steps, left = (int(float(f)) for f in fields[:3])
            return cls(state, profile, step, steps, left)
        return cls(state, profile, how=fields[0] if fields and fields[0] else None)

    def __str__(self) -> str:
        if self.state == "RUNNING":
            return f"{self.profile}: step {self.step}/{self.steps}, {self.seconds_left} s left"
        if self.state == "ENDED":
            return f"{self.profile}: ended {self.how}"
        return self.state


def default_socket_path() -> str:
    """Where the program listens unless started with --control-socket."""
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "ravlenctrl.sock")
    return f"/tmp/ravlenctrl-{os.geteuid()}/ravlenctrl.sock"


def default_key_file() -> str:
    """Where the program keeps the key for TCP clients unless started with --listen-key-file:
    ``$XDG_CONFIG_HOME/RavlenCtrl/remote-key``, else ``~/.config/RavlenCtrl/remote-key``."""
    config = os.environ.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(config):
        config = os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(config, "RavlenCtrl", "remote-key")


def _read_key(path: str) -> str:
    try:
        # Not blocking: a named pipe in the file's place must not hold the client.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise KeyFileError(errno.EINVAL, "not a regular file", path)
            first = os.read(fd, 4096).split(b"\n", 1)[0]
        finally:
            os.close(fd)
    except KeyFileError:
        raise
    except OSError as e:
        raise KeyFileError(e.errno, e.strerror, path) from None
    key = first.decode("ascii", "replace").strip()
    if not re.fullmatch(r"[0-9A-Fa-f]{32}", key):
        raise KeyFileError(errno.EINVAL, "holds no key (32 hexadecimal digits)", path)
    return key


class _OutputState(int):
    """What ``Controller.output`` reads: 1 (true) while the high voltage is on, else 0; use it
    as a truth value or compare it with True/False. Calling it switches, as ``output(True)``
    always has."""

    def __new__(cls, on: bool, controller: "Controller"):
        value = super().__new__(cls, bool(on))
        value._controller = controller
        return value

    def __call__(self, on: bool) -> None:
        self._controller._switch(on)

    def __repr__(self) -> str:
        return repr(bool(self))

    __str__ = __repr__


class Controller:
    """A connection to the running program.

    ``Controller()`` uses the local socket at its default place, ``Controller(path)`` another
    one, ``Controller(host="127.0.0.1", port=5025)`` the TCP port the program was started
    with (``--listen``). ``timeout`` bounds a query; commands that act may take as long as a
    setpoint application does, bounded by ``action_timeout``.

    Over TCP the program serves only clients that give its key, and the controller gives it
    first: from the file ``key_file`` names, else the one the environment variable
    ``RAVLEN_KEY_FILE`` names, else the program's default key file (:func:`default_key_file`,
    which the program makes, 0600, the first time it listens on TCP). A key file that cannot
    be read raises :class:`KeyFileError`; a key the program refuses raises
    :class:`NotAllowed` (-203, reason ``wrong key``). The local socket needs no key:
    ``key_file`` is not read there.

    As a context manager (``with Controller() as tube:``) it switches the high voltage off
    when the block ends, and stops a timed exposure or conditioning run still going on,
    unless ``keep_on=True``; when the block ends through an exception it always sends the stop
    (``ABORt``), keep_on or not, and logs so under the logger ``ravlen``.
    """

    def __init__(self, path: Optional[str] = None, *, host: Optional[str] = None,
                 port: Optional[int] = None, key_file: Optional[str] = None, timeout: float = 5.0,
                 action_timeout: float = 120.0, keep_on: bool = False):
        self.timeout = timeout
        self.action_timeout = action_timeout
        self.keep_on = keep_on
        self._buffer = b""
        # Exchanges whose last line (the error queue's answer) has not been read: a call cut
        # short by a time-out or an interrupt. Their lines are read and dropped before the next
        # call, so that no call takes another's answer for its own.
        self._unfinished = 0
        # Whether the program gives the instantaneous readings and the tick's time (older
        # programs answer -113 to them).
        self._instantaneous = True
        if port is not None:
            # Read before connecting: the program closes a TCP client that is slow to give it.
            key = _read_key(key_file or os.environ.get("RAVLEN_KEY_FILE") or default_key_file())
            self._socket = socket.create_connection((host or "127.0.0.1", port), timeout=timeout)
            try:
                self._send(f'SYST:PASS "{key}"\n')
                if self.query("SYST:PASS:CEN:STAT?") != "1":
                    raise ConnectionError("RavlenCtrl did not take the key")
            except BaseException:
                self._socket.close()
                raise
            _log.debug("connected to RavlenCtrl at %s:%s", host or "127.0.0.1", port)
        else:
            self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._socket.settimeout(timeout)
            try:
                self._socket.connect(path or default_socket_path())
            except OSError:
                self._socket.close()
                raise
            _log.debug("connected to RavlenCtrl at %s", path or default_socket_path())

    def close(self) -> None:
        self._socket.close()

    def __enter__(self) -> "Controller":
        return self

    def __exit__(self, kind, error, _traceback) -> None:
        try:
            if kind is not None:
                self._stop_after(kind)
            elif not self.keep_on:
                self._switch_off_on_leaving()
        finally:
            self.close()

    def _stop_after(self, kind) -> None:
        """The block ended through an exception: the stop, whatever runs. Its own failure is
        logged, not raised, so that the script's exception is what the caller sees."""
        _log.warning("leaving the with block through %s: the stop (ABORt) switches the high voltage off",
                     kind.__name__)
        try:
            if self._unfinished:
                # The answers of the call cut short are still on their way; the stop acts as soon
                # as the program reads the line, whatever waits before it.
                self._send("ABOR\n")
            self.abort()
            _log.warning("the stop is carried out: the high voltage is off")
        except (OSError, RemoteError) as e:
            _log.error("the stop on leaving the with block failed: %s", e)

    def _switch_off_on_leaving(self) -> None:
        running = self._activity_or_none()
        if self.output_on() or running not in (None, "NONE"):
            _log.info("leaving the with block: high voltage off")
            try:
                self.command("OUTP OFF")
            except NotAllowed:
                # The operator withdrew the permission meanwhile; the stop needs none.
                self.abort()

    # --- the line protocol ---------------------------------------------------------------

    def _send(self, text: str) -> None:
        for line in text.splitlines():
            _log.debug("-> %s", line)
        self._socket.sendall(text.encode("ascii"))

    def _line(self, timeout: float) -> str:
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from RavlenCtrl")
            self._socket.settimeout(left)
            try:
                chunk = self._socket.recv(4096)
            except socket.timeout:
                raise TimeoutError("no answer from RavlenCtrl") from None
            if not chunk:
                raise ConnectionError("RavlenCtrl closed the connection (the program ended)")
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        text = line.decode("ascii", "replace").rstrip("\r")
        _log.debug("<- %s", text)
        return text

    def _begin(self) -> None:
        """Reads what calls cut short left on the way, then counts this exchange as under way."""
        while self._unfinished:
            while not _ERROR_ANSWER.match(self._line(self.action_timeout)):
                pass
            self._unfinished -= 1
        self._unfinished = 1

    def _finish(self, last_line: str) -> None:
        """The exchange's last line, the error queue's answer, has arrived."""
        self._unfinished = 0
        self._raise_if_error(last_line)

    def _raise_if_error(self, answer: str) -> None:
        match = _ERROR_ANSWER.match(answer)
        if not match:
            raise ConnectionError(f"unexpected answer from RavlenCtrl: {answer!r}")
        code = int(match.group(1))
        if code != 0:
            # What else the queue holds belongs to this command too. A program that ends has
            # closed the connection after its last line: then there is no queue left to empty.
            with contextlib.suppress(OSError):
                self._send("*CLS\n")
            text, _, reason = match.group(2).partition(";")
            raise _remote_error(code, text.replace('""', '"'), reason.replace('""', '"'))

    def query(self, query: str, timeout: Optional[float] = None) -> str:
        """Sends a query and returns its answer; raises RemoteError when it made an error."""
        wait = self.timeout if timeout is None else timeout
        self._begin()
        if _ERROR_QUERY.match(query.strip()):
            self._send(query + "\n")
            answer = self._line(wait)
            self._unfinished = 0
            return answer
        self._send(query + "\nSYST:ERR?\n")
        answer = self._line(wait)
        if _ERROR_ANSWER.match(answer):
            # The query answered nothing: this is the error queue's answer.
            self._finish(answer)
            raise ConnectionError(f"{query} was not answered")
        self._finish(self._line(self.timeout))
        return answer

    def _queries(self, queries: List[str], timeout: float) -> tuple:
        """Several queries in one write, so that the program answers them from the same tick.
        Returns the answers of those that answered and the error queue's answer after them."""
        self._begin()
        self._send("\n".join(queries) + "\nSYST:ERR?\n")
        answers = []
        while True:
            line = self._line(timeout if not answers else self.timeout)
            # A query that was refused answers nothing; the error queue's answer comes sooner.
            if len(answers) == len(queries) or _ERROR_ANSWER.match(line):
                self._unfinished = 0
                return answers, line
            answers.append(line)

    def command(self, command: str) -> None:
        """Sends a command, waits until the program has carried it out, raises on errors."""
        self._begin()
        self._send(command + "\n*OPC?\nSYST:ERR?\n")
        done = self._line(self.action_timeout)
        if done != "1":
            if _ERROR_ANSWER.match(done):
                # The program's last line before it ends (-300, the device error) comes in place
                # of the answer.
                self._finish(done)
            raise ConnectionError(f"unexpected answer to *OPC?: {done!r}")
        self._finish(self._line(self.timeout))

    def send(self, line: str) -> Optional[str]:
        """A raw line: a query's answer, or None once a command has been carried out."""
        header = line.strip().split(None, 1)[0] if line.strip() else ""
        if header.endswith("?"):
            return self.query(line, timeout=self.action_timeout if header.upper() == "*OPC?" else None)
        self.command(line)
        return None

    # --- the instrument ------------------------------------------------------------------

    def idn(self) -> str:
        return self.query("*IDN?")

    def state(self) -> str:
        """DISCONNECTED, CONNECTING, INTERLOCK_OPEN, WAITING, READY, ON or APPLYING."""
        return self.query("SYST:STAT?")

    def remote_allowed(self) -> bool:
        return self.query("SYST:REM?") == "1"

    def interlock_closed(self) -> bool:
        return self.query("SYST:INT?") == "1"

    def limits(self) -> Limits:
        return Limits.parse(self.query("SYST:LIM?"))

    def activity(self) -> str:
        """NONE, EXPOSURE (a timed exposure runs) or CONDITIONING (a conditioning run runs)."""
        return self.query("SYST:ACT?")

    def _activity_or_none(self) -> Optional[str]:
        """The activity, or None from a program that does not tell it."""
        try:
            return self.activity()
        except RemoteError as e:
            if e.code != -113:
                raise
            return None

    def tube_record(self) -> TubeRecord:
        """The connected controller's tube record (NotReady before the first connection)."""
        return TubeRecord.parse(self.query("SYST:TUBE?"))

    def _measurement(self, query: str, timeout: float) -> Measurement:
        if not self._instantaneous:
            return Measurement.parse(self.query(query, timeout))
        answers, errors = self._queries([query, "MEAS:INST?", "MEAS:TIME?"], timeout)
        if answers and errors.startswith("-113,"):
            # A program from before the instantaneous readings: the readings without them.
            _log.debug("RavlenCtrl gives no instantaneous readings or tick time")
            self._instantaneous = False
            self._send("*CLS\n")
            return Measurement.parse(answers[0])
        self._raise_if_error(errors)
        if len(answers) != 3:
            raise ConnectionError(f"{query} was not answered")
        return Measurement.parse(*answers)

    def measure(self) -> Measurement:
        """The last tick's readings, with its time and instantaneous readings."""
        return self._measurement("MEAS:ALL?", self.timeout)

    def read_next(self, timeout: float = 10.0) -> Measurement:
        """Waits for the next monitor tick and returns its readings."""
        return self._measurement("READ?", timeout)

    def setpoints(self) -> tuple:
        """The kV and uA edits as the program reads them."""
        return float(self.query("SOUR:VOLT?")), float(self.query("SOUR:CURR?"))

    def output_on(self) -> bool:
        return self.query("OUTP?") == "1"

    # Properties, in the units their names and docstrings give.

    @property
    def voltage_setpoint(self) -> float:
        """The tube voltage setpoint in kV, as an application would write it. Setting it types it
        (applies it while the high voltage is on, which waits); a value outside the limits in
        force raises OutOfRange and nothing is sent."""
        return float(self.query("SOUR:VOLT?"))

    @voltage_setpoint.setter
    def voltage_setpoint(self, kv: float) -> None:
        self._check_limits(kv=kv)
        _log.info("voltage setpoint %s kV", _decimal(kv))
        self.command(f"SOUR:VOLT {_decimal(kv)}")

    @property
    def current_setpoint(self) -> float:
        """The emission current setpoint in uA, as an application would write it (the power cap
        included). Setting it is checked and sent as voltage_setpoint is."""
        return float(self.query("SOUR:CURR?"))

    @current_setpoint.setter
    def current_setpoint(self, ua: float) -> None:
        self._check_limits(ua=ua)
        _log.info("current setpoint %s uA", _decimal(ua))
        self.command(f"SOUR:CURR {_decimal(ua)}")

    @property
    def voltage(self) -> float:
        """The measured tube voltage in kV, as the window shows it (the mean of seven ticks)."""
        return float(self.query("MEAS:VOLT?"))

    @property
    def current(self) -> float:
        """The measured emission current in uA, as the window shows it (the mean of seven ticks)."""
        return float(self.query("MEAS:CURR?"))

    @property
    def power(self) -> float:
        """The power in mW at the last tick."""
        return float(self.query("MEAS:POW?"))

    @property
    def temperature(self) -> float:
        """The board temperature in degrees C at the last tick."""
        return float(self.query("MEAS:TEMP?"))

    @property
    def output(self) -> _OutputState:
        """Whether the high voltage is on (true/false). Setting it True is HV ON (the operator's
        permission stands for its question's Yes), False HV OFF; both wait until done.
        ``output(True)`` and ``output(False)`` do the same."""
        return _OutputState(self.output_on(), self)

    @output.setter
    def output(self, on: bool) -> None:
        self._switch(on)

    def _switch(self, on: bool) -> None:
        _log.info("high voltage %s", "on" if on else "off")
        self.command("OUTP ON" if on else "OUTP OFF")

    def _check_limits(self, kv: Optional[float] = None, ua: Optional[float] = None) -> None:
        # Until the connection has identified the model the limits in force are the start-up
        # set, not the tube's: the program then checks against the widest of all models itself.
        if self.state() in ("DISCONNECTED", "CONNECTING"):
            return
        limits = self.limits()
        for unit, value, low, high in (("kV", kv, limits.kv_min, limits.kv_max),
                                       ("uA", ua, limits.ua_min, limits.ua_max)):
            # The program keeps its minima a hair below the whole number it shows.
            if value is not None and not low - 1e-5 <= value <= high + 1e-5:
                raise OutOfRange(-222, "Data out of range", f"{unit} {low:g} to {high:g}")

    # Commands.

    def connect(self) -> None:
        """As pressing "Start Corvane Ravlen"; returns once the connection sequence has run."""
        _log.info("connecting")
        self.command("CONN")

    def apply(self, kv: float, ua: float) -> None:
        """Types both setpoints; while the high voltage is on, applies them (this waits)."""
        _log.info("setpoints %s kV %s uA", _decimal(kv), _decimal(ua))
        self.command(f"APPL {_decimal(kv)},{_decimal(ua)}")

    def arm_timer(self, seconds: float) -> None:
        """Makes the next output(True) a timed exposure of 0.1 s to 86400 s: the countdown starts
        once its setpoints are applied, and the program switches off at zero by itself."""
        _log.info("exposure timer %s s", _decimal(seconds))
        self.command(f"OUTP:TIM {_decimal(seconds)}")

    def timer_left(self) -> float:
        """Seconds left of the timed exposure under way; 0 when none runs."""
        return float(self.query("OUTP:TIM?"))

    def abort(self) -> None:
        """The stop: the high voltage off at once, whatever runs; returns once it is off."""
        _log.info("stop (ABORt)")
        self.command("ABOR")

    def wait_for_state(self, *states: str, timeout: float = 30.0, poll: float = 0.2) -> str:
        """Waits until the program is in one of the states (e.g. READY after connect())."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if state in states:
                return state
            if time.monotonic() >= deadline:
                raise TimeoutError(f"still {state} after {timeout} s")
            time.sleep(poll)

    @contextlib.contextmanager
    def _stopping_on_exception(self, what: str):
        """A wait for something this client started: left through an exception (an interrupt, a
        time-out, the progress callback's), it stops what runs rather than leave it unattended."""
        try:
            yield
        except BaseException as e:
            if not isinstance(e, (DeviceError, ConnectionError)):
                _log.warning("%s: the wait ended through %s: the stop (ABORt)", what, type(e).__name__)
                with contextlib.suppress(OSError, RemoteError):
                    if self._unfinished:
                        self._send("ABOR\n")
                    self.abort()
            raise

    def wait_settled(self, tolerance: float = 0.02, ticks: int = 3, timeout: float = 30.0) -> Measurement:
        """Waits until the instantaneous readings of ``ticks`` ticks running are within
        ``tolerance`` (a fraction: 0.02 is 2 %) of the voltage and current setpoints, and returns
        the last of them. Raises TimeoutError when that does not happen within ``timeout``
        seconds, Stopped (InterlockOpen) when the high voltage goes off meanwhile."""
        kv_set, ua_set = self.setpoints()
        deadline = time.monotonic() + timeout
        running = 0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"not settled at {kv_set:g} kV {ua_set:g} uA within {timeout:g} s")
            m = self.read_next(timeout=max(left, self.timeout))
            if not m.hv_on:
                self._raise_off("the high voltage went off while settling")
            kv, ua = (m.kv, m.ua) if m.kv_instantaneous is None else (m.kv_instantaneous, m.ua_instantaneous)
            if abs(kv - kv_set) <= tolerance * kv_set and abs(ua - ua_set) <= tolerance * ua_set:
                running += 1
                if running >= ticks:
                    _log.info("settled at %.2f kV %.2f uA", kv, ua)
                    return m
            else:
                running = 0

    def _raise_off(self, what: str) -> None:
        if not self.interlock_closed():
            raise InterlockOpen(0, "", f"{what}: the interlock opened")
        raise Stopped(0, "", f"{what} (a stop, HV OFF, or the program ending)")

    def ramp_to(self, kv: float, ua: float, step_kv: float = 5.0, dwell_s: float = 1.0) -> None:
        """Brings the voltage from its setpoint to ``kv`` in steps of at most ``step_kv`` kV, each
        applied (with ``ua``) and held ``dwell_s`` seconds before the next; the last step lands
        on ``kv`` and returns once applied. With the high voltage off there is nothing to ramp:
        the setpoints are typed at once. Values outside the limits in force raise OutOfRange
        before anything is sent."""
        if step_kv <= 0:
            raise ValueError("step_kv must be more than 0")
        self._check_limits(kv=kv, ua=ua)
        if not self.output_on():
            self.apply(kv, ua)
            return
        at = self.voltage_setpoint
        while abs(kv - at) > step_kv:
            at += step_kv if kv > at else -step_kv
            self.apply(at, ua)
            time.sleep(dwell_s)
        self.apply(kv, ua)

    def expose(self, seconds: float, kv: float, ua: float, wait: bool = True) -> None:
        """A timed exposure of ``seconds`` at ``kv`` and ``ua``, the high voltage off before:
        types the setpoints, arms the timer, switches on; the program switches off by itself at
        zero. With ``wait`` it returns once the high voltage is off again, and raises Stopped
        (or InterlockOpen) when the exposure ended early; an exception meanwhile (Ctrl+C)
        stops it."""
        self._check_limits(kv=kv, ua=ua)
        self.apply(kv, ua)
        self.arm_timer(seconds)
        _log.info("exposure of %s s at %s kV %s uA", _decimal(seconds), _decimal(kv), _decimal(ua))
        self._switch(True)
        # The countdown started as HV ON's application ended, just before the command returned.
        started = time.monotonic()
        if not wait:
            return
        with self._stopping_on_exception("timed exposure"):
            while self.output_on():
                if time.monotonic() - started > seconds + self.action_timeout:
                    raise TimeoutError(f"the exposure of {seconds:g} s has not ended")
                time.sleep(0.05)
            ran = time.monotonic() - started
            if ran < seconds - min(0.5, seconds / 2):
                self._raise_off(f"the exposure ended after {ran:.1f} s of {seconds:g} s")
        _log.info("exposure ended after %.1f s", ran)

    # Conditioning.

    def conditioning_profiles(self) -> List[str]:
        """The profiles' names, the built-in first, then the operator's own."""
        return [name.replace('""', '"') for name in _QUOTED.findall(self.query("COND:PROF:CAT?"))]

    def recommended_profile(self) -> Optional[str]:
        """The profile the Condition Tube window recommends, or None when no conditioning is
        needed."""
        answer = self.query("COND:PROF:REC?")
        match = _QUOTED.fullmatch(answer)
        return match.group(1).replace('""', '"') if match else None

    def conditioning_state(self) -> ConditioningState:
        return ConditioningState.parse(self.query("COND:STAT?"))

    def stop_conditioning(self) -> None:
        """The stop, as the Condition Tube window's Stop."""
        _log.info("conditioning stop")
        self.command("COND:STOP")

    def condition(self, profile: Optional[str] = None, wait: bool = True,
                  progress: Optional[Callable[[ConditioningState], None]] = None,
                  poll_s: float = 1.0) -> ConditioningState:
        """Starts a conditioning run with ``profile`` (default: the recommended one; the high
        voltage must be off), as the window's Start does. With ``wait`` it returns the final
        state once the run has completed, calling ``progress`` with each state it reads
        (every ``poll_s`` seconds); a run that ends otherwise raises Stopped, ConditioningFailed
        or RemoteError (the word the program gave). An exception meanwhile (Ctrl+C, one of
        ``progress``) stops the run. Without ``wait`` it returns the state after the start."""
        if profile is None:
            line = "COND"
        elif any(c in profile for c in "\r\n"):
            raise ValueError("a profile's name is one line")
        else:
            line = 'COND "' + profile.replace('"', '""') + '"'
        _log.info("conditioning start: %s", profile or "the recommended profile")
        self.command(line)
        state = self.conditioning_state()
        if not wait:
            return state
        with self._stopping_on_exception("conditioning run"):
            while True:
                if progress is not None:
                    progress(state)
                if state.state != "RUNNING":
                    break
                time.sleep(poll_s)
                new = self.conditioning_state()
                if new.step != state.step and new.state == "RUNNING":
                    _log.info("conditioning: %s", new)
                state = new
        _log.info("conditioning: %s", state)
        if state.state == "ENDED" and state.how == "DONE":
            return state
        what = f"conditioning run {state.profile or ''} ended: {state.how or state.state}"
        if state.how == "STOPPED":
            raise Stopped(0, "", what)
        if state.how == "FAILED":
            raise ConditioningFailed(0, "", what)
        raise RemoteError(0, "", what)


def _decimal(value: float) -> str:
    """A plain decimal, as the program takes numbers (no exponent, '.' in any locale)."""
    text = f"{float(value):.6f}".rstrip("0").rstrip(".")
    return text if text not in ("", "-") else "0"
