"""A client of RavlenCtrl's remote interface, on its local socket or over TCP.

Every call sends its command, waits until the program has carried it out where it acts
(``*OPC?``), then reads the program's error queue (``SYSTem:ERRor?``) and raises
:class:`RemoteError` with the code and text when the command was refused.
"""

import errno
import os
import re
import socket
import stat
import time
from typing import NamedTuple, Optional

__all__ = ["Controller", "RemoteError", "KeyFileError", "Measurement", "Limits", "default_socket_path",
           "default_key_file"]

# An answer of SYSTem:ERRor?: -221,"Settings conflict".
_ERROR_ANSWER = re.compile(r'^([+-]?\d+),"(.*)"$')
# SYSTem:ERRor[:NEXT]? itself, in any of its forms.
_ERROR_QUERY = re.compile(r"^:?SYST(EM)?:ERR(OR)?(:NEXT)?\?$", re.IGNORECASE)


class RemoteError(Exception):
    """The program refused a command: an instrument error code, its standard text and the
    program's reason (the part after ``;``, e.g. ``interlock open`` or
    ``stopped: dropped by a stop``; empty when it gave none)."""

    def __init__(self, code: int, text: str, reason: str = ""):
        super().__init__(f"{code} {text}" + (f": {reason}" if reason else ""))
        self.code = code
        self.text = text
        self.reason = reason


class KeyFileError(OSError):
    """The key for TCP could not be read from its file (``filename`` names it)."""


class Measurement(NamedTuple):
    """One monitor tick as the window showed it."""

    kv: float
    ua: float
    power_mw: int
    temperature_c: float
    interlock_closed: bool
    hv_on: bool

    @classmethod
    def parse(cls, answer: str) -> "Measurement":
        kv, ua, power, temperature, interlock, hv = answer.split(",")
        return cls(float(kv), float(ua), int(power), float(temperature), interlock == "1", hv == "1")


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
    :class:`RemoteError` (-203, reason ``wrong key``). The local socket needs no key:
    ``key_file`` is not read there.
    """

    def __init__(self, path: Optional[str] = None, *, host: Optional[str] = None,
                 port: Optional[int] = None, key_file: Optional[str] = None, timeout: float = 5.0,
                 action_timeout: float = 120.0):
        self.timeout = timeout
        self.action_timeout = action_timeout
        self._buffer = b""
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
        else:
            self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._socket.settimeout(timeout)
            try:
                self._socket.connect(path or default_socket_path())
            except OSError:
                self._socket.close()
                raise

    def close(self) -> None:
        self._socket.close()

    def __enter__(self) -> "Controller":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # --- the line protocol ---------------------------------------------------------------

    def _send(self, text: str) -> None:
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
                raise ConnectionError("RavlenCtrl closed the connection")
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.decode("ascii", "replace").rstrip("\r")

    def _raise_if_error(self, answer: str) -> None:
        match = _ERROR_ANSWER.match(answer)
        if not match:
            raise ConnectionError(f"unexpected answer from RavlenCtrl: {answer!r}")
        code = int(match.group(1))
        if code != 0:
            # What else the queue holds belongs to this command too.
            self._send("*CLS\n")
            text, _, reason = match.group(2).partition(";")
            raise RemoteError(code, text.replace('""', '"'), reason.replace('""', '"'))

    def query(self, query: str, timeout: Optional[float] = None) -> str:
        """Sends a query and returns its answer; raises RemoteError when it made an error."""
        wait = self.timeout if timeout is None else timeout
        if _ERROR_QUERY.match(query.strip()):
            self._send(query + "\n")
            return self._line(wait)
        self._send(query + "\nSYST:ERR?\n")
        answer = self._line(wait)
        if _ERROR_ANSWER.match(answer):
            # The query answered nothing: this is the error queue's answer.
            self._raise_if_error(answer)
            raise ConnectionError(f"{query} was not answered")
        self._raise_if_error(self._line(self.timeout))
        return answer

    def command(self, command: str) -> None:
        """Sends a command, waits until the program has carried it out, raises on errors."""
        self._send(command + "\n*OPC?\nSYST:ERR?\n")
        done = self._line(self.action_timeout)
        if done != "1":
            raise ConnectionError(f"unexpected answer to *OPC?: {done!r}")
        self._raise_if_error(self._line(self.timeout))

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

    def measure(self) -> Measurement:
        """The last tick's readings."""
        return Measurement.parse(self.query("MEAS:ALL?"))

    def read_next(self, timeout: float = 10.0) -> Measurement:
        """Waits for the next monitor tick and returns its readings."""
        return Measurement.parse(self.query("READ?", timeout=timeout))

    def setpoints(self) -> tuple:
        """The kV and uA edits as the program reads them."""
        return float(self.query("SOUR:VOLT?")), float(self.query("SOUR:CURR?"))

    def output_on(self) -> bool:
        return self.query("OUTP?") == "1"

    def connect(self) -> None:
        """As pressing "Start Corvane Ravlen"; returns once the connection sequence has run."""
        self.command("CONN")

    def apply(self, kv: float, ua: float) -> None:
        """Types both setpoints; while the high voltage is on, applies them (this waits)."""
        self.command(f"APPL {_decimal(kv)},{_decimal(ua)}")

    def output(self, on: bool) -> None:
        """HV ON (the operator's permission stands for its question's Yes) or HV OFF."""
        self.command("OUTP ON" if on else "OUTP OFF")

    def arm_timer(self, seconds: float) -> None:
        """Makes the next output(True) a timed exposure of 0.1 s to 86400 s: the countdown starts
        once its setpoints are applied, and the program switches off at zero by itself."""
        self.command(f"OUTP:TIM {_decimal(seconds)}")

    def timer_left(self) -> float:
        """Seconds left of the timed exposure under way; 0 when none runs."""
        return float(self.query("OUTP:TIM?"))

    def abort(self) -> None:
        """The stop: the high voltage off at once, whatever runs; returns once it is off."""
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


def _decimal(value: float) -> str:
    """A plain decimal, as the program takes numbers (no exponent, '.' in any locale)."""
    text = f"{float(value):.6f}".rstrip("0").rstrip(".")
    return text if text not in ("", "-") else "0"
