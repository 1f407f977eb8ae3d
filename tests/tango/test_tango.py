"""RavlenTubeDS against the real program on the simulated board (Qt's offscreen platform),
started by the test without a Tango database and reached with python3-tango's DeviceProxy:
the attributes against the program's own readings, the commands, the states with their
causes (the interlock, the operator's permission, the program gone and back), the change
events, how soon Abort at a client drops the enable lines, and that Abort and Off void the
commands waiting in the server.

Run by CTest with RAVLEN_BUILD, RAVLEN_SOURCE and RAVLEN_TANGO_DS set; reports skipped (77)
where python3-tango is not installed. Only one copy of the program runs per machine, so each
start waits for copies of other test runs to end.
"""

import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    import tango
except ImportError:
    print("SKIPPED: no python3-tango for this python3 (tools/setup installs it for /usr/bin/python3)")
    sys.exit(77)

BUILD = os.environ["RAVLEN_BUILD"]
SOURCE = os.environ["RAVLEN_SOURCE"]
SERVER = os.environ["RAVLEN_TANGO_DS"]
sys.path.insert(0, os.path.join(SOURCE, "clients"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "clients"))

from ravlen import Controller  # noqa: E402
from test_ravlen import another_copy_runs, free_port, wait_until  # noqa: E402

DEVICE = "test/ravlen/tube"
S = tango.DevState


def end(process):
    """Asks the process to end as SIGTERM does and returns its exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        return process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


def aside(url, act):
    """Calls act on a proxy of its own, so that the test's one stays free; returns the thread
    and what came of the call."""
    proxy = tango.DeviceProxy(url)
    proxy.set_timeout_millis(10000)
    outcome = {}

    def run():
        try:
            act(proxy)
            outcome["returned"] = True
        except tango.DevFailed as e:
            outcome["error"] = e.args[0]

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


def raised(call):
    """Waits for a call made aside and returns the error it raised (failing when none)."""
    thread, outcome = call
    thread.join(10)
    if "error" not in outcome:
        raise AssertionError(f"the call raised nothing: {outcome}")
    return outcome["error"]


class Trace:
    """The simulator's trace of every driver call, read through a pipe as it is written, so
    that each call's time on the simulator's clock can be put on this process's clock."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self.lines = []  # (arrival on time.monotonic(), simulator microseconds, text)
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        with open(self.path, "rb") as pipe:
            for raw in pipe:
                now = time.monotonic()
                text = raw.decode("latin-1").rstrip("\n")
                first = text.split(" ", 1)[0]
                if first.isdigit():
                    with self.lock:
                        self.lines.append((now, int(first), text))

    def enables_dropped_after(self, t0):
        """When (on time.monotonic()) the first write after t0 drove the enable lines low, or None."""
        return self._first_low_byte_write_after(t0, lambda low: low & 0x60 == 0)

    def enables_raised_after(self, t0):
        """When the first write after t0 drove an enable line high, or None."""
        return self._first_low_byte_write_after(t0, lambda low: low & 0x60 != 0)

    def _first_low_byte_write_after(self, t0, wanted):
        with self.lock:
            lines = list(self.lines)
        # The pipe delivers a line microseconds after it is written: the smallest difference
        # between arrival and the simulator's own time is the offset between the two clocks.
        offset = min(arrival - us / 1e6 for arrival, us, _ in lines)
        for _, us, text in lines:
            at = us / 1e6 + offset
            if at < t0 or " FT_Write " not in text or " : " not in text:
                continue
            data = text.split(" : ", 1)[1].split()
            if len(data) >= 2 and data[0] == "80" and wanted(int(data[1], 16)):
                return at
        return None


