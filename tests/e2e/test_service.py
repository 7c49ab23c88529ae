"""velmora-update, the core for a machine without a desktop: passes at the interval, the English
lines it writes (each change once, with its level for the journal, never a control byte or the
password), the stop after a refused login and SIGHUP reading the settings again, waking from
suspend and network changes, one pass with its exit statuses, and stopping on SIGTERM or SIGINT.
Its test build reaches the HTTPS stand-in on loopback; the minute is short.

Like a server, the program gets no X server and no session bus. logind is a stand-in on a
private system bus where a test needs one; elsewhere the system bus cannot be reached."""
import functools
import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest
import urllib.parse

from test_desktop_life import SystemBus
from velmora_e2e import (CERTS, Home, StandIn, end_process, main, pump, wait_until,
                         wait_until_ended)

SERVICE = os.environ.get("VELMORA_E2E_SERVICE_BINARY", "")
IN_OWN_NETWORK = os.environ.get("VELMORA_E2E_OWN_NETWORK") == "1"

# Distinctive, so that a leak into any line is found; the space, '/' and '%' make the
# percent-encoded form differ from the plain one. Both stay valid inside a TOML basic string.
PASSWORD = "Pw 4f9c/2e%geheim"
NEW_PASSWORD = "Pw 7d1b/05%nowe"
# Runs of a password this long count as showing it; shorter ones can occur by chance.
REVEALING_RUN = 6
MINUTE_MS = 1000
ENDS_WITHIN_S = 3  # a bound on the wait, not a measured time
DOWNLOAD_URL = "https://velmora.test/download"  # the test build's (tests/e2e/CMakeLists.txt)

GOOD = "good 203.0.113.7"
NOHOST = "nohost \u2014 the service has no such host name"
LEFT_OUT = "the service's answer is left out here (it may hold the password)"
STOPPED = "automatic updates stopped"
RESUMED = "automatic updates resume with the settings read again"
FATAL_WORDS = {
    "badauth": "the service refused the login",
    "abuse": "the service has blocked the account",
    "badagent": "the service refuses this client",
}


def summary(updated, total):
    return f"{updated} of {total} host name{'' if total == 1 else 's'} updated"


def refusal(host, code, running):
    """The line for a fatal reply; {path} stands for the settings file."""
    what_to_do = "correct the settings in {path}"
    if running:
        what_to_do = ("automatic updates stopped until the settings are read again: "
                      + what_to_do + ", then reload the service (SIGHUP) or restart it")
    return f"{host}: {code} \u2014 {FATAL_WORDS[code]}; {what_to_do}"


def nothing_to_update(what, running=False):
    line = "the settings file {path} names " + what + ": there is nothing to update"
    return line + " until the file is read again (SIGHUP)" if running else line


@functools.lru_cache(maxsize=None)
def program_version():
    """The version the program says it is, which its start line and release line repeat."""
    shown = subprocess.run([SERVICE, "--version"], capture_output=True, text=True, timeout=10,
                           check=True).stdout
    return shown.split()[-1]


def start_line(hosts, minutes):
    return (f"velmora-update {program_version()}: {hosts} host name(s) from {{path}}, "
            f"every {minutes} minute(s)")


def newer_release(version):
    return (f"a newer release, {version}, is available (this is {program_version()}): "
            + DOWNLOAD_URL)


class Like:
    """An expected line given as a regular expression that must match it whole; {path} and
    {port} in it stand for the test's, matched literally."""

    def __init__(self, pattern):
        self.pattern = pattern


def lower_hex(encoded):
    return re.sub("%[0-9A-F]{2}", lambda m: m.group().lower(), encoded)


