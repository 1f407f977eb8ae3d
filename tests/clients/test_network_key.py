"""TCP clients and the key, with the real program on the simulated board (Qt's offscreen
platform) listening on every address: without the key nothing acts, not even ABORt; with it
everything does; three wrong keys or ten silent seconds close the connection; eight idle TCP
clients leave the local socket's ABORt its way; another user who cannot read the key cannot
act; and a key file that others may have read or replaced keeps the program from listening.

Run by CTest with RAVLEN_BUILD and RAVLEN_SOURCE set, beside the other tests that start the
program (one copy per machine).
"""

import glob
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ["RAVLEN_SOURCE"]
BUILD = os.environ["RAVLEN_BUILD"]
sys.path.insert(0, os.path.join(SOURCE, "clients"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "clients"))

from ravlen import Busy, Controller, KeyFileError, RemoteError  # noqa: E402
from test_ravlen import CTL, Program, another_copy_runs, free_port  # noqa: E402

KEY_REQUIRED = '-203,"Command protected;key required"'


class Raw:
    """A TCP client that sends lines as given and reads what comes back, with nothing of the
    ravlen package in between."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buffer = b""

    def send(self, text):
        self.sock.sendall(text.encode("ascii"))

    def line(self, timeout=5.0):
        """The next line, or None once the program has closed the connection."""
        self.sock.settimeout(timeout)
        while b"\n" not in self.buffer:
            try:
                chunk = self.sock.recv(4096)
            except ConnectionResetError:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode("ascii")

    def ask(self, query):
        self.send(query + "\n")
        return self.line()

    def errors(self):
        found = []
        while True:
            answer = self.ask("SYST:ERR?")
            if answer is None or answer.startswith("0,"):
                return found
            found.append(answer)

    def closed_within(self, seconds):
        """Whether the program closed the connection within that long (lines read meanwhile are kept)."""
        deadline = time.monotonic() + seconds
        self.sock.settimeout(0.2)
        while time.monotonic() < deadline:
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return True
            if not chunk:
                return True
            self.buffer += chunk
        return False

    def close(self):
        self.sock.close()


def journal(program):
    lines = []
    for path in sorted(glob.glob(os.path.join(program.folder, "data", "RavlenCtrl", "journal-*.txt"))):
        with open(path, encoding="utf-8") as f:
            lines += [line.rstrip("\n").split(" ", 1)[1] for line in f]
    return lines


def stderr_lines(program):
    with open(os.path.join(program.folder, "stderr.txt")) as f:
        return f.read().splitlines()


def wait_until(what, seconds):
    deadline = time.monotonic() + seconds
    while not what() and time.monotonic() < deadline:
        time.sleep(0.05)
    return what()


class AKeyForTcp(unittest.TestCase):
    """One program, allowed remote control, listening on TCP on every address; the tests run
    in their order, as one run of the tube."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.program = Program("--remote-control", "--listen", f"0.0.0.0:{cls.port}")
        cls.local = Controller(cls.program.socket)
        cls.raws = []

    @classmethod
    def tearDownClass(cls):
        cls.local.close()
        for raw in cls.raws:
            raw.close()
        cls.program.remove()

    def raw(self):
        raw = Raw(self.port)
        self.raws.append(raw)
        return raw

    def close_raws(self):
        """Frees the TCP slots the earlier tests' connections may hold."""
        for raw in self.raws:
            raw.close()
        self.raws.clear()
        time.sleep(0.5)

    def test_1_the_key_file_is_made_private_and_named_once(self):
        path = self.program.key_file
        st = os.stat(path)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, os.geteuid()))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        with open(path) as f:
            self.assertRegex(f.read(), r"^[0-9a-f]{32}\n$")
        self.assertTrue(wait_until(lambda: any("warning" in line for line in stderr_lines(self.program)), 10))
        told = [line for line in stderr_lines(self.program) if "remote control" in line]
        self.assertEqual(told, [
            f"RavlenCtrl: remote control: TCP clients on 0.0.0.0:{self.port} give the key in {path} (made now)",
            f"RavlenCtrl: warning: remote control listens on 0.0.0.0:{self.port}, which other machines reach; "
            "whoever reaches it and holds the key can command the tube"])
        entry = f"program: remote control listens on 0.0.0.0:{self.port}, which other machines reach"
        self.assertTrue(wait_until(lambda: entry in journal(self.program), 5), journal(self.program))

    def test_2_without_the_key_nothing_acts_not_even_abort(self):
        raw = self.raw()
        self.assertEqual(raw.ask("*IDN?"), "Corvane,RavlenCtrl,0,1.0.0.10")
        raw.send("CONN\nOUTP ON\nMEAS:ALL?\nABOR\n")
        self.assertEqual(raw.errors(), [KEY_REQUIRED] * 4)
        time.sleep(1)
        self.assertEqual(self.local.state(), "DISCONNECTED")

        # With the key the same commands work.
        with Controller(host="127.0.0.1", port=self.port, key_file=self.program.key_file) as keyed:
            keyed.connect()
            self.assertEqual(keyed.wait_for_state("READY", timeout=30), "READY")
            keyed.apply(30, 100)
            keyed.output(True)
            self.assertTrue(keyed.measure().hv_on)
            # An ABORt without the key leaves the high voltage on (a new connection: the
            # first one has had its ten seconds by now).
            raw = self.raw()
            raw.send("ABOR\n")
            self.assertEqual(raw.errors(), [KEY_REQUIRED])
            time.sleep(0.5)
            self.assertTrue(self.local.output_on())
            keyed.abort()
            self.assertFalse(self.local.output_on())
        self.assertTrue(wait_until(lambda: any(re.fullmatch(
            r"remote client: TCP client 127\.0\.0\.1:\d+ gave the key", line) for line in journal(self.program)), 5))

    def test_3_three_wrong_keys_close_the_connection(self):
        raw = self.raw()
        for i in range(3):
            raw.send(f'SYST:PASS "{i:032x}"\n')
        self.assertEqual(raw.line(), '-203,"Command protected;wrong key 3 times, closed"')
        self.assertTrue(raw.closed_within(2))
        def refusals():
            return [e for e in journal(self.program) if re.fullmatch(
                r"remote client: TCP client 127\.0\.0\.1:\d+ gave a wrong key \([123] of 3\)(, closed)?", e)]
        # Written by the journal's own thread.
        self.assertTrue(wait_until(lambda: len(refusals()) == 3, 5), refusals())

        # The clients say so.
        wrong = os.path.join(self.program.folder, "wrong-key")
        with open(wrong, "w") as f:
            f.write("0123456789abcdef0123456789abcdef\n")
        refused = subprocess.run([*CTL, "--port", str(self.port), "--key-file", wrong, "status"],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("refused the key: -203 Command protected: wrong key", refused.stderr)
        with self.assertRaises(RemoteError) as caught:
            Controller(host="127.0.0.1", port=self.port, key_file=wrong)
        self.assertEqual((caught.exception.code, caught.exception.reason), (-203, "wrong key"))
        with self.assertRaises(KeyFileError):
            Controller(host="127.0.0.1", port=self.port, key_file=os.path.join(self.program.folder, "none"))

    def test_4_silent_for_ten_seconds_closes_the_connection(self):
        silent = self.raw()
        started = time.monotonic()
        self.assertEqual(silent.line(timeout=15), '-203,"Command protected;no key within 10 s, closed"')
        self.assertTrue(silent.closed_within(2))
        self.assertTrue(9.5 <= time.monotonic() - started < 12, time.monotonic() - started)

    def test_5_eight_idle_tcp_clients_leave_a_local_abort_its_way(self):
        self.close_raws()
        self.local.apply(30, 100)
        self.local.output(True)
        # One of them floods and takes no answers.
        stuck = self.raw()
        stuck.sock.setblocking(False)
        try:
            while True:
                stuck.sock.send(b"*IDN?\n" * 1000)
        except BlockingIOError:
            pass
        idle = [self.raw() for _ in range(7)]
        told = [raw.line(timeout=2) for raw in idle[3:]]
        self.assertEqual(told, ['-310,"System error;too many TCP clients, at most 4 at once"'] * 4)
        # The client tells a full server from a device error: the program goes on.
        with self.assertRaises(Busy) as full:
            Controller(host="127.0.0.1", port=self.port, key_file=self.program.key_file)
        self.assertTrue(full.exception.reason.startswith("too many TCP clients"), full.exception.reason)
        started = time.monotonic()
        self.local.abort()
        self.assertLess(time.monotonic() - started, 1.0)
        self.assertFalse(self.local.output_on())
        # Locally there is room for seven more.
        others = [Controller(self.program.socket) for _ in range(7)]
        self.assertNotIn("ON", {c.state() for c in others})
        for c in others:
            c.close()
        self.close_raws()

    def test_6_another_user_who_cannot_read_the_key_cannot_act(self):
        if os.geteuid() != 0:
            self.skipTest("another user needs root to be taken on")
        setpriv = shutil.which("setpriv")
        if not setpriv:
            self.skipTest("no setpriv (util-linux)")
        self.local.apply(30, 100)
        stranger = [setpriv, "--reuid", "65534", "--regid", "65534", "--clear-groups"]
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", HOME="/nonexistent", XDG_CONFIG_HOME="")
        # Debian's own interpreter: the one running this test may lie in a folder of root's.
        ctl = ["/usr/bin/python3", CTL[1]]
        tool = subprocess.run([*stranger, *ctl, "--port", str(self.port), "--key-file", self.program.key_file, "on"],
                              capture_output=True, text=True, timeout=30, env=env, cwd="/")
        self.assertEqual(tool.returncode, 3, tool.stderr)
        self.assertIn(f"cannot read the key for TCP from {self.program.key_file}: Permission denied", tool.stderr)
        # Without the tool: its own lines, guessing no key.
        script = ("import socket,sys\n"
                  f"s = socket.create_connection(('127.0.0.1', {self.port}), timeout=5)\n"
                  "s.sendall(b'SYST:PASS \"00000000000000000000000000000000\"\\nOUTP ON\\nABOR\\n"
                  "SYST:ERR?\\nSYST:ERR?\\nSYST:ERR?\\n')\n"
                  "data = b''\n"
                  "while data.count(b'\\n') < 3:\n"
                  "    data += s.recv(4096)\n"
                  "sys.stdout.write(data.decode())\n")
        raw = subprocess.run([*stranger, "/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=30,
                             env=env, cwd="/")
        self.assertEqual(raw.stdout.splitlines(), ['-203,"Command protected;wrong key"', KEY_REQUIRED, KEY_REQUIRED],
                         raw.stderr)
        time.sleep(0.5)
        self.assertFalse(self.local.output_on())
        self.assertEqual(self.local.state(), "READY")

    def test_7_ended_from_outside_with_tcp_clients_connected(self):
        keyed = Controller(host="127.0.0.1", port=self.port, key_file=self.program.key_file)
        keyed.output(True)
        unkeyed = self.raw()
        self.assertEqual(unkeyed.ask("*IDN?"), "Corvane,RavlenCtrl,00012345,1.0.0.10")
        self.assertEqual(self.program.stop(signal.SIGTERM), 128 + signal.SIGTERM)
        self.assertTrue(unkeyed.closed_within(5))
        with self.assertRaises((ConnectionError, OSError)):
            keyed.state()
        keyed.close()
        # The high voltage went off with the shutdown, and the journal says so.
        entries = journal(self.program)
        self.assertEqual(entries[-1], "program: program ended")
        self.assertIn("program: HV OFF", entries[-4:])


class KeyFilesThatMayHaveBeenRead(unittest.TestCase):
    """The program refuses to listen (status 2, one clear line) with a key file that is a link,
    not a regular file, another user's, open to group or others, or holds no key."""

    def run_with_key_file(self, folder, *args):
        command = [os.path.join(BUILD, "ravlen-sim"), "--socket", os.path.join(folder, "sim.sock"), "--",
                   "--control-socket", os.path.join(folder, "ctl.sock"), "--listen", f"127.0.0.1:{free_port()}",
                   *args]
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=os.path.join(folder, "config"),
                   XDG_DATA_HOME=os.path.join(folder, "data"))
        deadline = time.monotonic() + 600
        while True:
            while another_copy_runs() and time.monotonic() < deadline:
                time.sleep(0.2)
            try:
                result = subprocess.run(command, capture_output=True, text=True, timeout=20, cwd=folder, env=env)
            except subprocess.TimeoutExpired:
                self.fail("the program started instead of refusing")
            if result.returncode != 4 or time.monotonic() > deadline:
                return result

    def test_each_is_refused(self):
        folder = tempfile.mkdtemp(prefix="ravlen-key-")
        try:
            good = os.path.join(folder, "good")
            with open(good, "w") as f:
                f.write("0123456789abcdef0123456789abcdef\n")
            os.chmod(good, 0o600)
            cases = {"link": None, "group-readable": 0o640, "world-readable": 0o604, "folder": None, "pipe": None}
            os.symlink(good, os.path.join(folder, "link"))
            os.mkdir(os.path.join(folder, "folder"))
            os.mkfifo(os.path.join(folder, "pipe"), 0o600)
            for name, mode in cases.items():
                if mode is not None:
                    shutil.copy(good, os.path.join(folder, name))
                    os.chmod(os.path.join(folder, name), mode)
            with open(os.path.join(folder, "no-key"), "w") as f:
                f.write("a password of my own\n")
            os.chmod(os.path.join(folder, "no-key"), 0o600)
            cases["no-key"] = None
            if os.geteuid() == 0:
                shutil.copy(good, os.path.join(folder, "theirs"))
                os.chown(os.path.join(folder, "theirs"), 65534, 65534)
                cases["theirs"] = None
            reasons = {"link": "is a symbolic link", "group-readable": "is open to group or others (mode 0640",
                       "world-readable": "is open to group or others (mode 0604", "folder": "is not a regular file",
                       "pipe": "is not a regular file", "theirs": "belongs to another user (uid 65534)",
                       "no-key": "holds no key (32 hexadecimal digits on its first line)"}
            for name in cases:
                with self.subTest(key_file=name):
                    path = os.path.join(folder, name)
                    result = self.run_with_key_file(folder, "--listen-key-file", path)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(f"RavlenCtrl: refusing to listen on TCP: the key file {path} {reasons[name]}",
                                  result.stderr)
                    self.assertFalse(os.path.exists(os.path.join(folder, "ctl.sock")))

            # The default file, found group-readable in the configuration folder.
            default = os.path.join(folder, "config", "RavlenCtrl", "remote-key")
            os.makedirs(os.path.dirname(default))
            shutil.copy(good, default)
            os.chmod(default, 0o640)
            result = self.run_with_key_file(folder)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(f"the key file {default} is open to group or others", result.stderr)
            with open(default) as f:
                self.assertEqual(f.read(), "0123456789abcdef0123456789abcdef\n")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