class Program:
    """RavlenCtrl through ravlen-sim, serving its default socket in a runtime folder of its
    own (the device server finds it there the same way), with the simulator's socket and
    trace beside it."""

    def __init__(self, folder, *args, trace=None, socket=None):
        self.folder = folder
        self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=folder,
                        XDG_CONFIG_HOME=os.path.join(folder, "config"))
        self.sim_socket = os.path.join(folder, "sim.sock")
        self.socket = socket or os.path.join(folder, "ravlenctrl.sock")
        command = [os.path.join(BUILD, "ravlen-sim"), "--socket", self.sim_socket]
        if trace:
            command += ["--trace", trace]
        command += ["--", *args]
        if socket:
            command += ["--control-socket", socket]
        deadline = time.monotonic() + 600
        while True:
            while another_copy_runs() and time.monotonic() < deadline:
                time.sleep(0.2)
            self.process = subprocess.Popen(command, cwd=folder, env=self.env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            if wait_until(lambda: self._answers() or self.process.poll() is not None, 20) and self._answers():
                return
            status = self.process.poll()
            if status != 4 or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"the program did not start (status {status})")
            # Another copy won the start at the same moment: wait for it too.

    def _answers(self):
        try:
            with Controller(self.socket, timeout=2, keep_on=True) as c:
                c.idn()
            return True
        except OSError:
            return False

    def ask(self, line):
        with Controller(self.socket, timeout=5, keep_on=True) as c:
            return c.send(line)

    def simctl(self, *args):
        result = subprocess.run([os.path.join(BUILD, "ravlen-simctl"), "--socket", self.sim_socket, *args],
                                capture_output=True, text=True, timeout=30)
        return result.stdout

    def supply_on(self):
        """Whether the simulated supply is enabled, as the simulator itself reports it."""
        for line in self.simctl("status").splitlines():
            if line.startswith("supply: "):
                return line.startswith("supply: on")
        raise AssertionError("ravlen-simctl status says nothing of the supply")

    def supply_kv(self):
        """The simulated supply's output, or None while it is off."""
        for line in self.simctl("status").splitlines():
            if line.startswith("supply: on, output "):
                return float(line.split()[3])
        return None

    def stop(self):
        return end(self.process)


class DeviceServer:
    """RavlenTubeDS without a database, on a port of its own."""

    def __init__(self, env, folder):
        self.port = free_port()
        self.output = os.path.join(folder, "server.txt")
        with open(self.output, "w") as output:
            self.process = subprocess.Popen(
                [SERVER, "test", "-nodb", "-ORBendPoint", f"giop:tcp::{self.port}", "-dlist", DEVICE], env=env,
                stdout=output, stderr=subprocess.STDOUT)
        self.url = f"tango://localhost:{self.port}/{DEVICE}#dbase=no"
        self.proxy = tango.DeviceProxy(self.url)

        def pings():
            try:
                self.proxy.ping()
                return True
            except tango.DevFailed:
                return self.process.poll() is not None

        wait_until(pings, 30)
        if self.process.poll() is not None:
            raise RuntimeError(f"RavlenTubeDS ended at start (status {self.process.returncode})")
        self.proxy.set_timeout_millis(10000)

    def stop(self):
        return end(self.process)


