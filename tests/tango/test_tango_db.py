"""RavlenTubeDS in a Tango system as a facility runs one: Debian's MariaDB with a data folder
of its own, the schema Debian's tango-db ships, DataBaseds, the server registered with
tango_admin and found by name through TANGO_HOST. Against the real program on the simulated
board, under a decimal-comma locale: the attribute configuration, the events, the states and
their causes, the exposure and the conditioning run, a device error, and the server stopped
and started again without registering it anew.

Run by CTest in namespaces of its own (the database's ports are on a loopback of its own);
reports skipped (77) where MariaDB, tango-db or python3-tango is missing.
"""

import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

NEEDED = {
    "mariadb-install-db": shutil.which("mariadb-install-db"),
    "mariadbd": shutil.which("mariadbd") or (os.path.exists("/usr/sbin/mariadbd") and "/usr/sbin/mariadbd"),
    "mariadb": shutil.which("mariadb"),
    "tango_admin": shutil.which("tango_admin"),
    "DataBaseds": os.path.exists("/usr/lib/tango/DataBaseds") and "/usr/lib/tango/DataBaseds",
}
SCHEMA = "/usr/share/dbconfig-common/data/tango-db/install/mysql"
missing = [name for name, path in NEEDED.items() if not path] + ([] if os.path.exists(SCHEMA) else ["tango-db's schema"])
if missing:
    print(f"SKIPPED: no {', '.join(missing)} (tools/setup installs mariadb-server and tango-db)")
    sys.exit(77)

from test_tango import SERVER, S, Program, end, tango, wait_until  # noqa: E402
from test_ravlen import decimal_comma_environment, free_port  # noqa: E402

from ravlen import Controller  # noqa: E402

DEVICE = "test/ravlen/tube"


