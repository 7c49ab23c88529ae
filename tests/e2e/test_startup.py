"""Start-up, single instance and exit of the real program, seen from a tray host and the
X server."""
import os
import socket
import subprocess
import unittest

from velmora_e2e import (BINARY, PICTURE_SIZES, Home, EndToEnd, close_settings_window, main, pump, wait_until,
                         window_viewable)

TOOLTIP_UPDATING = "Velmora: aktualizowanie..."
USER_AGENT = "velmora-client-cpp/2.0.0 (linux)"


class StartUp(EndToEnd):
    def test_first_start_without_settings_shows_the_window(self):
        program, item = self.start_with_item()
        wait_until(window_viewable, 15, "the settings window on screen")
        self.assertEqual(item.get("Title"), "Velmora Client")
        self.assertEqual(item.get("Category"), "ApplicationStatus")
        self.assertEqual(item.get("Status"), "Active")
        self.assertFalse(item.get("ItemIsMenu"), "a left click is Activate, not the menu")
        self.assertEqual(item.tooltip(), "Velmora Client")
        self.assertEqual([(w, h) for w, h, _ in item.pixmaps()],
                         [(size, size) for size in PICTURE_SIZES], "every size, smallest first")
        self.assertEqual(item.picture(), "plain")
        pump(1)
        self.assertEqual(self.stand_in.updates(), [], "nothing to update without host names")
        self.assertIsNone(program.process.poll())

    def test_start_with_host_names_stays_hidden_and_updates_at_once(self):
        self.home.write_settings(["a.velmora.test", "b.velmora.test"], "anna", "p@ss word")
        self.stand_in.gate.clear()  # hold the reply to see the tray while the cycle runs
        self.stand_in.update_reply = "good 203.0.113.7\nnochg 203.0.113.7"
        program, item = self.start_with_item()
        [request] = self.stand_in.wait_for_updates(1)
        self.assertEqual(request.query, {"hostname": ["a.velmora.test,b.velmora.test"]})
        self.assertEqual(request.credentials(), "anna:p@ss word")
        self.assertEqual(request.user_agent, USER_AGENT)
        wait_until(lambda: item.picture() == "amber", 10, "the amber picture")
        self.assertEqual(item.tooltip(), TOOLTIP_UPDATING)

        self.stand_in.gate.set()
        wait_until(lambda: item.picture() == "green", 10, "the green picture")
        wait_until(lambda: item.tooltip() == "Velmora: 2/2 OK", 10, "the summary tooltip")
        pump(1)
        self.assertEqual(len(self.stand_in.updates()), 1, "one request per cycle")
        self.assertFalse(window_viewable(), "host names configured: the window stays hidden")

    def test_unreadable_settings_start_with_defaults(self):
        def write(content):
            def spoil(path):
                with open(path, "wb") as f:
                    f.write(content)
            return spoil

        cases = {
            "a folder in the file's place": os.mkdir,
            "not TOML": write(b"hosts = [unterminated\n"),
            "not text": write(bytes(range(256))),
        }
        for name, spoil in cases.items():
            with self.subTest(name):
                os.makedirs(self.home.config_dir, exist_ok=True)
                path = os.path.join(self.home.config_dir, "config.toml")
                spoil(path)
                program, item = self.start_with_item()
                wait_until(window_viewable, 15, "the settings window on screen")
                self.assertEqual(item.tooltip(), "Velmora Client")
                self.assertEqual([label for _, _, label in item.menu()],
                                 ["Settings", "Update now", "Quit"])
                self.assertEqual(self.stand_in.updates(), [])
                program.stop()
                wait_until(lambda: not window_viewable(), 10, "the window to go with its program")
                if os.path.isdir(path):
                    os.rmdir(path)
                else:
                    os.remove(path)

    def test_closing_the_window_only_hides_it(self):
        program, item = self.start_with_item()
        wait_until(window_viewable, 15, "the settings window on screen")
        close_settings_window()
        wait_until(lambda: not window_viewable(), 10, "the window to hide")
        pump(1)
        self.assertIsNone(program.process.poll(), "the program goes on")
        self.assertEqual(item.tooltip(), "Velmora Client", "the tray item goes on")
        item.click("settings")
        wait_until(window_viewable, 10, "the same window again")

    def test_second_start_shows_the_running_window_and_ends_with_0(self):
        self.home.write_settings(["a.velmora.test"])
        first, item = self.start_with_item()
        self.stand_in.wait_for_updates(1)
        pump(1)
        self.assertFalse(window_viewable())
        second = self.start()
        self.assertEqual(second.wait(20), 0)
        wait_until(window_viewable, 10, "the running program's window")
        self.assertIsNone(first.process.poll(), "the first program keeps running")
        self.assertIsNone(self.host.item_of(second.pid), "the second start makes no tray item")

    def test_quit_from_the_menu_ends_with_0(self):
        self.home.write_settings(["a.velmora.test"])
        program, item = self.start_with_item()
        self.stand_in.wait_for_updates(1)
        item.click("quit")
        self.assertEqual(program.wait(10), 0)
        names = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ListNames", None, None, 0, 5000,
                                   None).unpack()[0]
        self.assertNotIn(item.service, names, "the tray item goes with the program")

    def test_click_on_the_icon_and_the_settings_item_show_the_window(self):
        self.home.write_settings(["a.velmora.test"])
        for show in ("activate", "settings item"):
            with self.subTest(show):
                program, item = self.start_with_item()
                self.stand_in.wait_for_updates(1)
                pump(1)
                self.assertFalse(window_viewable())
                if show == "activate":
                    item.activate()
                else:
                    item.click("settings")
                wait_until(window_viewable, 10, "the settings window on screen")
                program.stop()
                wait_until(lambda: not window_viewable(), 10, "the window to go")

    def test_no_session_bus_is_fatal(self):
        home = self.home.environment(self.stand_in)
        home["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.home.root, "no-bus")
        program = self.start(**home)
        self.assertEqual(program.wait(15), 101)
        self.assertIn("no D-Bus session bus", program.stderr())

    @unittest.skipIf(os.environ.get("VELMORA_E2E_WEBDRIVER") == "true",
                     "this test build lets WebDriver in through the inspector")
    def test_the_inspector_variable_opens_no_port(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        program, item = self.start_with_item(WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{port}")
        wait_until(window_viewable, 15, "the settings window on screen")
        pump(1)
        with socket.socket() as client:
            client.settimeout(2)
            self.assertNotEqual(client.connect_ex(("127.0.0.1", port)), 0,
                                "nothing listens on the inspector port")
        self.assertIsNone(program.process.poll())


class WithoutTrayHost(EndToEnd):
    with_tray_host = False

    def test_the_window_is_shown_when_no_tray_host_takes_the_icon(self):
        self.home.write_settings(["a.velmora.test"])
        program = self.start()
        self.stand_in.wait_for_updates(1)
        self.assertFalse(window_viewable(), "the window waits a few seconds for a tray host")
        wait_until(window_viewable, 15, "the settings window on screen")
        self.assertIsNone(program.process.poll())


class CommandLine(unittest.TestCase):
    """--help and --version answer as GLib programs do, and a mistake is refused, without
    starting: no session bus (none can be reached here), no settings read or written."""

    CASES = [
        # arguments, status, what standard output holds, what standard error holds
        (["--version"], 0, "velmora-client 2.0.0\n", ""),
        (["--help"], 0, "--version", ""),
        (["-h"], 0, "Show the version and exit", ""),
        (["--bogus"], 2, "", "Unknown option --bogus"),
        (["extra"], 2, "", "unexpected argument 'extra'"),
    ]

    def test_options_answer_without_starting(self):
        home = Home()
        self.addCleanup(home.close)
        env = home.environment(DBUS_SESSION_BUS_ADDRESS="unix:path=" + home.root + "/no-bus")
        for arguments, status, output, errors in self.CASES:
            with self.subTest(arguments):
                done = subprocess.run([BINARY, *arguments], env=env, capture_output=True,
                                      text=True, timeout=20, stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, status, done.stderr)
                if output.endswith("\n"):
                    self.assertEqual(done.stdout, output)
                else:
                    self.assertIn(output, done.stdout)
                self.assertIn(errors, done.stderr)
                if status == 2:
                    self.assertIn("--help", done.stderr)
                self.assertNotIn("session bus", done.stderr, "it did not try to start")
        self.assertEqual(os.listdir(home.root), [], "nothing was written")


if __name__ == "__main__":
    main()