class TheTubeThroughTango(unittest.TestCase):
    """One device server over one program that allows remote control, then the program ended
    and started again without that permission; the tests run in their order, as one run."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="ravlen-tango-")
        os.chmod(cls.folder, 0o700)
        cls.trace = Trace(os.path.join(cls.folder, "trace.pipe"))
        cls.program = Program(cls.folder, "--remote-control", trace=cls.trace.path)
        cls.server = DeviceServer(cls.program.env, cls.folder)
        cls.tube = cls.server.proxy

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.program.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def wait_for_state(self, state, seconds=30):
        self.assertEqual(wait_until(lambda: self.tube.state() == state, seconds) and state, state,
                         f"state {self.tube.state()}: {self.tube.status()}")

    def attributes(self):
        names = ["Voltage", "Current", "Power", "Temperature", "InterlockClosed", "HighVoltageOn", "RemoteAllowed"]
        return {a.name: a for a in self.tube.read_attributes(names)}

    def test_1_before_the_connection(self):
        self.wait_for_state(S.UNKNOWN, 10)
        self.assertIn("Connect", self.tube.status())
        self.assertTrue(wait_until(lambda: self.tube.RemoteAllowed, 5))
        self.assertEqual(self.tube.read_attribute("Voltage").quality, tango.AttrQuality.ATTR_INVALID)
        kv, ua = self.tube.get_attribute_config("Voltage"), self.tube.get_attribute_config("Current")
        self.assertEqual((kv.unit, kv.min_value, kv.max_value), ("kV", "10", "40"))
        self.assertEqual((ua.unit, ua.min_value, ua.max_value), ("uA", "5", "200"))
        self.assertEqual(self.tube.get_attribute_config("Power").unit, "mW")

    def test_2_connect_and_read_what_the_program_shows(self):
        self.tube.Connect()
        self.wait_for_state(S.OFF)
        # A tick may come between the two reads: compare until both saw the same one.
        for _ in range(10):
            a = self.attributes()
            shown = self.program.ask("MEAS:ALL?")
            ours = ",".join([f"{a['Voltage'].value:.1f}", f"{a['Current'].value:.1f}", f"{a['Power'].value:.0f}",
                             f"{a['Temperature'].value:.0f}", str(int(a["InterlockClosed"].value)),
                             str(int(a["HighVoltageOn"].value))])
            if ours == shown:
                break
            time.sleep(0.3)
        self.assertEqual(ours, shown)
        self.assertTrue(a["RemoteAllowed"].value)
        self.assertEqual(self.program.ask("SYST:REM?"), "1")

    def test_3_change_events_go_as_the_reading_moves(self):
        """The server pushes each tick; the kernel passes on those that moved by Voltage's
        absolute change (0.1 kV) since the last one sent. With the high voltage off the
        reading stands still: the subscription's first value and nothing after it."""
        arrivals = []

        def received(event):
            if not event.err:
                arrivals.append(event.attr_value.value)

        ident = self.tube.subscribe_event("Voltage", tango.EventType.CHANGE_EVENT, received)
        try:
            time.sleep(0.5)
            with Controller(self.program.socket, timeout=10, keep_on=True) as ticks:
                # The client library may hand over the first pushed value twice while the
                # subscription settles; counting starts after it.
                ticks.read_next()
                time.sleep(0.3)
                before = len(arrivals)
                last = arrivals[-1]
                expected = 0
                for _ in range(4):
                    kv = ticks.read_next().kv
                    if abs(kv - last) >= 0.1 - 1e-9:
                        expected, last = expected + 1, kv
                time.sleep(0.3)
                counted = arrivals[before:]
        finally:
            self.tube.unsubscribe_event(ident)
        self.assertGreaterEqual(before, 1)
        self.assertEqual(len(counted), expected, counted)

    def test_4_setpoints_and_the_high_voltage(self):
        self.tube.write_attribute("Voltage", 30)
        self.tube.write_attribute("Current", 100)
        self.assertEqual(self.program.ask("SOUR:VOLT?"), "30")
        self.assertEqual(self.tube.read_attribute("Current").w_value, 100)
        self.tube.On()
        self.wait_for_state(S.ON)
        self.assertGreater(wait_until(lambda: (self.program.supply_kv() or 0) > 29 and self.program.supply_kv(), 10), 29)
        self.assertTrue(wait_until(lambda: self.tube.HighVoltageOn, 5))
        # With the high voltage on a write is an application; the supply follows it.
        self.tube.write_attribute("Voltage", 35)
        self.assertGreater(wait_until(lambda: (self.program.supply_kv() or 0) > 34 and self.program.supply_kv(), 30), 34)
        self.wait_for_state(S.ON)
        self.assertEqual(self.tube.read_attribute("Voltage").w_value, 35)
        self.assertGreater(self.tube.Voltage, 30)
        self.tube.Off()
        self.wait_for_state(S.OFF)
        self.assertIsNone(wait_until(lambda: self.program.supply_kv() is None, 5) and None)
        self.assertFalse(self.tube.HighVoltageOn)

    def write_cut_short(self, kv):
        # A proxy of its own: the test's one is busy with Abort meanwhile.
        try:
            tango.DeviceProxy(self.server.url).write_attribute("Voltage", kv)
        except tango.DevFailed:
            pass  # the stop may refuse it, which is not what is measured here

    def test_5_abort_during_an_application(self):
        took = []
        for kv in (36, 32, 38, 34, 40):
            self.tube.write_attribute("Voltage", 25)
            self.tube.On()
            self.wait_for_state(S.ON)
            writer = threading.Thread(target=self.write_cut_short, args=(kv,))
            writer.start()
            self.assertTrue(wait_until(lambda: self.program.ask("SYST:STAT?") == "APPLYING", 5, 0.01))
            time.sleep(0.3)  # into the application's settle waits
            t0 = time.monotonic()
            self.tube.Abort()
            writer.join(10)
            self.assertTrue(wait_until(lambda: self.trace.enables_dropped_after(t0), 5))
            took.append((self.trace.enables_dropped_after(t0) - t0) * 1000)
            self.wait_for_state(S.OFF)
            self.assertIsNone(wait_until(lambda: self.program.supply_kv() is None, 5) and None)
        print(f"Abort at the client to the enable-clear write: median {statistics.median(took):.1f} ms, "
              f"worst {max(took):.1f} ms ({', '.join(f'{t:.1f}' for t in took)})", file=sys.stderr)
        self.assertLess(max(took), 50)

    def on_under_way_and_one_queued(self, queued):
        """On with the high voltage off, which the program carries out for about 2 s (its
        setpoint application), and then `queued`, which waits in the server behind it."""
        self.tube.write_attribute("Voltage", 30)
        self.tube.write_attribute("Current", 100)
        self.wait_for_state(S.OFF)
        on = aside(self.server.url, lambda tube: tube.On())
        self.assertTrue(wait_until(lambda: self.program.ask("SYST:STAT?") == "APPLYING", 5, 0.01))
        waiting = aside(self.server.url, queued)
        time.sleep(0.3)
        self.assertTrue(waiting[0].is_alive(), waiting[1])
        self.assertEqual(self.program.ask("SYST:STAT?"), "APPLYING")
        return on, waiting

    def assert_dropped(self, call, by):
        error = raised(call)
        self.assertEqual(error.reason, "DroppedByStop", error.desc)
        self.assertIn(f"dropped by {by}", error.desc)

    def test_5a_abort_voids_what_was_asked_before_it(self):
        on, queued = self.on_under_way_and_one_queued(lambda tube: tube.On())
        t0 = time.monotonic()
        self.tube.Abort()
        took = time.monotonic() - t0
        # Once Abort has returned the device says the high voltage is off, without a poll between.
        state, hv = self.tube.state(), self.tube.HighVoltageOn
        self.assertNotEqual(state, S.ON, self.tube.status())
        self.assertFalse(hv)
        self.assertLess(took, 1.5)
        print(f"Abort with an On under way and one queued: returned after {took * 1000:.0f} ms", file=sys.stderr)
        self.assert_dropped(queued, "Abort")
        # The On that the stop cut short is not reported as done either.
        error = raised(on)
        self.assertIn(error.reason, ("RemoteError", "DroppedByStop"), error.desc)
        self.assertIn("The last Abort dropped 1 queued command (On); RavlenCtrl reports the high voltage off.",
                      self.tube.status())
        dropped = self.trace.enables_dropped_after(t0)
        self.assertIsNotNone(dropped)
        # Nothing asked before the stop switches on after it.
        watched = time.monotonic() + 5
        while time.monotonic() < watched:
            self.assertFalse(self.program.supply_on())
            self.assertNotEqual(self.tube.state(), S.ON, self.tube.status())
            time.sleep(0.2)
        self.assertIsNone(self.trace.enables_raised_after(dropped))
        self.assertEqual(self.program.ask("OUTP?"), "0")

    def test_5b_off_empties_the_queue(self):
        on, queued = self.on_under_way_and_one_queued(lambda tube: tube.write_attribute("Voltage", 35))
        self.tube.Off()
        self.assert_dropped(queued, "Off")
        self.assertIn("The last Off dropped 1 queued command (write Voltage).", self.tube.status())
        on[0].join(10)
        self.assertEqual(on[1], {"returned": True})
        self.wait_for_state(S.OFF)
        self.assertFalse(self.program.supply_on())
        self.assertEqual(self.program.ask("SOUR:VOLT?"), "30")

    def test_5c_a_stop_from_elsewhere_voids_what_waits_here(self):
        # Another client's ABORt (as F12 or the window's HV OFF) while On runs and one more On
        # waits in the server: the waiting On was asked for before that stop and never acts.
        on, queued = self.on_under_way_and_one_queued(lambda tube: tube.On())
        with Controller(self.program.socket, timeout=5) as other:
            other.abort()
        error = raised(queued)
        self.assertEqual(error.reason, "DroppedByStop", error.desc)
        self.assertIn(";stopped: dropped by a stop", error.desc)
        on[0].join(10)
        watched = time.monotonic() + 5
        while time.monotonic() < watched:
            self.assertFalse(self.program.supply_on())
            time.sleep(0.2)
        self.assertEqual(self.program.ask("OUTP?"), "0")
        self.wait_for_state(S.OFF)

    def test_6_the_interlock_opens(self):
        states = []
        ident = self.tube.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                                          lambda e: e.err or states.append(e.attr_value.value))
        self.program.simctl("interlock", "open")
        self.wait_for_state(S.ALARM, 10)
        self.assertTrue(wait_until(lambda: S.ALARM in states, 5), states)
        self.tube.unsubscribe_event(ident)
        self.assertIn("interlock is open", self.tube.status())
        self.assertFalse(self.tube.InterlockClosed)
        with self.assertRaises(tango.DevFailed) as refused:
            self.tube.On()
        self.assertEqual(refused.exception.args[0].reason, "RemoteError")
        self.assertTrue(refused.exception.args[0].desc.startswith("-221 Settings conflict"),
                        refused.exception.args[0].desc)
        self.program.simctl("interlock", "close")
        self.wait_for_state(S.OFF, 15)
        self.assertTrue(self.tube.InterlockClosed)

    def test_7_program_gone_and_back_without_permission(self):
        self.program.stop()
        self.wait_for_state(S.FAULT, 10)
        self.assertIn("not running", self.tube.status())
        with self.assertRaises(tango.DevFailed) as refused:
            self.tube.On()
        self.assertEqual(refused.exception.args[0].reason, "ProgramNotReachable")

        # Back, but this time the operator has not allowed remote control.
        type(self).program = Program(self.folder)
        self.wait_for_state(S.DISABLE, 15)
        self.assertIn("not allowed by the operator", self.tube.status())
        self.assertFalse(self.tube.RemoteAllowed)
        for act in (lambda: self.tube.write_attribute("Voltage", 30), self.tube.Connect, self.tube.On):
            with self.assertRaises(tango.DevFailed) as refused:
                act()
            self.assertEqual(refused.exception.args[0].reason, "RemoteControlNotAllowed")
            self.assertIn("not allowed by the operator", refused.exception.args[0].desc)
        self.assertEqual(self.program.ask("SYST:STAT?"), "DISCONNECTED")
        self.tube.Abort()  # needs no permission

    def test_8_the_server_ends_when_asked(self):
        started = time.monotonic()
        status = self.server.stop()
        with open(self.server.output) as output:
            self.assertEqual(status, 0, output.read())
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(self.program.ask("SYST:STAT?"), "DISCONNECTED")


