"""velmora-update, the core for a machine without a desktop: passes at the interval, the lines
it writes in place of the tray, the stop after a refused login and SIGHUP reading the settings
again, waking from suspend and network changes, one pass with its exit statuses, and stopping on
SIGTERM or SIGINT. Its test build reaches the HTTPS stand-in on loopback; the minute is short.

Like a server, the program gets no X server and no session bus. logind is a stand-in on a
private system bus where a test needs one; elsewhere the system bus cannot be reached."""
import os
import signal
import socket
import subprocess
import tempfile
import unittest

from test_desktop_life import SystemBus
from velmora_e2e import Home, StandIn, end_process, main, pump, wait_until, wait_until_ended

SERVICE = os.environ.get("VELMORA_E2E_SERVICE_BINARY", "")
IN_OWN_NETWORK = os.environ.get("VELMORA_E2E_OWN_NETWORK") == "1"

# Distinctive, so that a leak into any line is found.
PASSWORD = "Pw-4f9c2e-geheim"
NEW_PASSWORD = "Pw-7d1b05-nowe"
GOOD = "Velmora: good 203.0.113.7"
FATAL_TOOLTIP = "Velmora: bledne dane logowania \u2014 popraw ustawienia"
STOPPED = "automatic updates stopped"
RESUMED = "automatic updates resume"
MINUTE_MS = 1000
ENDS_WITHIN_S = 3  # a bound on the wait, not a measured time


class Service:
    """velmora-update with its arguments; what it writes goes to files that can be read while it
    runs."""

    def __init__(self, args, env, journal=False):
        self.errors = tempfile.TemporaryFile()
        self.output = tempfile.TemporaryFile()
        if journal:
            # What systemd sets when it connects standard error to the journal.
            info = os.fstat(self.errors.fileno())
            env = dict(env, JOURNAL_STREAM=f"{info.st_dev}:{info.st_ino}")
        self.process = subprocess.Popen([SERVICE, *args], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.output, stderr=self.errors)

    def _read(self, stream):
        stream.seek(0)
        return stream.read().decode(errors="replace")

    def stderr(self):
        return self._read(self.errors)

    def stdout(self):
        return self._read(self.output)

    def lines(self):
        return self.stderr().splitlines()

    def count(self, text):
        """Lines that contain text."""
        return sum(text in line for line in self.lines())

    def wait_for_line(self, text, timeout=10):
        wait_until(lambda: self.count(text), timeout, f"a line with {text!r}")

    def send(self, signum):
        self.process.send_signal(signum)

    def wait(self, timeout=20):
        wait_until(lambda: self.process.poll() is not None, timeout,
                   f"velmora-update {self.process.pid} to end")
        return self.process.returncode

    def stop(self):
        end_process(self.process)
        self.errors.close()
        self.output.close()


def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def file_state(path):
    """What would change if the file were written, replaced or tightened."""
    folder = os.path.dirname(path)
    listing = sorted(os.listdir(folder)) if os.path.isdir(folder) else None
    if not os.path.exists(path):
        return listing, None
    info = os.stat(path)
    with open(path, "rb") as f:
        return listing, f.read(), info.st_ino, info.st_mtime_ns, info.st_mode


class ServiceTest(unittest.TestCase):
    """A fresh home, a stand-in service and a settings file of a server's kind (given with
    --config) for each test; every program started is ended after it, and none of them may
    have written a password anywhere."""

    def setUp(self):
        if not SERVICE:
            self.fail("VELMORA_E2E_SERVICE_BINARY is not set: run the tests through CTest")
        self.home = Home()
        self.addCleanup(self.home.close)
        self.stand_in = StandIn()
        self.addCleanup(self.stand_in.close)
        self.settings = os.path.join(self.home.root, "etc", "velmora", "home.toml")
        self.system_bus = "unix:path=" + os.path.join(self.home.root, "no-system-bus")

    def write(self, hosts=("a.velmora.test",), username="user", password=PASSWORD, interval=1,
              text=None):
        os.makedirs(os.path.dirname(self.settings), mode=0o700, exist_ok=True)
        if text is None:
            quoted = ", ".join(f'"{host}"' for host in hosts)
            text = (f'hosts = [{quoted}]\nusername = "{username}"\npassword = "{password}"\n'
                    f'interval = {interval}\n')
        with open(self.settings, "w") as f:
            f.write(text)
        os.chmod(self.settings, 0o600)

    def environment(self, **extra):
        env = self.home.environment(self.stand_in, VELMORA_TEST_MINUTE_MS=str(MINUTE_MS),
                                    DBUS_SYSTEM_BUS_ADDRESS=self.system_bus)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update(extra)
        return env

    def start(self, *args, journal=False, **extra_env):
        if "--config" not in args:
            args = ("--config", self.settings, *args)
        service = Service(args, self.environment(**extra_env), journal)
        self.addCleanup(service.stop)
        self.addCleanup(self.assert_no_password, service)
        return service

    def assert_no_password(self, service):
        for text in (service.stderr(), service.stdout()):
            for password in (PASSWORD, NEW_PASSWORD):
                self.assertNotIn(password, text)