def password_forms(password):
    """The forms a password can leave the program in: as it is and percent-encoded, with
    upper- or lower-case hex digits."""
    encoded = urllib.parse.quote(password, safe="")
    return {password, encoded, lower_hex(encoded)}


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
        return stream.read()

    def raw_stderr(self):
        return self._read(self.errors)

    def stderr(self):
        return self.raw_stderr().decode(errors="replace")

    def stdout(self):
        return self._read(self.output).decode(errors="replace")

    def lines(self):
        return self.stderr().split("\n")[:-1]  # every line ends with a line feed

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
              text=None, address_family=None):
        os.makedirs(os.path.dirname(self.settings), mode=0o700, exist_ok=True)
        if text is None:
            quoted = ", ".join(f'"{host}"' for host in hosts)
            text = (f'hosts = [{quoted}]\nusername = "{username}"\npassword = "{password}"\n'
                    f'interval = {interval}\n')
            if address_family is not None:
                text += f'address_family = "{address_family}"\n'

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
                for form in password_forms(password):
                    # A part of it is as bad: a reply may split it over two lines.
                    for at in range(len(form) - REVEALING_RUN + 1):
                        self.assertNotIn(form[at:at + REVEALING_RUN], text)

    def expected(self, want, port=None):
        """A line of a table as a text or a compiled pattern, with the test's path and port."""
        if isinstance(want, Like):
            return re.compile(want.pattern.format(path=re.escape(self.settings), port=port))
        return want.format(path=self.settings, port=port)

    def assert_lines(self, service, expected, port=None):
        """The program wrote exactly these lines, in this order."""
        lines = service.lines()
        self.assertEqual(len(lines), len(expected), service.stderr())
        for line, want in zip(lines, expected):
            want = self.expected(want, port)
            if isinstance(want, re.Pattern):
                self.assertTrue(want.fullmatch(line), f"{line!r} is not {want.pattern!r}")
            else:
                self.assertEqual(line, want)

    def assert_clean_lines(self, service, journal):
        """Every line is one line of text: no control byte but the line feed ending it, and the
        level first under the journal."""
        raw = service.raw_stderr()
        self.assertTrue(raw.endswith(b"\n"), raw)
        for line in raw[:-1].split(b"\n"):
            if journal:
                self.assertRegex(line, rb"^<[3-6]>", raw)
            for byte in line:
                self.assertFalse(byte < 0x20 or byte == 0x7F, f"byte {byte:#x} in {line!r}")
            text = line.decode()  # nothing but UTF-8
            self.assertFalse(any(0x80 <= ord(c) <= 0x9F for c in text), f"C1 control in {text!r}")


class Passes(ServiceTest):
    def test_passes_run_at_the_interval_and_each_outcome_is_written_once(self):
        self.write(hosts=["a.velmora.test", "b.velmora.test"], interval=1)
        self.stand_in.update_reply = f"{GOOD}\n{GOOD}"
        service = self.start()
        updates = self.stand_in.wait_for_updates(3, timeout=20)
        for request in updates:
            self.assertEqual(request.credentials(), f"user:{PASSWORD}")
            self.assertEqual(request.query["hostname"], ["a.velmora.test,b.velmora.test"])
        self.assertEqual(service.count(summary(2, 2)), 1, service.stderr())

        # A partial failure names the name that failed and why.
        self.stand_in.update_reply = f"{GOOD}\nnohost"
        service.wait_for_line(summary(1, 2))
        self.stand_in.update_reply = "nochg 203.0.113.7\nnochg 203.0.113.7"
        wait_until(lambda: service.count(summary(2, 2)) == 2, 10, "the outcome again")
        self.assertIsNone(service.process.poll(), service.stderr())
        self.assert_lines(service, [start_line(2, 1), summary(2, 2), summary(1, 2),
                                    f"b.velmora.test: {NOHOST}", summary(2, 2)])

    def test_no_pass_runs_before_the_interval_is_over(self):
        self.write(interval=1000)
        service = self.start()
        self.stand_in.wait_for_updates(1)
        pump(4 * MINUTE_MS / 1000)
        self.assertEqual(len(self.stand_in.updates()), 1)
        self.assert_lines(service, [start_line(1, 1000), summary(1, 1)])

    def test_a_newer_release_is_written_once_as_a_notice(self):
        self.write(interval=1)
        self.stand_in.manifest = '{"version": "9.1.0"}'
        service = self.start(journal=True)
        self.stand_in.wait_for_updates(4, timeout=20)
        wait_until(lambda: service.count("9.1.0"), 10, "the newer release")
        newer = [line for line in service.lines() if "9.1.0" in line]
        self.assertEqual(newer, ["<5>" + newer_release("9.1.0")], service.stderr())
        self.assertEqual(service.count(summary(1, 1)), 1, "the release leaves the outcome as is")

    def test_under_systemd_each_line_carries_its_level_for_the_journal(self):
        for code in FATAL_WORDS:
            with self.subTest(code):
                self.write(interval=1)
                self.stand_in.update_reply = code
                service = self.start(journal=True)
                service.wait_for_line(STOPPED)
                self.assert_lines(service, ["<6>" + start_line(1, 1),
                                            "<3>" + refusal("a.velmora.test", code, True)])
                end_process(service.process)
        # Without the stream systemd handed over, no level is written.
        plain = self.start()
        plain.wait_for_line(STOPPED)
        self.assert_lines(plain, [start_line(1, 1), refusal("a.velmora.test", "badagent", True)])


