"""RavlenTubeDS against the real program on the simulated board (Qt's offscreen platform),
started by the test without a Tango database and reached with python3-tango's DeviceProxy:
the attributes against the program's own readings, the commands, the states with their
causes (the interlock, the operator's permission, the program gone and back), the change
events, and how soon Abort at a client drops the enable lines.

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
from test_ravlen import another_copy_runs, free_port  # noqa: E402

DEVICE = "test/ravlen/tube"
S = tango.DevState


def wait_until(what, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = what()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def end(process):
    """Asks the process to end as SIGTERM does and returns its exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        return process.wait(30)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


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
            if len(data) >= 2 and data[0] == "80" and int(data[1], 16) & 0x60 == 0:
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
            with Controller(self.socket, timeout=2) as c:
                c.idn()
            return True
        except OSError:
            return False

    def ask(self, line):
        with Controller(self.socket, timeout=5) as c:
            return c.send(line)

    def simctl(self, *args):
        result = subprocess.run([os.path.join(BUILD, "ravlen-simctl"), "--socket", self.sim_socket, *args],
                                capture_output=True, text=True, timeout=30)
        return result.stdout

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

    def test_3_one_change_event_per_tick(self):
        arrivals = []

        def received(event):
            if not event.err:
                arrivals.append(event.attr_value.time.totime())

        ident = self.tube.subscribe_event("Voltage", tango.EventType.CHANGE_EVENT, received)
        try:
            time.sleep(0.5)
            first = len(arrivals)  # the subscription's own first value
            with Controller(self.program.socket, timeout=10) as ticks:
                # The client library may hand over the first pushed value twice while the
                # subscription settles; counting starts after it.
                ticks.read_next()
                ticks.read_next()
                time.sleep(0.3)
                before = len(arrivals)
                for _ in range(5):
                    ticks.read_next()
                time.sleep(0.3)
                counted = arrivals[before:]
        finally:
            self.tube.unsubscribe_event(ident)
        self.assertGreaterEqual(first, 1)
        self.assertEqual(len(counted), 5, counted)
        gaps = [b - a for a, b in zip(counted, counted[1:])]
        self.assertTrue(all(0.8 < gap < 1.2 for gap in gaps), gaps)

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