class Passes(ServiceTest):
    def test_passes_run_at_the_interval_and_each_outcome_is_written_once(self):
        self.write(hosts=["a.velmora.test", "b.velmora.test"], interval=1)
        self.stand_in.update_reply = "good 203.0.113.7\ngood 203.0.113.7"
        service = self.start()
        updates = self.stand_in.wait_for_updates(3, timeout=20)
        for request in updates:
            self.assertEqual(request.credentials(), f"user:{PASSWORD}")
            self.assertEqual(request.query["hostname"], ["a.velmora.test,b.velmora.test"])
        self.assertEqual(service.count("Velmora: 2/2 OK"), 1, service.stderr())

        self.stand_in.update_reply = "good 203.0.113.7\nnohost"
        service.wait_for_line("Velmora: 1/2 OK (blad)")
        self.stand_in.update_reply = "nochg 203.0.113.7\nnochg 203.0.113.7"
        wait_until(lambda: service.count("Velmora: 2/2 OK") == 2, 10, "the outcome again")
        self.assertIsNone(service.process.poll(), service.stderr())

    def test_no_pass_runs_before_the_interval_is_over(self):
        self.write(interval=1000)
        service = self.start()
        self.stand_in.wait_for_updates(1)
        pump(4 * MINUTE_MS / 1000)
        self.assertEqual(len(self.stand_in.updates()), 1)
        self.assertEqual(service.count(GOOD), 1)

    def test_a_newer_release_is_written_once(self):
        self.write(interval=1)
        self.stand_in.manifest = '{"version": "9.1.0"}'
        service = self.start()
        self.stand_in.wait_for_updates(4, timeout=20)
        newer = [line for line in service.lines() if "9.1.0" in line]
        self.assertEqual(len(newer), 1, service.stderr())
        self.assertIn(GOOD, newer[0], "the release is shown over the pass's outcome")
        self.assertEqual(service.count(GOOD), 2, "the outcome, then the release over it")

    def test_a_password_the_service_echoes_is_kept_out_of_the_lines(self):
        self.write(interval=1)
        self.stand_in.update_reply = lambda request: "nohost " + request.credentials()
        service = self.start()
        service.wait_for_line("Velmora: nohost user:********")
        # assert_no_password, after the test, checks every line.

    def test_under_systemd_each_line_carries_its_level_for_the_journal(self):
        self.write(interval=1)
        self.stand_in.update_reply = "badauth"
        service = self.start(journal=True)
        service.wait_for_line(STOPPED)
        levels = {line[:3] for line in service.lines()}
        self.assertTrue(all(line.startswith("<") for line in service.lines()), service.stderr())
        self.assertIn("<6>", levels, "the start is information")
        self.assertIn(f"<3>{FATAL_TOOLTIP}", service.lines(), "a refused login is an error")
        # Without the stream systemd handed over, no level is written.
        plain = self.start()
        plain.wait_for_line(STOPPED)
        self.assertFalse(any(line.startswith("<") for line in plain.lines()), plain.stderr())


class WithSystemBus(ServiceTest):
    """A system bus of the test's own, on which the service follows logind and the network."""

    def setUp(self):
        super().setUp()
        self.system = SystemBus(0)
        self.addCleanup(self.system.close)
        self.system_bus = self.system.address