class WhatLinesShow(ServiceTest):
    """Whatever the service answers and whatever the settings hold, a line stays one line, and
    no line shows the password."""

    # what, the settings file's name, the service's reply, what a line shows in their place
    CONTROL_CASES = [
        ("a reply with control bytes", "home.toml", "weird\x1b]0;title\x07 \x00<0>x \u0085y\x7fz",
         '<4>a.velmora.test: the service answered "weird\\x1b]0;title\\x07 \\x00<0>x '
         '\\u0085y\\x7fz", which this program does not know'),
        # The start line names the file.
        ("a file name with control bytes", "odd\x1b[31m\nname\u009b.toml", GOOD,
         "odd\\x1b[31m\\x0aname\\u009b.toml"),
    ]

    def test_control_bytes_are_escaped_and_every_line_keeps_its_level(self):
        for what, name, reply, shown in self.CONTROL_CASES:
            with self.subTest(what):
                self.settings = os.path.join(self.home.root, "etc", "velmora", name)
                self.write()
                self.stand_in.update_reply = reply
                service = self.start(journal=True)
                service.wait_for_line(shown)
                end_process(service.process)
                self.assert_clean_lines(service, journal=True)

    # what, the settings' host names, the service's reply, the lines
    ECHO_CASES = [
        ("whole, after a known code", ["a.velmora.test"],
         lambda request: "nohost " + request.credentials(),
         [summary(0, 1), f"a.velmora.test: {NOHOST}"]),
        ("whole, after an unknown code", ["a.velmora.test"], "weird " + PASSWORD,
         [summary(0, 1), f"a.velmora.test: {LEFT_OUT}"]),
        ("percent-encoded", ["a.velmora.test"],
         "weird pw=" + urllib.parse.quote(PASSWORD, safe=""),
         [summary(0, 1), f"a.velmora.test: {LEFT_OUT}"]),
        ("percent-encoded, lower-case hex", ["a.velmora.test"],
         "weird pw=" + lower_hex(urllib.parse.quote(PASSWORD, safe="")),
         [summary(0, 1), f"a.velmora.test: {LEFT_OUT}"]),
        ("cut at both ends", ["a.velmora.test"], "weird " + PASSWORD[3:-3],
         [summary(0, 1), f"a.velmora.test: {LEFT_OUT}"]),
        ("split by a line end over two names", ["a.velmora.test", "b.velmora.test"],
         f"weird {PASSWORD[:8]}\n{PASSWORD[8:]} weird",
         [summary(0, 2), f"a.velmora.test: {LEFT_OUT}", f"b.velmora.test: {LEFT_OUT}"]),
    ]

    def test_a_password_the_service_echoes_is_left_out(self):
        for what, hosts, reply, lines in self.ECHO_CASES:
            with self.subTest(what):
                self.write(hosts=hosts)
                self.stand_in.update_reply = reply
                service = self.start("--once")
                self.assertEqual(service.wait(), 1, service.stderr())
                self.assert_lines(service, lines)
                # assert_no_password, after the test, checks every line for every form.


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
        self.assert_lines(service, [start_line(1, 1), refusal("a.velmora.test", "badauth", True)])

        # The file is read on SIGHUP only.
        self.stand_in.update_reply = GOOD
        self.write(interval=1, password=NEW_PASSWORD)
        written = file_state(self.settings)
        pump(2 * MINUTE_MS / 1000)
        self.assertEqual(len(self.stand_in.updates()), 1)

        service.send(signal.SIGHUP)
        updates = self.stand_in.wait_for_updates(2, timeout=10)
        self.assertEqual(updates[1].credentials(), f"user:{NEW_PASSWORD}")
        service.wait_for_line(summary(1, 1))
        self.stand_in.wait_for_updates(3, timeout=10)  # and passes at the interval again
        self.assert_lines(service, [start_line(1, 1), refusal("a.velmora.test", "badauth", True),
                                    "reading the settings again from {path}", RESUMED,
                                    summary(1, 1)])
        self.assertEqual(file_state(self.settings), written, "the file is only read")

    def test_a_damaged_file_read_again_is_named_and_stops_passes_until_mended(self):
        self.write(interval=1)
        service = self.start()
        self.stand_in.wait_for_updates(1)
        service.wait_for_line(summary(1, 1))
        self.write(text='hosts = ["a.velmora.test"\nusername = ')
        service.send(signal.SIGHUP)
        service.wait_for_line("names no host name")
        pump(1)  # a pass that had begun before the signal may still end
        sent = len(self.stand_in.updates())
        pump(3 * MINUTE_MS / 1000)
        self.assertEqual(len(self.stand_in.updates()), sent, "the defaults name no host")
        self.assertIsNone(service.process.poll(), service.stderr())

        self.write(interval=1000, password=NEW_PASSWORD)
        service.send(signal.SIGHUP)
        updates = self.stand_in.wait_for_updates(sent + 1, timeout=10)
        self.assertEqual(updates[-1].credentials(), f"user:{NEW_PASSWORD}")
        expected = [start_line(1, 1), summary(1, 1), "reading the settings again from {path}",
                    Like(r".*{path}.*\bline 2\b.*"),  # the list left open on line 1 ends there
                    nothing_to_update("no host name"),
                    "reading the settings again from {path}", summary(1, 1)]
        # A pass that had begun before the first signal writes its outcome after it: the
        # settings were read again.
        if len(service.lines()) > 5 and service.lines()[5] == summary(1, 1):
            expected.insert(5, summary(1, 1))
        wait_until(lambda: len(service.lines()) >= len(expected), 10, "the outcome written again")
        self.assert_lines(service, expected)

    # what the settings lack, how they are written
    INCOMPLETE = [
        ("no host name", dict(hosts=[])),
        # Blank entries are no host names: counted as none, and no pass runs for them.
        ("no host name", dict(hosts=["  ", ""])),
        ("no login (`username`)", dict(username="")),
        ("an empty password", dict(password="")),
    ]

    def test_incomplete_settings_wait_for_sighup(self):
        for what, settings in self.INCOMPLETE:
            with self.subTest(what):
                sent = len(self.stand_in.updates())
                self.write(**settings)
                service = self.start()
                service.wait_for_line("there is nothing to update")
                pump(2 * MINUTE_MS / 1000)
                self.assertEqual(len(self.stand_in.updates()), sent, "nothing is sent")
                hosts = len([h for h in settings.get("hosts", ["a.velmora.test"]) if h.strip()])
                self.assert_lines(service, [start_line(hosts, 1), nothing_to_update(what, True)])
                self.write(interval=1000)
                service.send(signal.SIGHUP)
                self.stand_in.wait_for_updates(sent + 1, timeout=10)
                service.wait_for_line(summary(1, 1))
                end_process(service.process)

    def test_unchanged_settings_read_again_send_nothing_however_many_signals_come(self):
        self.write(interval=1000)
        service = self.start()
        self.stand_in.wait_for_updates(1)
        service.wait_for_line(summary(1, 1))
        before = len(self.stand_in.updates())
        for _ in range(1000):
            os.kill(service.process.pid, signal.SIGHUP)
        pump(3 * MINUTE_MS / 1000)
        self.assertLessEqual(len(self.stand_in.updates()), before + 1)
        self.assertIsNone(service.process.poll(), service.stderr())
        self.assertTrue(service.count("reading the settings again from"), service.stderr())

        sent = len(self.stand_in.updates())
        self.write(interval=1000, password=NEW_PASSWORD)
        service.send(signal.SIGHUP)
        updates = self.stand_in.wait_for_updates(sent + 1, timeout=10)
        self.assertEqual(updates[-1].credentials(), f"user:{NEW_PASSWORD}")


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
        self.assert_lines(service, [start_line(1, 1), summary(1, 1)])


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
                        service.wait_for_line(summary(1, 1))
                    else:
                        self.stand_in.gate.clear()
                        self.stand_in.wait_for_updates(sent + 1)
                    service.send(signum)
                    self.assertTrue(wait_until_ended(service.process.pid, ENDS_WITHIN_S),
                                    f"still running {ENDS_WITHIN_S} s after {signum.name}")
                    self.assertEqual(service.wait(), 0, service.stderr())

    def test_one_pass_ends_with_status_0_at_once_while_the_service_keeps_it_waiting(self):
        self.write()
        self.stand_in.gate.clear()
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                sent = len(self.stand_in.updates())
                service = self.start("--once")
                self.stand_in.wait_for_updates(sent + 1)
                service.send(signum)
                self.assertTrue(wait_until_ended(service.process.pid, ENDS_WITHIN_S),
                                f"still running {ENDS_WITHIN_S} s after {signum.name}")
                self.assertEqual(service.wait(), 0, service.stderr())