class FakeProgram:
    """The program's remote interface as the device server sees it, on a local socket, for the
    orders of events that the real program cannot be made to show on demand: it answers the
    device server's questions, keeps every line each connection sent, and holds an answer back
    while `hold` says so (until an ABORt arrives, or the test ends)."""

    STOPPED = '-221,"Settings conflict;stopped: dropped by a stop"'

    def __init__(self, path):
        self.lock = threading.Condition()
        self.connections = []  # the lines of each connection, in their order
        self.output_on = True
        self.aborts = 0
        self.generation = 7  # the stop generation: grows at every ABORt
        self.ending = False
        self.hold = lambda lines: False  # asked with a connection's lines, the newest last
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        with self.lock:
            self.ending = True
            self.lock.notify_all()
        self.listener.close()

    def lines_with(self, line):
        """The lines of the connections that sent `line`."""
        with self.lock:
            return [list(lines) for lines in self.connections if line in lines]

    def wait_for_line(self, after, line, seconds=10):
        """Waits until a connection's newest lines are `after` and then `line`."""
        with self.lock:
            return self.lock.wait_for(
                lambda: any(lines[-2:] == [after, line] for lines in self.connections), seconds)

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        lines, errors = [], []
        with self.lock:
            self.connections.append(lines)
        with connection, connection.makefile("rb") as stream:
            for raw in stream:
                with self.lock:
                    lines.append(raw.decode().strip().upper())
                    self.lock.notify_all()
                    aborts = self.aborts
                    self.lock.wait_for(lambda: self.ending or self.aborts > aborts or not self.hold(lines))
                    answer = self._answer(lines, errors)
                if answer is not None:
                    try:
                        connection.sendall((answer + "\n").encode())
                    except OSError:
                        return

    def _answer(self, lines, errors):
        line = lines[-1]
        if line == "ABOR":
            self.aborts += 1
            self.generation += 1
            self.output_on = False
            self.lock.notify_all()
            # What this connection asked for since it last cleared its errors was voided.
            since = lines[len(lines) - 1 - lines[::-1].index("*CLS"):] if "*CLS" in lines else lines
            if any(l.startswith(("OUTP ", "SOUR:", "CONN")) for l in since):
                errors.append(self.STOPPED)
            return None
        if line == "*CLS":
            errors.clear()
        if line == "SYST:STOP:GEN?":
            return str(self.generation)
        if line == "*OPC?":
            return "1"
        if line == "SYST:ERR?":
            return errors.pop(0) if errors else '0,"No error"'
        return {"SYST:STAT?": "ON" if self.output_on else "READY", "SYST:REM?": "1", "SYST:INT?": "1",
                "SYST:LIM?": "10,40,5,200,4000,FAKE", "SOUR:VOLT?": "30", "SOUR:CURR?": "100",
                "OUTP?": "1" if self.output_on else "0", "OUTP:TIM?": "0.0", "COND:STAT?": "IDLE",
                "SYST:ACT?": "NONE", "SYST:TUBE?": "FAKE-1,1.500,3,"}.get(line)


