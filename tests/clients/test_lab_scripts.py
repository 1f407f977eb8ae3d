"""The Python client as lab scripts use it, against the real program on the simulated board:
the scan script of clients/README.md run as written, a with block that leaves the high
voltage off however it ends, the exception of each cause, conditioning from a script, the
new ravlen-ctl commands, and the program ending under a waiting call.

Run by CTest with RAVLEN_BUILD and RAVLEN_SOURCE set, like test_ravlen.py, whose Program it
uses.
"""

import csv
import datetime
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_ravlen import BUILD, CTL, SOURCE, Program, decimal_comma_environment  # noqa: E402

from ravlen import (Busy, ConditioningState, Controller, DeviceError, InterlockOpen, NotAllowed,  # noqa: E402
                    NotReady, OutOfRange, RemoteError, Stopped, __version__)

# Holds of 6 s (the shortest a profile takes) on three steps: 10, 30 and 50 kV on a 50 kV tube.
SHORT_WARM_UP = "Short warm-up: step_kv=20 step=0.1\n"


def simctl(program: Program, *args) -> str:
    result = subprocess.run([os.path.join(BUILD, "ravlen-simctl"), "--socket", os.path.join(program.folder, "sim.sock"),
                             *args], capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise AssertionError(f"ravlen-simctl {' '.join(args)}: {result.stdout}{result.stderr}")
    return result.stdout


def supply(program: Program) -> str:
    """The simulated supply's line: 'supply: off, output 0.00 kV, ...'."""
    return next(line for line in simctl(program, "status").splitlines() if line.startswith("supply:"))


def readme_scan_script() -> str:
    """The first Python block of clients/README.md's section "A scan", as the reader sees it."""
    with open(os.path.join(SOURCE, "clients", "README.md"), encoding="utf-8") as f:
        readme = f.read()
    section = readme.split("\n## A scan\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)


def ready_program() -> Program:
    """A program allowing remote control, connected and ready."""
    program = Program("--remote-control")
    with Controller(program.socket, keep_on=True) as tube:
        tube.connect()
        tube.wait_for_state("READY", timeout=30)
    return program


class TheReadmeScan(unittest.TestCase):
    def test_the_scan_script_runs_as_written(self):
        script = readme_scan_script()
        # Program and script under a desktop language that writes 1,5, where the machine has one.
        locales = tempfile.mkdtemp(prefix="ravlen-locale-")
        self.addCleanup(shutil.rmtree, locales, ignore_errors=True)
        env = decimal_comma_environment(locales) or dict(os.environ)
        program = Program("--remote-control", env=env, sim_args=["--model", "1"], profiles=SHORT_WARM_UP)
        try:
            # The script uses the default socket: give it the program's there.
            run = os.path.join(program.folder, "run")
            os.makedirs(run, mode=0o700)
            os.symlink(program.socket, os.path.join(run, "ravlenctrl.sock"))
            with open(os.path.join(program.folder, "scan.py"), "w") as f:
                f.write(script)
            started = time.monotonic()
            result = subprocess.run([sys.executable, "scan.py", "Short warm-up"], cwd=program.folder,
                                    capture_output=True, text=True, timeout=600,
                                    env=dict(env, XDG_RUNTIME_DIR=run, PYTHONDONTWRITEBYTECODE="1",
                                             PYTHONPATH=os.path.join(SOURCE, "clients")))
            took = time.monotonic() - started
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(os.path.join(program.folder, "scan.csv")) as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([int(r["kv_set"]) for r in rows], list(range(10, 51, 5)))
            for r in rows:
                self.assertAlmostEqual(float(r["kv"]), int(r["kv_set"]), delta=0.02 * int(r["kv_set"]))
                self.assertAlmostEqual(float(r["ua"]), 50, delta=1)
                self.assertLess(abs(float(r["time"]) - time.time()), took + 5)
            self.assertEqual([float(r["time"]) for r in rows], sorted(float(r["time"]) for r in rows))
            # The warm-up and the exposure ran to their ends, and the supply is off.
            data = os.path.join(program.folder, "data", "RavlenCtrl")
            journal = ""
            for name in sorted(n for n in os.listdir(data) if n.startswith("journal-")):
                with open(os.path.join(data, name)) as f:
                    journal += f.read()
            self.assertRegex(journal, r"conditioning: start: profile Short warm-up, \d+ steps")
            self.assertIn("conditioning: end: completed", journal)
            self.assertIn("setpoints applied: requested 50 kV 50 uA, applied 50.0 kV 50.0 uA", journal)
            self.assertRegex(journal, r"timer: exposure end: completed after 5\.\d+ s of 5 s at 30\.0 kV 50\.0 uA")
            self.assertIn("INFO:ravlen:", result.stderr)
            self.assertTrue(supply(program).startswith("supply: off"), supply(program))
            print(f"the scan script ({len(script.splitlines())} lines) took {took:.0f} s", file=sys.stderr)
        finally:
            program.remove()


class LeavingTheWithBlock(unittest.TestCase):
    """However the block ends, the supply is off afterwards unless keep_on asked otherwise, and
    an exception always sends the stop."""

    @classmethod
    def setUpClass(cls):
        cls.program = ready_program()

    @classmethod
    def tearDownClass(cls):
        cls.program.remove()

    def test_ends(self):
        def raise_runtime(tube):
            raise RuntimeError("the script's own fault")

        def cut_short(tube):
            # A call given up on while its answer is on its way: the answer must not be taken
            # for the stop's.
            tube.read_next(timeout=0.01)

        for keep_on, ending, exception, stays_on in [
                (False, None, None, False),
                (True, None, None, True),
                (True, raise_runtime, RuntimeError, False),
                (False, cut_short, TimeoutError, False)]:
            with self.subTest(keep_on=keep_on, ending=exception):
                with self.assertLogs("ravlen", logging.INFO) as logs:
                    try:
                        with Controller(self.program.socket, keep_on=keep_on) as tube:
                            tube.apply(30, 100)
                            tube.output = True
                            self.assertTrue(tube.output)
                            self.assertTrue(tube.read_next().hv_on)
                            if ending:
                                ending(tube)
                    except BaseException as e:
                        self.assertIsInstance(e, exception)
                    else:
                        self.assertIsNone(exception)
                time.sleep(0.5)  # the supply bleeds off
                self.assertEqual(supply(self.program).startswith("supply: on"), stays_on, supply(self.program))
                stop_logged = any("the stop (ABORt)" in line and line.startswith("WARNING") for line in logs.output)
                self.assertEqual(stop_logged, exception is not None, logs.output)
                with Controller(self.program.socket) as tube:
                    self.assertEqual(tube.output, stays_on)
                    self.assertEqual(tube.query("SYST:ERR?"), '0,"No error"')
                    tube.output(False)  # the older form still switches


class ExceptionsByCause(unittest.TestCase):
    def test_each_cause_raises_its_class(self):
        program = Program("--remote-control")
        try:
            tube = Controller(program.socket, keep_on=True)
            with self.assertRaises(NotReady) as e:
                tube.measure()
            self.assertEqual((e.exception.code, e.exception.reason), (-221, "not connected"))
            # Before the connection the widest limits of all models apply: 70 kV is typed, 99 is not.
            with self.assertRaises(OutOfRange) as e:
                tube.apply(99, 1000)
            self.assertEqual(e.exception.code, -222)
            self.assertRegex(e.exception.reason, r"^kV \d+ to 70$")
            tube.connect()
            tube.wait_for_state("READY", timeout=30)
            # Checked before sending, against the tube's limits (10 to 40 kV, 5 to 200 uA here).
            for name, value, reason in [("voltage_setpoint", 41, "kV 10 to 40"), ("current_setpoint", 4, "uA 5 to 200")]:
                with self.subTest(name=name):
                    with self.assertRaises(OutOfRange) as e:
                        setattr(tube, name, value)
                    self.assertEqual(e.exception.reason, reason)
            tube.voltage_setpoint = 25
            tube.current_setpoint = 60
            self.assertEqual((tube.voltage_setpoint, tube.current_setpoint), (25, 60))
            with self.assertRaises(OutOfRange) as e:
                tube.send("APPL 45,100")
            self.assertEqual((e.exception.code, e.exception.reason), (-222, "kV 10 to 40"))

            simctl(program, "interlock", "open")
            tube.wait_for_state("INTERLOCK_OPEN", timeout=10)
            with self.assertRaises(InterlockOpen):
                tube.output = True
            simctl(program, "interlock", "close")
            tube.wait_for_state("WAITING", timeout=10)
            # HV ON until the program has seen the interlock closed for four ticks.
            with self.subTest("HV ON while waiting"):
                with self.assertRaises(RemoteError) as e:
                    tube.output = True
                self.assertEqual((type(e.exception), e.exception.reason), (NotReady, "not ready"))
            tube.wait_for_state("READY", timeout=10)

            # A command counted as asked for before the last stop is void.
            tube.abort()
            tube.command("SYST:STOP:SINC 0")
            with self.assertRaises(Stopped) as e:
                tube.apply(30, 100)
            self.assertTrue(e.exception.reason.startswith("stopped: dropped by"), e.exception.reason)
            tube.close()

            # A timed exposure: what would change it is refused, and it runs on to its end.
            tube = Controller(program.socket, keep_on=True)
            tube.expose(3, 30, 50, wait=False)
            self.assertEqual(tube.activity(), "EXPOSURE")
            for act in (lambda: tube.apply(20, 50), lambda: tube.arm_timer(5), tube.connect):
                with self.assertRaises(Busy) as e:
                    act()
                self.assertEqual((e.exception.code, e.exception.reason), (-221, "timed exposure in progress"))
            self.assertEqual(tube.setpoints(), (30, 50))
            self.assertTrue(tube.output)
            tube.wait_for_state("READY", timeout=10)
            self.assertEqual(tube.activity(), "NONE")

            # A device error ends the program; the client learns its cause.
            result = []
            waiting = threading.Thread(target=lambda: result.append(self._wait_for_the_end(program)))
            waiting.start()
            time.sleep(1)
            simctl(program, "fail", "FT_Read", "1", "4")
            waiting.join(30)
            self.assertFalse(waiting.is_alive())
            self.assertIsInstance(result[0], DeviceError, result)
            self.assertEqual(program.process.wait(30), 1)
            # The activity log's message of the read that failed (which read the tick was at decides).
            self.assertEqual(result[0].code, -300)
            self.assertRegex(result[0].reason, "read data status error")
            self.assertIn(result[0].reason, program.log())
            tube.close()
        finally:
            program.remove()

        program = Program()
        try:
            with Controller(program.socket) as tube:
                with self.assertRaises(NotAllowed) as e:
                    tube.connect()
                self.assertIn("allow remote control in the window menu or start with --remote-control",
                              e.exception.reason)
            self.assertTrue(all(issubclass(k, RemoteError)
                                for k in (Busy, DeviceError, InterlockOpen, NotAllowed, NotReady, OutOfRange, Stopped)))
        finally:
            program.remove()

    @staticmethod
    def _wait_for_the_end(program):
        """What a client waiting for ticks learns as the program ends: the device error, not
        only a closed connection (refusals of the switch-off on the way are passed over)."""
        tube = Controller(program.socket)
        try:
            while True:
                try:
                    tube.read_next()
                except DeviceError as e:
                    return e
                except RemoteError:
                    time.sleep(0.05)
        except OSError as e:
            return e
        finally:
            tube.close()


class ConditioningFromAScript(unittest.TestCase):
    def test_quick_runs_its_first_step_refuses_interference_and_stops(self):
        program = ready_program()
        try:
            tube = Controller(program.socket)
            other = Controller(program.socket, keep_on=True)
            self.assertEqual(sorted(tube.conditioning_profiles()[:3]), ["Full", "Quick", "Standard"])
            self.assertEqual(tube.conditioning_state(), ConditioningState("IDLE"))
            seen, outcome = [], []

            def run():
                try:
                    tube.condition("Quick", progress=seen.append, poll_s=0.5)
                except BaseException as e:
                    outcome.append(e)

            runner = threading.Thread(target=run)
            runner.start()
            deadline = time.monotonic() + 30
            while not seen and time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(2)
            first = seen[0]
            self.assertEqual((first.state, first.profile, first.step, first.steps), ("RUNNING", "Quick", 1, 7))
            self.assertLessEqual(seen[-1].seconds_left, first.seconds_left)
            self.assertEqual(other.activity(), "CONDITIONING")
            # Another client's setpoints are refused, and the run goes on at its step.
            with self.assertRaises(Busy) as e:
                other.apply(20, 40)
            self.assertEqual(e.exception.reason, "conditioning run in progress")
            with self.assertRaises(Busy):
                other.condition("Full")
            time.sleep(1.5)
            self.assertEqual(other.conditioning_state()[:4], ("RUNNING", "Quick", 1, 7))
            on, kv = re.match(r"supply: (on|off), output ([\d.]+) kV", supply(program)).groups()
            self.assertEqual(on, "on")
            self.assertAlmostEqual(float(kv), 10, delta=0.5)
            self.assertEqual(other.setpoints(), (10, 40))

            other.stop_conditioning()
            runner.join(10)
            self.assertFalse(runner.is_alive())
            self.assertIsInstance(outcome[0], Stopped, outcome)
            self.assertEqual(other.conditioning_state(), ConditioningState("ENDED", "Quick", how="STOPPED"))
            self.assertFalse(other.output)
            time.sleep(0.5)
            self.assertTrue(supply(program).startswith("supply: off"), supply(program))

            # From the shell: Ctrl+C during --wait stops the run it started.
            tool = subprocess.Popen([*CTL, "--socket", program.socket, "condition", "Quick", "--wait"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertTrue(tool.stdout.readline().startswith("Quick: step 1/7"))
            tool.send_signal(signal.SIGINT)
            self.assertEqual(tool.wait(30), 130)
            tool.stdout.close()
            tool.stderr.close()
            self.assertEqual(other.conditioning_state().state, "ENDED")
            self.assertFalse(other.output)
            tube.close()
            other.close()
        finally:
            program.remove()


class TheCommandLineTool(unittest.TestCase):
    def test_new_commands(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            project = re.search(r"project\(RavlenCtrl VERSION (\S+)", f.read()).group(1)
        version = subprocess.run([*CTL, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual((version.returncode, version.stdout), (0, f"ravlen-ctl {project}\n"))
        self.assertEqual(__version__, project)
        table = subprocess.run([*CTL, "send", "--help"], capture_output=True, text=True, timeout=30).stdout
        for line in ("*IDN?", "SYSTem:ACTivity?", "MEASure:INSTantaneous?", "CONDition:STATe?", "OUTPut:TIMer <s>"):
            self.assertIn(line, table)

        program = Program("--remote-control")
        try:
            p = program
            before = p.ctl("status")
            self.assertEqual(before.returncode, 0, before.stderr)
            self.assertIn("interlock: unknown\n", before.stdout)
            self.assertIn("limits: unknown", before.stdout)
            self.assertIn("last tick: none yet", before.stdout)
            tube = p.ctl("tube")
            self.assertEqual(tube.returncode, 1)
            self.assertIn("-221", tube.stderr)

            connect = p.ctl("connect")
            self.assertEqual(connect.returncode, 0, connect.stderr)
            self.assertIn(connect.stdout.strip(), ("INTERLOCK_OPEN", "WAITING", "READY"))
            self.assertEqual(p.ctl("wait", "ready", "--timeout", "30").stdout, "READY\n")
            timed_out = p.ctl("wait", "ON", "--timeout", "1")
            self.assertEqual(timed_out.returncode, 4)
            self.assertIn("still READY after 1", timed_out.stderr)
            after = p.ctl("status").stdout
            self.assertIn("interlock: closed\n", after)
            self.assertIn("limits: 10 to 40 kV, 5 to 200 uA, 3950 mW, Ravlen\n", after)

            self.assertEqual(p.ctl("timer", "0.05").returncode, 1)
            started = time.monotonic()
            expose = p.ctl("expose", "1.5", "30", "50")
            self.assertEqual(expose.returncode, 0, expose.stderr)
            self.assertGreater(time.monotonic() - started, 1.5)
            self.assertEqual(p.ctl("send", "OUTP?").stdout, "0\n")
            record = p.ctl("tube")
            self.assertEqual(record.returncode, 0, record.stderr)
            self.assertIn("serial: 00012345\n", record.stdout)
            self.assertIn("HV ON switchings: 1\n", record.stdout)
            last = re.search(r"last HV OFF: (\S+)", record.stdout).group(1)
            self.assertLess(abs(datetime.datetime.fromisoformat(last).timestamp() - time.time()), 60)
        finally:
            program.remove()


class EndedUnderAWaitingCall(unittest.TestCase):
    def test_a_waiting_exposure_ends_with_a_clear_error(self):
        program = ready_program()
        try:
            tube = Controller(program.socket)
            outcome = []

            def expose():
                try:
                    tube.expose(60, 30, 50)
                except BaseException as e:
                    outcome.append(e)

            waiting = threading.Thread(target=expose)
            waiting.start()
            time.sleep(3)
            ended = time.monotonic()
            self.assertEqual(program.stop(signal.SIGTERM), 128 + signal.SIGTERM)
            waiting.join(15)
            self.assertFalse(waiting.is_alive(), "the call hangs")
            self.assertLess(time.monotonic() - ended, 15)
            # The program switches off before it closes the connections: the wait sees either.
            self.assertIsInstance(outcome[0], (ConnectionError, Stopped), outcome)
            self.assertRegex(str(outcome[0]), "closed the connection|the exposure ended after")
            tube.close()
        finally:
            program.remove()


if __name__ == "__main__":
    unittest.main(verbosity=2)