TWO = ["a.velmora.test", "b.velmora.test"]
MANY = [f"h{n:02}.velmora.test" for n in range(1, 24)]


class OnePass(ServiceTest):
    # name, how the settings are made, the service's reply, status, lines (under the journal,
    # with their levels), requests
    CASES = [
        ("every name updated", dict(hosts=TWO), f"{GOOD}\nnochg 203.0.113.7", 0,
         ["<6>" + summary(2, 2)], 1),
        ("one name, no change needed", dict(), "nochg 203.0.113.7", 0,
         ["<6>" + summary(1, 1)], 1),
        ("some names failing", dict(hosts=TWO), f"{GOOD}\nnohost", 1,
         ["<4>" + summary(1, 2), f"<4>b.velmora.test: {NOHOST}"], 1),
        ("every name failing", dict(hosts=TWO), "nohost\nnotfqdn", 1,
         ["<3>" + summary(0, 2), f"<4>a.velmora.test: {NOHOST}",
          "<4>b.velmora.test: notfqdn \u2014 not a fully qualified host name"], 1),
        ("the other codes with words", dict(hosts=["a.velmora.test", "b.velmora.test",
                                                   "c.velmora.test", "d.velmora.test"]),
         "numhost\n!yours\ndnserr\n911", 1,
         ["<3>" + summary(0, 4),
          "<4>a.velmora.test: numhost \u2014 too many host names in one request",
          "<4>b.velmora.test: !yours \u2014 the host name belongs to another account",
          "<4>c.velmora.test: dnserr \u2014 the service's DNS failed; the next pass tries again",
          "<4>d.velmora.test: 911 \u2014 the service has a problem of its own; the next pass "
          "tries again"], 1),
        ("a reply short of a line", dict(hosts=TWO), GOOD, 1,
         ["<4>" + summary(1, 2), "<4>b.velmora.test: the service's reply had no line for it"], 1),
        ("an unknown code", dict(), "mystery 42", 1,
         ["<3>" + summary(0, 1),
          '<4>a.velmora.test: the service answered "mystery 42", which this program does not '
          'know'], 1),
        ("twenty names failing", dict(hosts=MANY[:20]), "nohost\n" * 20, 1,
         ["<3>" + summary(0, 20)] + [f"<4>{host}: {NOHOST}" for host in MANY[:20]], 1),
        ("more than twenty names failing", dict(hosts=MANY), "nohost\n" * len(MANY), 1,
         ["<3>" + summary(0, len(MANY))] + [f"<4>{host}: {NOHOST}" for host in MANY[:20]]
         + [f"<4>\u2026 and {len(MANY) - 20} more"], 1),
        ("refused login", dict(), "badauth", 2,
         ["<3>" + refusal("a.velmora.test", "badauth", False)], 1),
        ("blocked account", dict(hosts=TWO), f"{GOOD}\nabuse", 2,
         ["<3>" + refusal("b.velmora.test", "abuse", False)], 1),
        ("refused client", dict(), "badagent", 2,
         ["<3>" + refusal("a.velmora.test", "badagent", False)], 1),
        ("no host names", dict(hosts=[]), None, 2, ["<3>" + nothing_to_update("no host name")], 0),
        ("only blank host names", dict(hosts=["  ", ""]), None, 2,
         ["<3>" + nothing_to_update("no host name")], 0),
        ("no login", dict(username=""), None, 2,
         ["<3>" + nothing_to_update("no login (`username`)")], 0),
        ("an empty password", dict(password=""), None, 2,
         ["<3>" + nothing_to_update("an empty password")], 0),
        ("no file", None, None, 2,
         [Like("<4>.*{path}.*No such file or directory.*"),
          "<3>" + nothing_to_update("no host name")], 0),
        ("service unreachable", dict(), "unreachable", 1,
         ["<3>" + summary(0, 1),
          Like(r"<4>a\.velmora\.test: no connection to the service \(.*127\.0\.0\.1\b.*\b{port}\b"
               r".*\)")], 0),
        ("service not answering", dict(), "silent", 1,
         ["<3>" + summary(0, 1),
          "<4>a.velmora.test: the service did not answer (timeout after 15 s)"], 1),
    ]

    def test_exit_statuses_and_lines(self):
        for name, settings, reply, status, lines, requests in self.CASES:
            with self.subTest(name):
                if os.path.exists(self.settings):
                    os.remove(self.settings)
                if settings is not None:
                    self.write(**settings)
                before = file_state(self.settings)
                sent = len(self.stand_in.updates())
                extra = {}
                port = None
                if reply == "unreachable":
                    port = closed_port()
                    extra["VELMORA_TEST_UPDATE_URL"] = f"https://127.0.0.1:{port}/"
                elif reply == "silent":
                    self.stand_in.gate.clear()
                elif reply is not None:
                    self.stand_in.update_reply = reply
                service = self.start("--once", journal=True, **extra)
                self.assertEqual(service.wait(timeout=30), status, service.stderr())
                self.stand_in.gate.set()
                self.assert_lines(service, lines, port)
                self.assertEqual(len(self.stand_in.updates()) - sent, requests)
                self.assertEqual(service.stdout(), "")
                self.assertEqual(file_state(self.settings), before, "the file is only read")

    # what is wrong, the file's text, the line that is named, the key that is named (or None)
    DAMAGED = [
        ("a login that is a number",
         f'hosts = ["a.velmora.test"]\nusername = 7\npassword = "{PASSWORD}"\ninterval = 1\n',
         2, "username"),
        ("a list left open",
         f'hosts = ["a.velmora.test"\nusername = "user"\npassword = "{PASSWORD}"\n', 2, None),
        ("the password's string left open",
         f'hosts = ["a.velmora.test"]\nusername = "user"\npassword = "{PASSWORD}\ninterval = 1\n',
         3, None),
        ("a negative interval",
         f'hosts = ["a.velmora.test"]\nusername = "user"\npassword = "{PASSWORD}"\n'
         f'interval = -1\n', 4, "interval"),
        ("an address family it does not offer",
         f'hosts = ["a.velmora.test"]\nusername = "user"\npassword = "{PASSWORD}"\n'
         f'interval = 1\naddress_family = "dual"\n', 5, "address_family"),
    ]

    def test_a_damaged_file_is_named_and_sends_nothing(self):
        for what, text, line, key in self.DAMAGED:
            with self.subTest(what):
                self.write(text=text)
                sent = len(self.stand_in.updates())
                service = self.start("--once")
                self.assertEqual(service.wait(), 2, service.stderr())
                self.assertEqual(len(self.stand_in.updates()), sent)
                lines = service.lines()
                self.assertEqual(len(lines), 2, service.stderr())
                self.assertIn(self.settings, lines[0])
                self.assertRegex(lines[0], rf"\bline {line}\b")
                if key:
                    self.assertIn(key, lines[0])
                # What the defaults give: the password of a damaged file is no more shown than
                # any other (assert_no_password).
                self.assertEqual(lines[1], self.expected(nothing_to_update("no host name")))

    def test_an_unknown_key_is_named_and_the_rest_is_used(self):
        self.write(text=f'hosts = ["a.velmora.test"]\nusername = "user"\npassword = "{PASSWORD}"\n'
                        f'interval = 1\ncolour = "blue"\n')
        service = self.start("--once")
        self.assertEqual(service.wait(), 0, service.stderr())
        [update] = self.stand_in.updates()
        self.assertEqual(update.credentials(), f"user:{PASSWORD}")
        lines = service.lines()
        self.assertEqual(len(lines), 2, service.stderr())
        self.assertIn("colour", lines[0])
        self.assertIn(self.settings, lines[0])
        self.assertEqual(lines[1], summary(1, 1))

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
        self.assertEqual(service.lines(), [summary(1, 1)])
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


