"""ravlen-ca against the real program on the simulated board (Qt's offscreen platform), reached
through Debian's python3-pyepics, a real libca, on the loopback: every variable with its control
information, monitors per tick, writes that switch the tube on, the stop, refusals and access
rights without the operator's permission, the program ended from outside and started again, and
the server's own sockets against raw clients that misbehave (a client vanishing mid-message, a
malformed stream, a client that takes no replies, 100 searches at once).

Run by CTest with RAVLEN_BUILD, RAVLEN_SOURCE and RAVLEN_CA_SERVER set; reports skipped (77)
where python3-pyepics is not installed. Only one copy of the program runs per machine, so each
start waits for copies of other test runs to end.
"""

import ctypes
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.environ["RAVLEN_BUILD"]
SOURCE = os.environ["RAVLEN_SOURCE"]
SERVER = os.environ["RAVLEN_CA_SERVER"]
sys.path.insert(0, os.path.join(SOURCE, "clients"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "clients"))

from ravlen import Controller  # noqa: E402
from test_ravlen import Program, decimal_comma_environment, free_port, wait_until  # noqa: E402

# libca reads its configuration once, when its context is made: the loopback only, and the
# server's port, chosen free for this run.
PORT = free_port()
os.environ.update(EPICS_CA_ADDR_LIST="127.0.0.1", EPICS_CA_AUTO_ADDR_LIST="NO", EPICS_CA_SERVER_PORT=str(PORT),
                  EPICS_CA_CONN_TMO="5")
try:
    import epics
    from epics import ca, dbr
except ImportError:
    print("SKIPPED: no python3-pyepics for this python3 (tools/setup installs it for /usr/bin/python3)")
    sys.exit(77)

P = "RAVLEN:"
ECA_NORMAL, ECA_PUTFAIL, ECA_NOWTACCESS = 1, 160, 376


class CaServer:
    """ravlen-ca on the test's port for the program behind `socket_path`."""

    def __init__(self, socket_path, *args, env=None, folder=None, beacon_port=None):
        self.output = os.path.join(folder or tempfile.gettempdir(), f"ravlen-ca-{os.getpid()}-{time.monotonic_ns()}.txt")
        env = dict(env or os.environ, EPICS_CAS_SERVER_PORT=str(PORT), EPICS_CAS_INTF_ADDR_LIST="127.0.0.1",
                   EPICS_CAS_BEACON_ADDR_LIST="127.0.0.1", EPICS_CAS_AUTO_BEACON_ADDR_LIST="NO")
        if beacon_port:
            env["EPICS_CAS_BEACON_PORT"] = str(beacon_port)
        with open(self.output, "w") as output:
            self.process = subprocess.Popen([SERVER, "--control-socket", socket_path, *args], env=env, stdout=output,
                                            stderr=subprocess.STDOUT)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("ravlen-ca did not end on its signal within 10 s")

    def log(self):
        with open(self.output) as f:
            return f.read()


_PUT_DONE = dbr.make_callback(lambda args: args.usr(args.status), dbr.event_handler_args)
_pending = []


def put_status(pv, value, timeout=30.0, wait=True):
    """Writes with WRITE_NOTIFY through libca and returns the status the server completed it with
    (pyepics' own put drops it); with wait=False, an event and a dict that will hold it."""
    done, result = threading.Event(), {}

    def finished(status):
        result["status"] = status
        done.set()

    _pending.append(finished)
    data, ftype = (ctypes.c_double(value), dbr.DOUBLE) if isinstance(value, float) else (ctypes.c_int32(value), dbr.LONG)
    ret = ca.libca.ca_array_put_callback(ftype, 1, pv.chid, ctypes.byref(data), _PUT_DONE, ctypes.py_object(finished))
    if ret != ECA_NORMAL:
        return ret
    ca.flush_io()
    if not wait:
        return done, result
    if not done.wait(timeout):
        raise AssertionError(f"the write of {value} to {pv.pvname} did not complete in {timeout} s")
    return result["status"]