class AbortAgainstAFakeProgram(unittest.TestCase):
    """Abort while a command is on its way to the program, after the program has read it, and
    with a program that does not report the stop done."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ravlen-tango-")
        os.chmod(self.folder, 0o700)
        self.program = FakeProgram(os.path.join(self.folder, "ravlenctrl.sock"))
        self.server = DeviceServer(dict(os.environ, XDG_RUNTIME_DIR=self.folder), self.folder)
        self.tube = self.server.proxy
        self.assertTrue(wait_until(lambda: self.tube.state() == S.ON, 10), self.tube.status())

    def tearDown(self):
        self.program.close()
        self.server.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_an_abort_while_a_command_is_on_its_way_follows_it_on_its_link(self):
        # The program has the command but has not said so yet when the Abort goes out on the
        # abort link; it might have read that ABORt first.
        self.program.hold = lambda lines: lines[-2:] == ["OUTP ON", "SYST:STAT?"]
        on = aside(self.server.url, lambda tube: tube.On())
        self.assertTrue(self.program.wait_for_line("OUTP ON", "SYST:STAT?"))
        self.tube.Abort()
        error = raised(on)
        self.assertEqual(error.reason, "DroppedByStop", error.desc)
        self.assertIn(";stopped: dropped by a stop", error.desc)
        [command] = self.program.lines_with("OUTP ON")
        self.assertEqual(command[:6], ["*CLS", "SYST:STOP:SINC 7", "OUTP ON", "SYST:STAT?", "ABOR", "*OPC?"])
        self.assertIn("The last command (OUTP ON) was refused: -221 Settings conflict;stopped: dropped by a stop.",
                      self.tube.status())

    def test_an_abort_after_the_program_read_the_command_is_sent_once(self):
        # The command runs (its *OPC? is held) when Abort comes: the program's stop voids it.
        self.program.hold = lambda lines: "OUTP ON" in lines and lines[-1] == "*OPC?"
        on = aside(self.server.url, lambda tube: tube.On())
        self.assertTrue(self.program.wait_for_line("SYST:STAT?", "*OPC?"))
        self.tube.Abort()
        on[0].join(10)
        self.assertEqual(self.program.aborts, 1)
        [command] = self.program.lines_with("OUTP ON")
        self.assertNotIn("ABOR", command)

    def test_abort_returns_with_the_device_showing_the_high_voltage_off(self):
        # The status poll gets no answer after the stop: only what Abort itself asked can tell.
        self.program.hold = lambda lines: (self.program.aborts > 0 and "ABOR" not in lines and
                                           lines[-1] == "SYST:STAT?")
        self.tube.Abort()
        self.assertEqual(self.tube.state(), S.OFF, self.tube.status())
        self.assertFalse(self.tube.HighVoltageOn)
        self.assertIn("The last Abort dropped no queued command; RavlenCtrl reports the high voltage off.",
                      self.tube.status())

    def test_a_stop_the_program_does_not_report_done_is_said_to_be_unconfirmed(self):
        self.program.hold = lambda lines: "ABOR" in lines and lines[-1] == "*OPC?"
        started = time.monotonic()
        with self.assertRaises(tango.DevFailed) as unconfirmed:
            self.tube.Abort()
        took = time.monotonic() - started
        self.assertEqual(unconfirmed.exception.args[0].reason, "AbortNotConfirmed")
        self.assertGreater(took, 0.9)
        self.assertLess(took, 1.5)
        self.assertIn("did not report the high voltage off within 1000 ms", self.tube.status())


class PropertiesFromAFileDatabase(unittest.TestCase):
    """The device properties, from Tango's file database: one device reaches the program on
    a socket of another name, one on its TCP port with the key from the file its KeyFile names,
    neither on the default socket."""

    def test_each_device_reaches_the_program_where_its_properties_say(self):
        folder = tempfile.mkdtemp(prefix="ravlen-tango-")
        elsewhere = tempfile.mkdtemp(prefix="ravlen-tango-")
        port, server_port = free_port(), free_port()
        program = Program(folder, "--listen", f"127.0.0.1:{port}", socket=os.path.join(folder, "other.sock"))
        server = None
        try:
            database = os.path.join(folder, "devices.res")
            with open(database, "w") as f:
                f.write("RavlenTubeDS/test/DEVICE/RavlenTube: test/ravlen/local, test/ravlen/tcp\n"
                        f"test/ravlen/local->ControlSocket: {folder}/other.sock\n"
                        f"test/ravlen/tcp->Port: {port}\n"
                        f"test/ravlen/tcp->KeyFile: {folder}/config/RavlenCtrl/remote-key\n"
                        "test/ravlen/tcp->PollingMs: 200\n")
            with open(os.path.join(folder, "server.txt"), "w") as output:
                server = subprocess.Popen([SERVER, "test", f"-file={database}", "-ORBendPoint",
                                           f"giop:tcp::{server_port}"], stdout=output, stderr=subprocess.STDOUT,
                                          env=dict(program.env, XDG_RUNTIME_DIR=elsewhere, XDG_CONFIG_HOME=elsewhere))
            for name in ("test/ravlen/local", "test/ravlen/tcp"):
                with self.subTest(device=name):
                    tube = tango.DeviceProxy(f"tango://localhost:{server_port}/{name}#dbase=no")

                    def reached():
                        try:
                            return tube.state() == S.DISABLE
                        except tango.DevFailed:
                            return False

                    self.assertTrue(wait_until(reached, 20), name)
                    self.assertFalse(tube.RemoteAllowed)
        finally:
            if server:
                end(server)
            program.stop()
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(elsewhere, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