class SettingsReadAgain(WithSystemBus):
    def test_a_refused_login_stops_updates_until_sighup_reads_changed_settings(self):
        self.write(interval=1)
        self.stand_in.update_reply = "badauth"
        service = self.start()
        service.wait_for_line(STOPPED)
        self.system.woke_up()  # no pass on waking while stopped
        pump(4 * MINUTE_MS / 1000)
        self.assertEqual(len(self.stand_in.updates()), 1)
        self.assertEqual(service.count(FATAL_TOOLTIP), 1, service.stderr())
        self.assertEqual(service.count(STOPPED), 1, service.stderr())

        # The file is read on SIGHUP only.
        self.stand_in.update_reply = "good 203.0.113.7"
        self.write(interval=1, password=NEW_PASSWORD)
        written = file_state(self.settings)
        pump(2 * MINUTE_MS / 1000)
        self.assertEqual(len(self.stand_in.updates()), 1)

        service.send(signal.SIGHUP)
        updates = self.stand_in.wait_for_updates(2, timeout=10)
        self.assertEqual(updates[1].credentials(), f"user:{NEW_PASSWORD}")
        service.wait_for_line(GOOD)
        self.assertEqual(service.count(RESUMED), 1, service.stderr())
        self.stand_in.wait_for_updates(3, timeout=10)  # and passes at the interval again
        self.assertEqual(service.count(STOPPED), 1, service.stderr())
        self.assertEqual(file_state(self.settings), written, "the file is only read")

    def test_a_damaged_file_read_again_is_named_and_stops_passes_until_mended(self):
        self.write(interval=1)
        service = self.start()
        self.stand_in.wait_for_updates(1)
        self.write(text='hosts = ["a.velmora.test"\nusername = ')
        service.send(signal.SIGHUP)
        service.wait_for_line("is damaged")
        damaged = next(line for line in service.lines() if "is damaged" in line)
        self.assertIn(self.settings, damaged)
        service.wait_for_line("names no host or no login")
        pump(1)  # a pass that had begun before the signal may still end
        sent = len(self.stand_in.updates())
        pump(3 * MINUTE_MS / 1000)
        self.assertEqual(len(self.stand_in.updates()), sent, "the defaults name no host")
        self.assertIsNone(service.process.poll(), service.stderr())

        self.write(interval=1000, password=NEW_PASSWORD)
        service.send(signal.SIGHUP)
        updates = self.stand_in.wait_for_updates(sent + 1, timeout=10)
        self.assertEqual(updates[-1].credentials(), f"user:{NEW_PASSWORD}")
        wait_until(lambda: service.count(GOOD) == 2, 10, "the outcome written again")

    def test_without_host_names_it_waits_for_sighup(self):
        self.write(hosts=[])
        service = self.start()
        service.wait_for_line("names no host or no login")
        pump(2 * MINUTE_MS / 1000)
        self.assertEqual(self.stand_in.updates(), [])
        self.write(interval=1000)
        service.send(signal.SIGHUP)
        self.stand_in.wait_for_updates(1, timeout=10)
        service.wait_for_line(GOOD)


class WakeUps(WithSystemBus):
    """As the desktop program: an extra pass soon after waking or a network change, at most
    one a minute (here 2 s)."""

    def started(self):
        self.write(interval=1000)
        service = self.start(VELMORA_TEST_MINUTE_MS="2000")
        self.stand_in.wait_for_updates(1)
        pump(2.5)  # more than a minute after the first pass
        self.assertEqual(len(self.stand_in.updates()), 1)
        return service

    def test_waking_from_suspend_starts_a_pass(self):
        self.started()
        self.system.woke_up()
        self.stand_in.wait_for_updates(2, timeout=8)

    @unittest.skipUnless(IN_OWN_NETWORK, "needs a network namespace of the test's own")
    def test_the_network_coming_up_starts_a_pass(self):
        self.started()
        subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True)
        self.addCleanup(subprocess.run, ["ip", "route", "del", "default", "dev", "lo"])
        self.stand_in.wait_for_updates(2, timeout=8)

    def test_without_a_system_bus_it_runs_by_the_clock_and_says_nothing_of_it(self):
        self.system_bus = "unix:path=" + os.path.join(self.home.root, "no-system-bus")
        self.write(interval=1)
        service = self.start()
        self.stand_in.wait_for_updates(3, timeout=20)
        lines = service.lines()
        self.assertEqual(len(lines), 2, service.stderr())
        self.assertTrue(lines[0].startswith("velmora-update "), lines[0])
        self.assertIn(self.settings, lines[0])
        self.assertEqual(lines[1], GOOD)


class Stopping(ServiceTest):
    def test_sigterm_and_sigint_end_it_with_status_0_at_once(self):
        moments = ("just after start-up", "between passes", "while a pass waits for the service")
        for signum in (signal.SIGTERM, signal.SIGINT):
            for moment in moments:
                with self.subTest(signal=signum.name, moment=moment):
                    self.stand_in.gate.set()
                    self.write(interval=1000)
                    sent = len(self.stand_in.updates())
                    if moment == "just after start-up":
                        self.stand_in.gate.clear()
                    service = self.start()
                    if moment == "just after start-up":
                        service.wait_for_line("velmora-update ")  # written once it listens
                    elif moment == "between passes":
                        self.stand_in.wait_for_updates(sent + 1)
                        service.wait_for_line(GOOD)
                    else:
                        self.stand_in.gate.clear()
                        self.stand_in.wait_for_updates(sent + 1)
                    service.send(signum)
                    self.assertTrue(wait_until_ended(service.process.pid, ENDS_WITHIN_S),
                                    f"still running {ENDS_WITHIN_S} s after {signum.name}")
                    self.assertEqual(service.wait(), 0, service.stderr())