def connected(name, prefix=P, **kwargs):
    pv = epics.PV(prefix + name, **kwargs)
    if not pv.wait_for_connection(10):
        raise AssertionError(f"{prefix + name} did not connect")
    return pv


class Raw:
    """A Channel Access client of the test's own bytes, for what libca never sends."""

    @staticmethod
    def header(command, payload=b"", data_type=0, count=0, p1=0, p2=0):
        padded = payload + b"\0" * (-len(payload) % 8)
        return struct.pack(">HHHHII", command, len(padded), data_type, count, p1, p2) + padded

    @classmethod
    def search(cls, name, search_id):
        return cls.header(0, b"", 0, 13) + cls.header(6, name.encode() + b"\0", 5, 13, search_id, search_id)

    @classmethod
    def circuit(cls):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        s.sendall(cls.header(0, b"", 0, 13) + cls.header(20, b"raw\0") + cls.header(21, b"localhost\0"))
        return s

    @classmethod
    def channel_of_a_slow_reader(cls, name):
        """A circuit whose receive buffer is made tiny before it connects, and the server's id of
        its channel to `name`."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        s.connect(("127.0.0.1", PORT))
        s.sendall(cls.header(0, b"", 0, 13) + cls.header(18, name.encode() + b"\0", 0, 0, 1, 13))
        created = [m for m in cls.messages(s, lambda got: any(m[0] == 18 for m in got)) if m[0] == 18]
        return s, created[0][4]

    @staticmethod
    def messages(s, want, seconds=5):
        """Reads messages (command, data type, count, p1, p2, payload) until `want` says enough."""
        got, data = [], b""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not want(got):
            s.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            while len(data) >= 16:
                command, size, data_type, count, p1, p2 = struct.unpack(">HHHHII", data[:16])
                if len(data) < 16 + size:
                    break
                got.append((command, data_type, count, p1, p2, data[16:16 + size]))
                data = data[16 + size:]
        return got


class TheTubeOverChannelAccess(unittest.TestCase):
    """One server over one program that allows remote control, then that program ended from
    outside and another started without the permission; the tests run in their order, as one
    run. A monitor on VOLT_RBV runs throughout and gives the tick-to-monitor latency."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="ravlen-ca-")
        # The server is given a link to the program's socket, so that the program started again
        # later in a folder of its own is found at the same path.
        cls.socket = os.path.join(cls.folder, "program.sock")
        cls.program = Program("--remote-control")
        os.symlink(cls.program.socket, cls.socket)
        # Beacons go where the test listens (libca has no repeater here to hear them).
        cls.beacon_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.beacon_socket.bind(("127.0.0.1", 0))
        cls.beacons = []  # (arrival on time.monotonic(), datagram)

        def listen():
            while True:
                try:
                    data = cls.beacon_socket.recv(1024)
                except OSError:
                    return
                cls.beacons.append((time.monotonic(), data))

        threading.Thread(target=listen, daemon=True).start()
        cls.server = CaServer(cls.socket, folder=cls.folder, beacon_port=cls.beacon_socket.getsockname()[1])
        cls.started = time.monotonic()
        cls.updates = []  # (value, time stamp, arrival on time.time()) of the ticks' updates

        def update(value=None, timestamp=None, severity=None, **_):
            # Not the updates that say the reading is invalid (before the first tick, the
            # program gone): those carry the server's time, not a tick's.
            if severity != 3:
                cls.updates.append((value, timestamp, time.time()))

        cls.rbv = connected("VOLT_RBV", callback=update)

    @classmethod
    def tearDownClass(cls):
        cls.rbv.disconnect()
        cls.server.stop()
        cls.beacon_socket.close()
        cls.program.remove()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def ask(self, line):
        with Controller(self.program.socket, timeout=10, keep_on=True) as c:
            return c.send(line)

    def test_1_every_variable_with_its_control_information(self):
        # name, units, (control low, control high) or enum strings, writable
        table = [
            ("VOLT", "kV", (10, 40), True), ("CURR", "uA", (5, 200), True),
            ("VOLT_RBV", "kV", (0, 40), False), ("CURR_RBV", "uA", (0, 200), False),
            ("POWER_RBV", "mW", None, False), ("TEMP_RBV", "C", (0, 100), False),
            ("HV", None, ("Off", "On"), True), ("HV_RBV", None, ("Off", "On"), False),
            ("INTERLOCK_RBV", None, ("Open", "Closed"), False),
            ("STATE_RBV", None, ("DISCONNECTED", "CONNECTING", "INTERLOCK_OPEN", "WAITING", "READY", "ON",
                                 "APPLYING"), False),
            ("REMOTE_RBV", None, ("No", "Yes"), False), ("CONNECT", None, ("Idle", "Connect"), True),
            ("ABORT", None, ("Idle", "Abort"), True), ("TIMER", "s", (0.1, 86400), True),
            ("TIMER_RBV", "s", (0, 86400), False), ("STATUS", None, None, False),
        ]
        for name, units, limits, writable in table:
            with self.subTest(name):
                pv = connected(name, form="ctrl")
                self.assertIsNotNone(pv.get(timeout=5))
                info = pv.get_ctrlvars(timeout=5)
                self.assertEqual(pv.write_access, writable)
                if units is not None:
                    self.assertEqual(info["units"], units)
                if isinstance(limits, tuple) and isinstance(limits[0], str):
                    self.assertEqual(tuple(info["enum_strs"]), limits)
                elif limits:
                    self.assertEqual((info["lower_ctrl_limit"], info["upper_ctrl_limit"]), limits)
        power = connected("POWER_RBV", form="ctrl").get_ctrlvars(timeout=5)
        limit_mw = float(self.ask("SYST:LIM?").split(",")[4])
        self.assertEqual((power["upper_warning_limit"], power["upper_alarm_limit"]), (limit_mw, limit_mw * 1.1))
        # The values are the program's.
        self.assertEqual(epics.caget(P + "VOLT", timeout=5), float(self.ask("SOUR:VOLT?")))
        self.assertEqual(epics.caget(P + "REMOTE_RBV", timeout=5), 1)
        self.assertEqual(epics.caget(P + "STATE_RBV", as_string=True, timeout=5), self.ask("SYST:STAT?"))
        self.assertTrue(epics.caget(P + "STATUS", timeout=5).startswith(self.ask("SYST:STAT?")))
        # The interlock is open until the connection has polled it: a MAJOR alarm meanwhile.
        interlock = connected("INTERLOCK_RBV", form="time")
        self.assertEqual(interlock.get(timeout=5) == 0, interlock.severity == 2)

    def test_2_connect_and_one_monitor_update_per_tick(self):
        self.assertEqual(put_status(connected("CONNECT"), 1), ECA_NORMAL)
        self.assertEqual(wait_until(lambda: epics.caget(P + "STATE_RBV", as_string=True) == "READY", 30) and "READY",
                         "READY", epics.caget(P + "STATUS"))
        ticks = []
        with Controller(self.program.socket, timeout=10, keep_on=True) as c:
            c.read_next()
            start = len(self.updates)
            for _ in range(5):
                c.read_next()
                ticks.append(round(float(c.send("MEAS:TIME?")), 3))
        time.sleep(0.3)
        stamps = [round(stamp, 3) for _, stamp, _ in self.updates[start:]]
        # Each tick once, with its own time; nothing in between.
        self.assertEqual([s for s in stamps if ticks[0] <= s <= ticks[-1]], ticks)
        value, stamp, _ = self.updates[-1]
        self.assertEqual(f"{value:.1f}", self.ask("MEAS:VOLT?"))

    def test_3_setpoints_then_the_high_voltage(self):
        volt, curr, hv = connected("VOLT"), connected("CURR"), connected("HV")
        self.assertEqual(put_status(volt, 30.0), ECA_NORMAL)
        self.assertEqual(put_status(curr, 100.0), ECA_NORMAL)
        self.assertEqual((self.ask("SOUR:VOLT?"), self.ask("SOUR:CURR?")), ("30", "100"))
        # A value the program refuses completes with an error, and STATUS says why.
        self.assertEqual(put_status(volt, 99.0), ECA_PUTFAIL)
        self.assertIn("VOLT refused: kV 10 to 40", epics.caget(P + "STATUS"))
        self.assertEqual(self.ask("SOUR:VOLT?"), "30")
        self.assertEqual(put_status(hv, 1, timeout=60), ECA_NORMAL)
        self.assertEqual(self.ask("OUTP?"), "1")
        self.assertTrue(wait_until(lambda: epics.caget(P + "HV_RBV") == 1, 5))
        self.assertTrue(wait_until(lambda: epics.caget(P + "VOLT_RBV") > 20, 30), epics.caget(P + "VOLT_RBV"))

    def test_4_abort_takes_the_high_voltage_off_at_once(self):
        self.assertEqual(self.ask("OUTP?"), "1")
        volt, curr, abort = connected("VOLT"), connected("CURR"), connected("ABORT")
        # An application under way, and a write waiting behind it in the server.
        applying, applied = put_status(volt, 35.0, wait=False)
        waiting, waited = put_status(curr, 50.0, wait=False)
        time.sleep(0.3)
        with Controller(self.program.socket, timeout=10, keep_on=True) as c:
            t0 = time.monotonic()
            aborted, outcome = put_status(abort, 1, wait=False)
            while c.send("OUTP?") != "0" and time.monotonic() - t0 < 2:
                pass
            took = time.monotonic() - t0
        print(f"ABORT to the high voltage off: {took * 1000:.0f} ms")
        self.assertLess(took, 0.1)
        for event, result, status in ((aborted, outcome, ECA_NORMAL), (waiting, waited, ECA_PUTFAIL),
                                      (applying, applied, ECA_PUTFAIL)):
            self.assertTrue(event.wait(30))
            self.assertEqual(result["status"], status)
        self.assertEqual(self.ask("SOUR:CURR?"), "100")
        self.assertTrue(wait_until(lambda: epics.caget(P + "HV_RBV") == 0, 5))

    def test_5_misbehaving_clients_close_their_own_circuits_alone(self):
        cases = [
            # vanished mid-message: half a CREATE_CHAN header, then gone
            ("vanished", Raw.header(18, b"RAVLEN:VOLT\0", 0, 0, 9, 13)[:10], True),
            # a header announcing more than any request holds
            ("malformed", struct.pack(">HHHHII", 1, 0xFFFF, 0, 0, 0, 0) + struct.pack(">II", 0x7FFFFFFF, 0), False),
            # a READ_NOTIFY of a channel it never made
            ("unknown channel", Raw.header(15, b"", 6, 1, 4711, 1), False),
        ]
        for name, data, vanish in cases:
            with self.subTest(name):
                s = Raw.circuit()
                s.sendall(data)
                if vanish:
                    s.close()
                else:
                    got = Raw.messages(s, lambda got: any(m[0] == 11 for m in got), 3)
                    s.close()
                    if name == "unknown channel":
                        self.assertTrue(any(m[0] == 11 for m in got), got)
                self.assertIsNotNone(epics.caget(P + "VOLT", timeout=5))
        self.assertIsNone(self.server.process.poll())

        # A client that asks and never reads fills only its own queue and is dropped, while the
        # others are served as before.
        stuck, sid = Raw.channel_of_a_slow_reader(P + "VOLT")
        stuck.settimeout(2)
        dropped = lambda: "send queue full" in self.server.log() or "takes nothing" in self.server.log()  # noqa: E731
        requests = b"".join(Raw.header(15, b"", 34, 1, sid, i) for i in range(500))
        took, t0 = [], time.monotonic()
        try:
            while not dropped() and time.monotonic() - t0 < 40:
                stuck.sendall(requests)
                before = time.monotonic()
                self.assertIsNotNone(epics.caget(P + "VOLT", timeout=5))
                took.append(time.monotonic() - before)
        except OSError:
            pass  # the server has closed it, or reads no more of it
        self.assertTrue(wait_until(dropped, 20), self.server.log())
        stuck.close()
        self.assertLess(max(took), 0.5, took)
        self.assertIsNone(self.server.process.poll())

    def test_5a_a_subscriber_that_takes_nothing_has_its_updates_coalesced(self):
        """Thousands of monitors that are never read: past its bound the circuit keeps one update
        per monitor instead of queueing every tick's, and is dropped for taking nothing rather
        than for a full queue; the other clients' updates keep their pace meanwhile."""
        stuck, sid = Raw.channel_of_a_slow_reader(P + "VOLT_RBV")
        # DBR_TIME_DOUBLE, value and alarm
        stuck.sendall(b"".join(Raw.header(1, struct.pack(">fffHH", 0, 0, 0, 5, 0), 20, 1, sid, i)
                               for i in range(8000)))
        start, seen = len(self.updates), len(self.server.log())
        log = lambda: self.server.log()[seen:].splitlines()  # noqa: E731
        self.assertTrue(wait_until(lambda: any("takes nothing" in line or "queue full" in line for line in log()), 60),
                        self.server.log())
        stuck.close()
        self.assertTrue(any("takes nothing" in line for line in log()), log())
        latencies = [(arrival - stamp) * 1000 for _, stamp, arrival in self.updates[start:]]
        self.assertGreater(len(latencies), 5)
        self.assertLess(max(latencies), 200, latencies)

    def test_6_a_hundred_clients_search_at_once(self):
        sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(100)]
        try:
            for i, s in enumerate(sockets):
                s.sendto(Raw.search(P + ("VOLT" if i % 2 else "HV_RBV"), 1000 + i), ("127.0.0.1", PORT))
            # A name of another server's: no answer.
            sockets[0].sendto(Raw.search("OTHER:PV", 7), ("127.0.0.1", PORT))
            for i, s in enumerate(sockets):
                s.settimeout(5)
                reply = s.recv(1024)
                messages = [struct.unpack(">HHHHII", reply[at:at + 16]) for at in range(0, len(reply), 16)
                            if len(reply) >= at + 16]
                found = [m for m in messages if m[0] == 6]
                self.assertEqual(len(found), 1, messages)
                self.assertEqual(found[0][5], 1000 + i)
            sockets[0].settimeout(0.5)
            with self.assertRaises(socket.timeout):
                sockets[0].recv(1024)
        finally:
            for s in sockets:
                s.close()

    def test_6a_beacons_fast_at_first_then_slower(self):
        beacons = [(at, struct.unpack(">HHHHII", data[:16])) for at, data in self.beacons]
        self.assertTrue(all(b[0] == 13 and b[2] == 13 and b[3] == PORT for _, b in beacons), beacons[:3])
        self.assertEqual([b[4] for _, b in beacons], list(range(len(beacons))))
        first_second = [at for at, _ in beacons if at - self.started < 1]
        self.assertGreaterEqual(len(first_second), 4)
        gaps = [b - a for (a, _), (b, _) in zip(beacons, beacons[1:])]
        self.assertEqual(gaps[:5], sorted(gaps[:5]))
        self.assertLess(max(gaps), 16)

    def test_8_the_program_ended_from_outside_then_again_without_permission(self):
        volt = connected("VOLT", form="time")
        rights = []
        volt.access_callbacks.append(lambda read_access, write_access, **_: rights.append(write_access))
        self.assertTrue(volt.write_access)
        self.program.stop(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: (volt.get(timeout=2), volt.severity)[1] == 3, 10))
        self.assertEqual(volt.status, 9)  # COMM
        self.assertIn("not reachable", epics.caget(P + "STATUS"))
        self.assertTrue(wait_until(lambda: not volt.write_access, 5))
        self.assertIsNone(self.server.process.poll())

        self.program.remove()
        type(self).program = Program()
        os.remove(self.socket)
        os.symlink(self.program.socket, self.socket)
        self.assertTrue(wait_until(lambda: epics.caget(P + "REMOTE_RBV") == 0 and
                                   (volt.get(timeout=2), volt.severity)[1] == 0, 15))
        self.assertFalse(volt.write_access)
        self.assertTrue(connected("ABORT").write_access)
        self.assertEqual(rights[-1], False)
        # libca refuses a write to a read-only channel itself; the server does not rely on it.
        s = Raw.circuit()
        s.sendall(Raw.header(18, b"RAVLEN:VOLT\0", 0, 0, 1, 13))
        got = Raw.messages(s, lambda got: any(m[0] == 18 for m in got))
        self.assertIn((22, 0, 0, 1, 1), [m[:5] for m in got])  # ACCESS_RIGHTS: read only
        sid = [m for m in got if m[0] == 18][0][4]
        s.sendall(Raw.header(19, struct.pack(">d", 20.0), 6, 1, sid, 77))
        reply = [m for m in Raw.messages(s, lambda got: any(m[0] == 19 for m in got)) if m[0] == 19]
        s.close()
        self.assertEqual(reply[0][3:5], (ECA_NOWTACCESS, 77))
        self.assertNotEqual(self.ask("SOUR:VOLT?"), "20")

    def test_7_tick_to_monitor_latency(self):
        """From the tick's own time to the update's arrival here, over 100 updates."""
        wait_until(lambda: len(self.updates) >= 101, 150, 0.5)
        latencies = sorted((arrival - stamp) * 1000 for _, stamp, arrival in self.updates[-100:])
        median, worst = statistics.median(latencies), latencies[-1]
        print(f"tick to monitor at a pyepics client, 100 updates: median {median:.1f} ms, worst {worst:.1f} ms")
        self.assertEqual(len(latencies), 100)
        self.assertLess(median, 100)
        self.assertLess(worst, 500)