def per_family(updated, total):
    return f"{updated} of {total} updates done, each host name over IPv4 and over IPv6"


class AddressFamilies(ServiceTest):
    """One pass with the update host on both loopback addresses: what each setting sends over
    which family, and the lines that tell the families apart."""

    def port(self):
        return int(self.stand_in.url.rsplit(":", 1)[1].rstrip("/"))

    def run_once(self, address_family):
        self.write(address_family=address_family)
        service = self.start("--once",
                             VELMORA_TEST_UPDATE_URL=f"https://localhost:{self.port()}/")
        status = service.wait(timeout=30)
        return service, status

    # setting, the IPv6 stand-in's reply (None: nothing listens on ::1), exit status, lines,
    # requests over IPv4 and over IPv6
    CASES = [
        ("ipv4", "good 2001:db8::7", 0, [summary(1, 1)], 1, 0),
        ("ipv6", "good 2001:db8::7", 0, [summary(1, 1)], 0, 1),
        ("both", "good 2001:db8::7", 0, [per_family(2, 2)], 1, 1),
        ("both", "nohost", 1, [per_family(1, 2), "a.velmora.test (IPv6): " + NOHOST], 1, 1),
        ("both", None, 1,
         [per_family(1, 2),
          Like(r"a\.velmora\.test \(IPv6\): no IPv6 route \(.*\blocalhost\b.*\b{port}\b.*\)")],
         1, 0),
        ("ipv6", None, 1,
         [summary(0, 1), Like(r"a\.velmora\.test: no IPv6 route \(.*\b{port}\b.*\)")], 0, 0),
        ("both", "badauth", 2,
         ["a.velmora.test (IPv6): badauth \u2014 the service refused the login; "
          "correct the settings in {path}"], 1, 1),
    ]

    def test_each_setting_sends_over_its_families(self):
        for setting, ipv6_reply, status, lines, ipv4_requests, ipv6_requests in self.CASES:
            with self.subTest(f"{setting}, IPv6 {ipv6_reply}"):
                self.stand_in.update_reply = GOOD
                # The update endpoint on ::1 at the IPv4 stand-in's port, so that "localhost"
                # (which libcurl looks up as both loopback addresses itself) reaches one service
                # over either family and the test sees which family each request came over.
                ipv6 = StandIn("::1", self.port()) if ipv6_reply else None
                if ipv6:
                    ipv6.update_reply = ipv6_reply
                sent = len(self.stand_in.updates())
                try:
                    service, exit_status = self.run_once(setting)
                finally:
                    if ipv6:
                        ipv6.close()
                self.assertEqual(exit_status, status, service.stderr())
                self.assert_lines(service, lines, self.port())
                self.assertEqual(len(self.stand_in.updates()) - sent, ipv4_requests)
                self.assertEqual(len(ipv6.updates()) if ipv6 else 0, ipv6_requests)

    @unittest.skipUnless(IN_OWN_NETWORK, "needs a network namespace of the test's own")
    def test_a_machine_without_ipv6_is_told_so(self):
        # ::1 gone from the only interface: no IPv6 address, no IPv6 route.
        subprocess.run(["ip", "-6", "address", "delete", "::1/128", "dev", "lo"], check=True)
        self.addCleanup(subprocess.run, ["ip", "-6", "address", "add", "::1/128", "dev", "lo"],
                        check=True)
        for setting, status, lines, requests in [
            ("both", 1, [per_family(1, 2), Like(r"a\.velmora\.test \(IPv6\): no IPv6 route \(.*\)")],
             1),
            ("ipv6", 1, [summary(0, 1), Like(r"a\.velmora\.test: no IPv6 route \(.*\)")], 0),
            ("auto", 0, [summary(1, 1)], 1),
        ]:
            with self.subTest(setting):
                sent = len(self.stand_in.updates())
                service, exit_status = self.run_once(setting)
                self.assertEqual(exit_status, status, service.stderr())
                self.assert_lines(service, lines)
                self.assertEqual(len(self.stand_in.updates()) - sent, requests)


if __name__ == "__main__":
    main()
