"""The Python client and ravlen-ctl against the real program on the simulated board (Qt's
offscreen platform), through its local socket and over TCP: a whole run of the tube, the
errors they raise, the operator's permission, numbers under a decimal-comma desktop, and the
program ended from outside while clients are connected.

Run by CTest with RAVLEN_BUILD and RAVLEN_SOURCE set; only one copy of the program runs per
machine, so each start waits for copies of other test runs to end.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.environ["RAVLEN_BUILD"]
SOURCE = os.environ["RAVLEN_SOURCE"]
sys.path.insert(0, os.path.join(SOURCE, "clients"))

from ravlen import Controller, Measurement, RemoteError  # noqa: E402

CTL = [sys.executable, os.path.join(SOURCE, "clients", "ravlen-ctl")]
MARKER = "Global\\{4573F231-88FD-4320-94A4-57ECC4CEE51C}"


def another_copy_runs() -> bool:
    """Read from the kernel's tables: taking the marker to look would turn a starting copy away."""
    with open("/proc/net/unix") as table:
        if any(line.rstrip().endswith("@" + MARKER) for line in table):
            return True
    try:
        lock = os.stat("/tmp/.RavlenCtrl-" + MARKER.replace("\\", "-", 1) + ".lock")
    except OSError:
        return False
    # By file system and inode: each private /tmp of a test has its own inode numbers.
    file = f"{os.major(lock.st_dev):02x}:{os.minor(lock.st_dev):02x}:{lock.st_ino}"
    with open("/proc/locks") as locks:
        return any(" FLOCK " in line and line.split()[5] == file for line in locks)


def wait_until(what, seconds, step=0.1):
    """Asks what() until it gives something true or the seconds have passed; returns its last answer."""
    deadline = time.monotonic() + seconds
    while True:
        value = what()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def decimal_comma_environment(folder: str):
    """An environment whose desktop language writes 1,5; None when the machine has no such locale."""
    env = dict(os.environ, LC_ALL="de_DE.UTF-8")
    probe = [sys.executable, "-c", "import locale; locale.setlocale(locale.LC_ALL, ''); print(locale.str(1.5))"]
    if subprocess.run(probe, env=env, capture_output=True, text=True).stdout.strip() == "1,5":
        return env
    made = os.path.join(folder, "locales")
    os.makedirs(made, exist_ok=True)
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(made, "de_DE.UTF-8")],
                   capture_output=True)
    env["LOCPATH"] = made
    if subprocess.run(probe, env=env, capture_output=True, text=True).stdout.strip() == "1,5":
        return env
    return None