class DecimalCommaThenSignal(unittest.TestCase):
    def test_numbers_keep_their_point_and_the_server_ends_without_acting(self):
        folder = tempfile.mkdtemp(prefix="ravlen-ca-locale-")
        env = decimal_comma_environment(folder)
        program = Program("--remote-control", env=env)
        # A prefix of its own: libca still looks for the other test's channels, by their names.
        prefix = "RAVLEN:DC:"
        server = CaServer(program.socket, "--prefix", prefix, env=env, folder=folder)
        try:
            volt = connected("VOLT", prefix)
            self.assertEqual(put_status(volt, 30.5), ECA_NORMAL)
            with Controller(program.socket, timeout=60, keep_on=True) as c:
                self.assertEqual(c.send("SOUR:VOLT?"), "30.5")
                self.assertEqual(epics.caget(prefix + "VOLT", as_string=True, timeout=5), "30.5")
                self.assertEqual(epics.caget(prefix + "VOLT", timeout=5), 30.5)
                # Ended from outside while a write waits for its turn: the server ends at once
                # and nothing it sends acts on the tube.
                c.send("CONN")
                c.wait_for_state("READY", timeout=30)
                c.send("OUTP ON")
                self.assertEqual(c.send("*OPC?"), "1")
                before = (c.send("OUTP?"), c.send("SOUR:VOLT?"), c.send("SOUR:CURR?"))
                gone = threading.Event()
                volt.connection_callbacks.append(lambda conn, **_: None if conn else gone.set())
                self.assertEqual(server.stop(signal.SIGTERM), 0)
                self.assertTrue(gone.wait(10))
                self.assertEqual((c.send("OUTP?"), c.send("SOUR:VOLT?"), c.send("SOUR:CURR?")), before)
                self.assertEqual(before[0], "1")
                c.send("OUTP OFF")
        finally:
            server.stop()
            program.remove()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