def run(*command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({result.returncode}): {result.stdout}{result.stderr}")
    return result.stdout


def answers(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Facility:
    """MariaDB, the Tango database on it and TANGO_HOST pointing there; stop() ends them."""

    def __init__(self, folder):
        self.folder = folder
        self.processes = []
        data, self.sql_socket = os.path.join(folder, "mariadb"), os.path.join(folder, "mariadb.sock")
        sql_port, self.tango_port = free_port(), free_port()
        # Whoever runs the test: root in CI, a developer's own account elsewhere.
        user = f"--user={pwd.getpwuid(os.geteuid()).pw_name}"
        run(NEEDED["mariadb-install-db"], "--no-defaults", f"--datadir={data}", user,
            "--auth-root-authentication-method=normal", "--skip-test-db")
        self._start(NEEDED["mariadbd"], "--no-defaults", f"--datadir={data}", f"--socket={self.sql_socket}",
                    f"--port={sql_port}", "--bind-address=127.0.0.1", user, "--skip-name-resolve",
                    f"--pid-file={folder}/mariadb.pid", f"--log-error={folder}/mariadb.log", log="mariadb-out.txt")
        if not wait_until(lambda: answers(sql_port), 60):
            raise RuntimeError("MariaDB did not start: " + open(f"{folder}/mariadb.log").read()[-2000:])
        self.sql("CREATE DATABASE tango; CREATE USER 'tango'@'127.0.0.1' IDENTIFIED BY 'tango'; "
                 "GRANT ALL ON tango.* TO 'tango'@'127.0.0.1';")
        with open(SCHEMA) as schema:
            run(NEEDED["mariadb"], "--no-defaults", f"--socket={self.sql_socket}", "-uroot", "tango", stdin=schema)
        self.env = dict(os.environ, MYSQL_USER="tango", MYSQL_PASSWORD="tango", MYSQL_DATABASE="tango",
                        MYSQL_HOST=f"127.0.0.1:{sql_port}", TANGO_HOST=f"127.0.0.1:{self.tango_port}")
        self._start(NEEDED["DataBaseds"], "2", "-ORBendPoint", f"giop:tcp::{self.tango_port}", log="databaseds.txt")
        if not wait_until(lambda: self.admin_ok("--ping-database", "1"), 60):
            raise RuntimeError("DataBaseds did not start: " + open(f"{folder}/databaseds.txt").read()[-2000:])
        # This process's own client library reads it when it first needs the database.
        os.environ["TANGO_HOST"] = self.env["TANGO_HOST"]

    def _start(self, *command, log):
        with open(os.path.join(self.folder, log), "w") as output:
            self.processes.append(subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT,
                                                   env=getattr(self, "env", None)))

    def sql(self, statements):
        return run(NEEDED["mariadb"], "--no-defaults", f"--socket={self.sql_socket}", "-uroot", "-e", statements)

    def admin(self, *args):
        return run(NEEDED["tango_admin"], *args, env=self.env)

    def admin_ok(self, *args):
        return subprocess.run([NEEDED["tango_admin"], *args], env=self.env, capture_output=True).returncode == 0

    def stop(self):
        for process in reversed(self.processes):
            end(process)


class TheTubeInAFacility(unittest.TestCase):
    """One facility, one program allowing remote control and one registered server; the tests
    run in their order, as one run."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="ravlen-tangodb-")
        os.chmod(cls.folder, 0o700)
        cls.facility = cls.program = cls.server = None
        try:
            cls.facility = Facility(cls.folder)
            cls.program = Program(cls.folder, "--remote-control")
            cls.facility.admin("--add-server", "RavlenTubeDS/test", "RavlenTube", DEVICE)
            cls.facility.admin("--add-property", DEVICE, "TemperatureWarning", "44")
            comma = decimal_comma_environment(cls.folder)
            if comma is None:
                raise unittest.SkipTest("no de_DE.UTF-8 locale can be made here")
            cls.server_env = dict(cls.program.env, **{k: v for k, v in comma.items() if k in ("LC_ALL", "LOCPATH")},
                                  TANGO_HOST=cls.facility.env["TANGO_HOST"])
            cls.start_server()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_server(cls):
        with open(os.path.join(cls.folder, "server.txt"), "a") as output:
            cls.server = subprocess.Popen([SERVER, "test"], env=cls.server_env, stdout=output,
                                          stderr=subprocess.STDOUT)
        cls.tube = tango.DeviceProxy(DEVICE)

        def exported():
            try:
                cls.tube.ping()
                return True
            except tango.DevFailed:
                return cls.server.poll() is not None

        wait_until(exported, 60, 0.3)
        if cls.server.poll() is not None:
            raise RuntimeError(f"RavlenTubeDS ended at start (status {cls.server.returncode})")
        cls.tube.set_timeout_millis(10000)

    @classmethod
    def tearDownClass(cls):
        for part in (cls.server, cls.program):
            if part is not None:
                part.stop() if hasattr(part, "stop") else end(part)
        if cls.facility:
            cls.facility.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def wait_for_state(self, state, seconds=30):
        self.assertEqual(wait_until(lambda: self.tube.state() == state, seconds, 0.05) and state, state,
                         f"state {self.tube.state()}: {self.tube.status()}")

    def test_1_registered_exported_and_found_by_name(self):
        info = tango.Database().get_device_info(DEVICE)
        self.assertEqual((info.class_name, info.ds_full_name, info.exported), ("RavlenTube", "RavlenTubeDS/test", 1))
        self.tube.Connect()
        self.wait_for_state(S.OFF)

    def test_2_attribute_configuration(self):
        limits = self.program.ask("SYST:LIM?").split(",")
        self.assertTrue(wait_until(lambda: self.tube.read_attribute("VoltageMax").value == float(limits[1]), 5))
        expected = {  # unit, standard unit, display unit, format, min, max, absolute change
            "Voltage": ("kV", 1000, "kV", "%5.1f", limits[0], limits[1], 0.1),
            "Current": ("uA", 1e-6, "uA", "%5.1f", limits[2], limits[3], 0.1),
            "Power": ("mW", 1e-3, "mW", "%6.0f", "Not specified", "Not specified", 10),
        }

        def number_or_text(value):
            try:
                return float(value)
            except ValueError:
                return value

        for name, want in expected.items():
            with self.subTest(attribute=name):
                c = self.tube.get_attribute_config_ex([name])[0]
                got = (c.unit, c.standard_unit, c.display_unit, c.format, c.min_value, c.max_value,
                       c.events.ch_event.abs_change)
                self.assertEqual(tuple(map(number_or_text, got)), tuple(map(number_or_text, want)))
        temperature = self.tube.get_attribute_config_ex(["Temperature"])[0]
        # The warning from the device property, the alarm the default.
        self.assertEqual((float(temperature.alarms.max_warning), float(temperature.alarms.max_alarm)), (44, 55))
        self.assertEqual(temperature.standard_unit, "No standard unit")
        power = self.tube.get_attribute_config_ex(["Power"])[0]
        self.assertEqual((float(power.alarms.max_warning), float(power.alarms.max_alarm)),
                         (float(limits[4]), round(float(limits[4]) * 1.1, 6)))
        record = self.program.ask("SYST:TUBE?").split(",")
        shown = self.tube.read_attributes(["Model", "SerialNumber", "TubeHours", "HvSwitchings", "PowerLimit",
                                           "CurrentMin", "Activity", "ConditioningState", "ExposureTimeLeft"])
        self.assertEqual([a.value for a in shown],
                         [limits[5], record[0], float(record[1]), int(record[2]), float(limits[4]), float(limits[2]),
                          "NONE", self.program.ask("COND:STAT?"), 0.0])

    def test_3_events_and_states_during_on(self):
        """From On: a Voltage event at each tick the reading moved by the absolute change,
        CHANGING until the readings reach the setpoints, then VALID; an application while on
        is MOVING, then CHANGING again until VALID."""
        voltage, states = [], []
        ids = [self.tube.subscribe_event("Voltage", tango.EventType.CHANGE_EVENT,
                                         lambda e: e.err or voltage.append((e.attr_value.value, e.attr_value.quality))),
               self.tube.subscribe_event("State", tango.EventType.CHANGE_EVENT,
                                         lambda e: e.err or states.append(e.attr_value.value))]
        valid, changing = tango.AttrQuality.ATTR_VALID, tango.AttrQuality.ATTR_CHANGING
        ticks = []
        try:
            time.sleep(1.5)
            self.tube.write_attribute("Voltage", 30)
            self.tube.write_attribute("Current", 50)
            first = len(voltage)
            self.tube.On()
            with Controller(self.program.socket, timeout=10, keep_on=True) as c:
                for _ in range(12):
                    ticks.append(c.read_next().kv)
            time.sleep(0.5)
            self.wait_for_state(S.ON)
            after_on, states_on = voltage[first:], list(states)
            self.tube.write_attribute("Voltage", 35)
            self.assertTrue(wait_until(lambda: voltage[-1][1] == valid and voltage[-1][0] > 34, 30), voltage[-3:])
            application = voltage[first + len(after_on):]
        finally:
            for ident in ids:
                self.tube.unsubscribe_event(ident)
        moved = sum(1 for a, b in zip(ticks, ticks[1:]) if abs(b - a) >= 0.15)
        self.assertGreaterEqual(moved, 3, ticks)
        self.assertGreaterEqual(len(after_on), moved, (after_on, ticks))
        for part in (after_on, application):
            qualities = [q for _, q in part]
            self.assertEqual((qualities[0], qualities[-1]), (changing, valid), part)
            # Once VALID, it stays so: the readings do not leave the setpoints on the way.
            self.assertNotIn(changing, qualities[qualities.index(valid):], part)
        self.assertIn(S.ON, states_on)
        self.assertIn(S.MOVING, states[len(states_on):])
        self.assertEqual(states[-1], S.ON)

    def test_4_alarm_on_an_attribute(self):
        temperature = self.tube.read_attribute("Temperature").value
        config = self.tube.get_attribute_config("Temperature")
        config.alarms.max_alarm = str(temperature - 5)
        self.tube.set_attribute_config(config)
        try:
            self.wait_for_state(S.ALARM, 10)
            self.assertIn("Temperature", self.tube.status())
            self.assertEqual(self.tube.read_attribute("Temperature").quality, tango.AttrQuality.ATTR_ALARM)
        finally:
            config.alarms.max_alarm = "55"
            self.tube.set_attribute_config(config)
        self.wait_for_state(S.ON, 10)
        self.assertNotIn("alarm", self.tube.status())

    def test_5_a_refusal_shows_until_the_state_changes(self):
        with self.assertRaises(tango.DevFailed):
            self.tube.Expose([2, 20, 30])  # the high voltage is on
        self.tube.Off()
        self.wait_for_state(S.OFF)
        self.program.simctl("interlock", "open")
        try:
            self.wait_for_state(S.ALARM, 10)
            # An exposure that could not start arms nothing: not even its setpoints go.
            with self.assertRaises(tango.DevFailed):
                self.tube.Expose([2, 25, 30])
            self.assertEqual(self.program.ask("SOUR:VOLT?"), "35")
            with self.assertRaises(tango.DevFailed):
                self.tube.On()
            self.assertIn("refused", self.tube.status())
        finally:
            self.program.simctl("interlock", "closed")
        self.wait_for_state(S.OFF, 20)
        self.assertNotIn("refused", self.tube.status())

    def test_6_expose_ends_by_itself(self):
        self.tube.Expose([3, 20, 30])
        self.assertTrue(wait_until(lambda: self.tube.Activity == "EXPOSURE" and self.tube.HighVoltageOn, 10))
        self.assertGreater(self.tube.ExposureTimeLeft, 0)
        self.assertEqual(self.program.ask("SOUR:VOLT?"), "20")
        self.assertTrue(wait_until(lambda: not self.tube.HighVoltageOn and self.tube.Activity == "NONE", 15))
        self.wait_for_state(S.OFF)
        self.assertIsNone(self.program.supply_kv())

    def test_7_condition_started_and_stopped(self):
        profile = self.program.ask("COND:PROF:CAT?").split(",")[-1].strip('"')
        self.tube.Condition(profile)
        self.assertTrue(wait_until(lambda: self.tube.ConditioningState.startswith("RUNNING"), 15),
                        self.tube.ConditioningState)
        self.assertEqual(self.tube.Activity, "CONDITIONING")
        self.tube.StopConditioning()
        self.assertIn("STOPPED", self.tube.ConditioningState)
        self.assertFalse(self.tube.HighVoltageOn)
        self.assertTrue(wait_until(lambda: self.program.supply_kv() is None, 5))
        with self.assertRaises(tango.DevFailed):
            self.tube.Condition('no such"\nOUTP ON')  # one line or nothing

    def test_8_fault_with_the_device_error(self):
        """FAULT, and Status carries the message the program gave every client as it ended."""
        with socket.socket(socket.AF_UNIX) as client:
            client.connect(self.program.socket)
            client.settimeout(30)
            self.program.simctl("fail", "FT_Read", "1", "4")
            said = b""
            while chunk := client.recv(4096):
                said += chunk
        last = said.decode().splitlines()[-1]
        self.assertTrue(last.startswith('-300,"Device-specific error;'), said)
        message = last.split(";", 1)[1].rstrip('"')
        self.wait_for_state(S.FAULT, 30)
        self.assertIn("ended on a device error: " + message, self.tube.status())
        self.assertTrue(wait_until(lambda: self.program.process.poll() is not None, 30))
        # It stays FAULT with the cause while the program is away.
        time.sleep(4)
        self.assertIn(message, self.tube.status())

    def test_9_stopped_and_started_again_without_registering(self):
        self.assertEqual(end(self.server), 0)
        self.start_server()
        self.wait_for_state(S.FAULT, 30)
        self.program = type(self).program = Program(self.folder, "--remote-control")
        self.wait_for_state(S.UNKNOWN, 30)
        self.assertIn("Connect", self.tube.status())
        self.assertEqual(tango.Database().get_device_info(DEVICE).exported, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