class Program:
    """RavlenCtrl through ravlen-sim in a folder of its own, serving ctl.sock there; sim_args
    go to ravlen-sim (the board), profiles is the text of the operator's conditioning profiles."""

    def __init__(self, *args, env=None, sim_args=(), profiles=None):
        self.folder = tempfile.mkdtemp(prefix="ravlen-clients-")
        if profiles is not None:
            os.makedirs(os.path.join(self.folder, "data", "RavlenCtrl"))
            with open(os.path.join(self.folder, "data", "RavlenCtrl", "conditioning-profiles.txt"), "w") as f:
                f.write(profiles)
        self.socket = os.path.join(self.folder, "ctl.sock")
        # Its per-user data (the tube record, the event journal) and its configuration (the key
        # of TCP clients) stay in that folder too.
        self.key_file = os.path.join(self.folder, "config", "RavlenCtrl", "remote-key")
        env = dict(env or os.environ, QT_QPA_PLATFORM="offscreen", PYTHONDONTWRITEBYTECODE="1",
                   XDG_DATA_HOME=os.path.join(self.folder, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.folder, "config"))
        command = [os.path.join(BUILD, "ravlen-sim"), "--socket", os.path.join(self.folder, "sim.sock"), *sim_args,
                   "--", "--control-socket", self.socket, *args]
        deadline = time.monotonic() + 600
        while True:
            while another_copy_runs() and time.monotonic() < deadline:
                time.sleep(0.2)
            with open(os.path.join(self.folder, "stderr.txt"), "w") as stderr:
                # A group of its own: ravlen-sim and the program it starts go together however
                # they end.
                self.process = subprocess.Popen(command, cwd=self.folder, env=env, stdout=subprocess.DEVNULL,
                                                stderr=stderr, start_new_session=True)
            # On a loaded machine the start takes its time: as long as the copy runs, it counts
            # as starting.
            if self._answers(120):
                return
            status = self.process.poll()
            if status != 4 or time.monotonic() > deadline:
                self.remove()
                raise RuntimeError(f"the program did not start (status {status})")
            # Another copy won the start at the same moment: wait for it too.

    def _answers(self, seconds: float) -> bool:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with Controller(self.socket, timeout=2, keep_on=True) as c:
                    c.idn()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def log(self) -> list:
        with open(os.path.join(self.folder, "RavlenLog.txt"), encoding="latin-1") as f:
            return [line.rstrip("\r\n")[18:] for line in f]

    def stop(self, sig=signal.SIGTERM) -> int:
        """Ends the program as that signal does and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(30)
        except subprocess.TimeoutExpired:
            # The program too, which would otherwise hold the one copy's place for the next.
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            return self.process.wait()

    def remove(self) -> None:
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def ctl(self, *args, timeout=60):
        return subprocess.run([*CTL, "--socket", self.socket, *args], capture_output=True, text=True,
                              timeout=timeout, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))


class ClientAndTool(unittest.TestCase):
    """One program, allowed remote control from the start and listening on TCP too; the tests
    run in their order, as one run of the tube."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.program = Program("--remote-control", "--listen", f"127.0.0.1:{cls.port}")
        cls.tube = Controller(cls.program.socket)

    @classmethod
    def tearDownClass(cls):
        cls.tube.close()
        cls.program.remove()

    def test_1_before_the_connection(self):
        self.assertEqual(self.tube.idn(), "Corvane,RavlenCtrl,0,1.0.0.10")
        self.assertEqual(self.tube.state(), "DISCONNECTED")
        self.assertTrue(self.tube.remote_allowed())
        self.assertEqual(tuple(self.tube.limits()), (10, 40, 5, 200, 3950, ""))
        with self.assertRaises(RemoteError) as refused:
            self.tube.measure()
        self.assertEqual((refused.exception.code, refused.exception.text, refused.exception.reason),
                         (-221, "Settings conflict", "not connected"))
        with self.assertRaises(RemoteError) as refused:
            self.tube.output(True)
        self.assertEqual((refused.exception.code, refused.exception.reason), (-221, "not connected"))

    def test_2_a_run_of_the_tube(self):
        self.tube.connect()
        self.assertEqual(self.tube.wait_for_state("READY", timeout=30), "READY")
        self.assertEqual(self.tube.idn(), "Corvane,RavlenCtrl,00012345,1.0.0.10")
        self.assertEqual(self.tube.limits().model, "Ravlen")
        self.tube.apply(30, 100)
        self.assertEqual(self.tube.setpoints(), (30, 100))
        self.tube.output(True)
        self.assertEqual(self.tube.state(), "ON")
        ticks = [self.tube.read_next() for _ in range(10)]
        self.assertTrue(all(isinstance(m, Measurement) and m.hv_on and m.interlock_closed for m in ticks))
        self.assertGreater(ticks[-1].kv, 25)
        self.assertGreater(ticks[-1].power_mw, 2000)
        # New setpoints while on are applied before apply() returns; the power cap holds:
        # 3950 mW at 40 kV is 98.75 uA, which is what the program writes (the field shows 99).
        self.tube.apply(40, 200)
        self.assertEqual(self.tube.setpoints(), (40, 98.75))
        self.tube.output(False)
        self.assertFalse(self.tube.output_on())
        self.assertEqual(self.tube.wait_for_state("READY", timeout=10), "READY")

    def test_2b_a_timed_exposure(self):
        with self.assertRaises(RemoteError) as refused:
            self.tube.arm_timer(0.05)
        self.assertEqual((refused.exception.code, refused.exception.text), (-222, "Data out of range"))
        self.tube.apply(30, 100)
        self.tube.arm_timer(1.5)
        self.assertEqual(self.tube.timer_left(), 0)
        self.tube.output(True)
        left = self.tube.timer_left()
        self.assertTrue(0 < left <= 1.5, left)
        # The program switches off by itself at zero.
        self.assertEqual(self.tube.wait_for_state("READY", timeout=10), "READY")
        self.assertFalse(self.tube.output_on())
        self.assertEqual(self.tube.timer_left(), 0)

    def test_3_errors_carry_their_code_and_text(self):
        for line, code, text in [("FOO", -113, "Undefined header"), ("SOUR:VOLT nan", -104, "Data type error"),
                                 ("SOUR:VOLT 30,5", -108, "Parameter not allowed"), ("APPL 30", -109,
                                                                                     "Missing parameter")]:
            with self.subTest(line=line):
                with self.assertRaises(RemoteError) as refused:
                    self.tube.send(line)
                self.assertEqual((refused.exception.code, refused.exception.text), (code, text))
        # The queue holds nothing more afterwards.
        self.assertEqual(self.tube.send("SYST:ERR?"), '0,"No error"')
        self.assertEqual(self.tube.send("*IDN?"), "Corvane,RavlenCtrl,00012345,1.0.0.10")

    def test_4_over_tcp(self):
        # With the key from the file named, then from the file the environment names.
        with Controller(host="127.0.0.1", port=self.port, key_file=self.program.key_file) as tcp:
            self.assertEqual(tcp.idn(), "Corvane,RavlenCtrl,00012345,1.0.0.10")
            self.assertEqual(tcp.state(), "READY")
        result = subprocess.run([*CTL, "--port", str(self.port), "send", "SYST:STAT?"], capture_output=True,
                                text=True, timeout=30, env=dict(os.environ, RAVLEN_KEY_FILE=self.program.key_file))
        self.assertEqual((result.returncode, result.stdout), (0, "READY\n"), result.stderr)

    def test_5_the_command_line_tool(self):
        p = self.program
        status = p.ctl("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn("state: READY", status.stdout)
        self.assertIn("remote control: allowed", status.stdout)
        measure = p.ctl("measure", "--csv")
        self.assertEqual(measure.returncode, 0, measure.stderr)
        header, row = measure.stdout.splitlines()
        self.assertEqual(header, "time,kv,ua,power_mw,temperature_c,interlock_closed,hv_on")
        self.assertEqual(len(row.split(",")), 7)
        self.assertEqual(row.split(",")[-2], "1")
        self.assertEqual(p.ctl("apply", "25", "90").returncode, 0)
        self.assertEqual(p.ctl("send", "SOUR:VOLT?").stdout, "25\n")
        on = p.ctl("on")
        self.assertEqual(on.returncode, 0, on.stderr)
        self.assertEqual(p.ctl("send", "OUTP?").stdout, "1\n")

        watch = subprocess.Popen([*CTL, "--socket", p.socket, "watch", "--csv"], stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        lines = [watch.stdout.readline() for _ in range(4)]
        watch.send_signal(signal.SIGINT)
        self.assertEqual(watch.wait(10), 0)
        self.assertTrue(lines[0].startswith("time,kv"))
        self.assertTrue(all(line.rstrip().endswith(",1,1") for line in lines[1:]), lines)

        # A reader that has had enough (`| head`) ends the tool quietly, not as a lost connection.
        for command in (["watch"], ["status"]):
            tool = subprocess.Popen([*CTL, "--socket", p.socket, *command], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True,
                                    env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
            if command == ["watch"]:
                tool.stdout.readline()
            tool.stdout.close()
            self.assertEqual(tool.wait(10), 0, command)
            self.assertEqual(tool.stderr.read(), "", command)
            tool.stderr.close()

        self.assertEqual(p.ctl("off").returncode, 0)
        self.assertEqual(p.ctl("send", "OUTP?").stdout, "0\n")
        self.assertEqual(p.ctl("abort").returncode, 0)
        self.assertEqual(p.ctl("send", "SYST:STAT?").stdout, "READY\n")
        refused = p.ctl("send", "FOO")
        self.assertEqual(refused.returncode, 1)
        self.assertIn("-113 Undefined header", refused.stderr)
        nobody = subprocess.run([*CTL, "--socket", os.path.join(p.folder, "none.sock"), "status"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(nobody.returncode, 3)
        self.assertIn("cannot reach RavlenCtrl", nobody.stderr)
        self.assertEqual(p.ctl("apply", "30").returncode, 2)


class WithoutPermission(unittest.TestCase):
    def test_commands_are_refused_and_queries_answered(self):
        program = Program()
        try:
            with Controller(program.socket) as tube:
                self.assertFalse(tube.remote_allowed())
                for act in (tube.connect, lambda: tube.apply(30, 100), lambda: tube.output(True)):
                    with self.assertRaises(RemoteError) as refused:
                        act()
                    self.assertEqual((refused.exception.code, refused.exception.text), (-203, "Command protected"))
                self.assertEqual(tube.state(), "DISCONNECTED")
                tube.abort()
            on = program.ctl("on")
            self.assertEqual(on.returncode, 1)
            self.assertIn("-203 Command protected: remote control not allowed", on.stderr)
        finally:
            program.remove()


class DecimalCommaThenEndedFromOutside(unittest.TestCase):
    def test_numbers_keep_their_point_and_clients_see_the_end(self):
        folder = tempfile.mkdtemp(prefix="ravlen-locale-")
        env = decimal_comma_environment(folder)
        program = Program("--remote-control", env=env)
        try:
            tube = Controller(program.socket)
            tube.connect()
            tube.wait_for_state("READY", timeout=30)
            tube.apply(30.5, 100.5)
            if env is not None:
                self.assertEqual(tube.setpoints(), (30.5, 100.5))
                self.assertEqual(program.ctl("send", "SOUR:VOLT?").stdout, "30.5\n")
            tube.output(True)
            m = tube.read_next()
            self.assertTrue(m.hv_on)
            self.assertNotIn(",", program.ctl("send", "MEAS:VOLT?").stdout)

            # Ended from outside: one client waits for a tick, one is idle.
            waiting = Controller(program.socket)
            outcome = []

            def wait_for_ticks():
                # Once the program has switched off and disconnected no tick comes (-221),
                # then the connection ends.
                while True:
                    try:
                        waiting.read_next()
                    except RemoteError as e:
                        if not outcome:
                            outcome.append(e.code)
                        time.sleep(0.05)
                    except ConnectionError:
                        outcome.append("ended")
                        return

            reader = threading.Thread(target=wait_for_ticks)
            reader.start()
            time.sleep(1.5)
            self.assertEqual(program.stop(signal.SIGTERM), 128 + signal.SIGTERM)
            reader.join(10)
            self.assertIn(outcome, (["ended"], [-221, "ended"]))
            with self.assertRaises((ConnectionError, OSError)):
                tube.state()
            # The shutdown of Exit ran (the high voltage went off with it), and the activity
            # log holds nothing of the remote interface.
            self.assertEqual(program.log(), ["Ravlen Started"])
            self.assertFalse(os.path.exists(program.socket))
            waiting.close()
            tube.close()
        finally:
            program.remove()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