class OnePass(ServiceTest):
    # name, how the settings are made, the service's reply, status, lines, requests
    CASES = [
        ("every name updated", dict(hosts=["a.velmora.test", "b.velmora.test"]),
         "good 203.0.113.7\nnochg 203.0.113.7", 0,
         ["Velmora: 2/2 OK", "a.velmora.test: good 203.0.113.7",
          "b.velmora.test: nochg 203.0.113.7"], 1),
        ("one name, no change needed", dict(), "nochg 203.0.113.7", 0,
         ["Velmora: nochg 203.0.113.7"], 1),
        ("some names failing", dict(hosts=["a.velmora.test", "b.velmora.test"]),
         "good 203.0.113.7\nnohost", 1, ["Velmora: 1/2 OK (blad)", "b.velmora.test: nohost"], 1),
        ("every name failing", dict(hosts=["a.velmora.test", "b.velmora.test"]),
         "nohost\nnotfqdn", 1, ["Velmora: 0/2 OK (blad)"], 1),
        ("refused login", dict(), "badauth", 2, [FATAL_TOOLTIP], 1),
        ("blocked account", dict(hosts=["a.velmora.test", "b.velmora.test"]),
         "good 203.0.113.7\nabuse", 2, ["Velmora: konto zablokowane (abuse)"], 1),
        ("no host names", dict(hosts=[]), None, 2, ["names no host or no login"], 0),
        ("only blank host names", dict(hosts=["  ", ""]), None, 2,
         ["names no host or no login"], 0),
        ("no login", dict(username=""), None, 2, ["names no host or no login"], 0),
        ("damaged file", dict(text='hosts = ["a.velmora.test"]\nusername = 7\n'), None, 2,
         ["is damaged", "names no host or no login"], 0),
        ("no file", None, None, 2, ["No such file or directory"], 0),
        ("service unreachable", dict(), "unreachable", 1, ["Velmora: "], 0),
    ]

    def test_exit_statuses(self):
        for name, settings, reply, status, said, requests in self.CASES:
            with self.subTest(name):
                if os.path.exists(self.settings):
                    os.remove(self.settings)
                if settings is not None:
                    self.write(**settings)
                before = file_state(self.settings)
                sent = len(self.stand_in.updates())
                extra = {}
                if reply == "unreachable":
                    port = closed_port()
                    extra["VELMORA_TEST_UPDATE_URL"] = f"https://127.0.0.1:{port}/"
                    said = [*said, f"127.0.0.1:{port}"]  # the address it could not reach
                elif reply is not None:
                    self.stand_in.update_reply = reply
                service = self.start("--once", **extra)
                self.assertEqual(service.wait(), status, service.stderr())
                for text in said:
                    self.assertTrue(service.count(text), f"no line with {text!r}:\n"
                                    + service.stderr())
                if settings is None or "no host" in said[-1]:
                    self.assertTrue(service.count(self.settings), "the file is named")
                self.assertEqual(len(self.stand_in.updates()) - sent, requests)
                self.assertEqual(service.stdout(), "")
                self.assertEqual(file_state(self.settings), before, "the file is only read")

    def test_without_config_it_reads_the_desktop_programs_file(self):
        self.home.write_settings(["a.velmora.test"], password=PASSWORD)
        desktop_file = os.path.join(self.home.config_dir, "config.toml")
        before = file_state(desktop_file)
        service = Service(["--once"], self.environment())
        self.addCleanup(service.stop)
        self.addCleanup(self.assert_no_password, service)
        self.assertEqual(service.wait(), 0, service.stderr())
        [update] = self.stand_in.updates()
        self.assertEqual(update.credentials(), f"user:{PASSWORD}")
        self.assertEqual(service.lines(), [GOOD])
        self.assertEqual(file_state(desktop_file), before)

    def test_the_command_line(self):
        self.write()
        service = self.start("--once")
        self.assertEqual(service.wait(), 0, service.stderr())
        agent = self.stand_in.updates()[0].user_agent
        reported = agent.split("/", 1)[1].split(" ", 1)[0]

        version = Service(["--version"], self.environment())
        self.addCleanup(version.stop)
        self.assertEqual(version.wait(), 0)
        self.assertEqual(version.stdout(), f"velmora-update {reported}\n",
                         "the version the rest of the program reports")

        usage = Service(["--help"], self.environment())
        self.addCleanup(usage.stop)
        self.assertEqual(usage.wait(), 0)
        for option in ("--once", "--config PATH", "--version", "SIGHUP",
                       os.path.join(self.home.root, ".config", "velmora-client", "config.toml")):
            self.assertIn(option, usage.stdout())

        for wrong in (["--bogus"], ["--config"], ["--once", "extra"]):
            with self.subTest(wrong):
                mistaken = Service(wrong, self.environment())
                self.addCleanup(mistaken.stop)
                self.assertEqual(mistaken.wait(), 2)
                self.assertIn("--help", mistaken.stderr())
        self.assertEqual(len(self.stand_in.updates()), 1, "no mistaken command line updates")


if __name__ == "__main__":
    main()
