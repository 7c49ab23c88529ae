"""The program's processes: a tray process without the web engine, and the settings window in a
child process of its own that comes and goes, reached only over a private channel."""
import json
import os
import shutil
import signal
import stat

import psutil

from gi.repository import Gio, GLib
from velmora_e2e import (BINARY, EndToEnd, Program, alive, close_settings_window, main, maps_library,
                         process_tree, pump, viewable_window_pids, wait_until, window_viewable)

WEB_ENGINE = ("libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3")
HERE = os.path.dirname(os.path.abspath(__file__))


class Processes(EndToEnd):
    def open_window(self, item, program):
        item.click("settings")
        wait_until(window_viewable, 15, "the settings window on screen")
        [settings] = wait_until(program.settings_processes, 5, "the settings process")
        return settings

    def test_nothing_maps_the_web_engine_before_the_window_is_asked_for(self):
        self.home.write_settings(["a.velmora.test"])
        program, item = self.start_with_item()
        self.stand_in.wait_for_updates(1)
        wait_until(lambda: item.picture() == "green", 10, "the first cycle to end")
        pump(1)
        self.assertEqual(process_tree(program.pid), [program.pid], "no other process yet")
        for library in WEB_ENGINE:
            self.assertFalse(maps_library(program.pid, library), library)

        settings = self.open_window(item, program)
        self.assertEqual(viewable_window_pids(), [settings], "the child owns the window")
        self.assertTrue(maps_library(settings, "libwebkit2gtk"))
        for library in WEB_ENGINE:
            self.assertFalse(maps_library(program.pid, library), library)

    def test_a_killed_settings_process_leaves_the_tray_working(self):
        self.home.write_settings(["a.velmora.test"])
        program, item = self.start_with_item()
        self.stand_in.wait_for_updates(1)
        first = self.open_window(item, program)

        os.kill(first, signal.SIGKILL)
        wait_until(lambda: not window_viewable(), 10, "the window to go with its process")
        wait_until(lambda: not program.settings_processes(), 10, "the process to be reaped")
        self.assertIsNone(program.process.poll(), "the program goes on")
        self.stand_in.update_reply = "good 203.0.113.9"
        item.click("update")
        self.stand_in.wait_for_updates(2)
        wait_until(lambda: item.tooltip() == "Velmora: good 203.0.113.9", 10,
                   "the tooltip after a cycle")

        second = self.open_window(item, program)
        self.assertNotEqual(second, first, "a new settings process")

    def test_the_settings_process_ends_with_the_program(self):
        for ending in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=ending.name):
                program, item = self.start_with_item()
                wait_until(window_viewable, 15, "the settings window on screen")
                [settings] = wait_until(program.settings_processes, 5, "the settings process")
                os.kill(program.pid, ending)
                program.wait(10)
                wait_until(lambda: not alive(settings), 5, "the settings process to end")
                wait_until(lambda: not window_viewable(), 5, "the window to go")

    def test_a_hidden_settings_process_ends_after_a_while_and_comes_back(self):
        self.home.write_settings(["a.velmora.test"])
        program, item = self.start_with_item(VELMORA_TEST_SETTINGS_IDLE_MS="1500")
        self.stand_in.wait_for_updates(1)
        first = self.open_window(item, program)
        pump(2.5)
        self.assertTrue(alive(first), "no idle end while the window is shown")
        close_settings_window()
        wait_until(lambda: not window_viewable(), 10, "the window to hide")
        wait_until(lambda: not alive(first), 10, "the hidden settings process to end")
        self.assertIsNone(program.process.poll())
        self.assertEqual(program.stderr(), "", "an idle end is no failure")
        second = self.open_window(item, program)
        self.assertNotEqual(second, first)

    def test_a_web_process_that_keeps_crashing_is_reloaded_three_times_then_given_up(self):
        self.home.write_settings(["a.velmora.test"])
        program, item = self.start_with_item()
        self.stand_in.wait_for_updates(1)
        settings = self.open_window(item, program)

        def web_process():
            try:
                found = [p.pid for p in psutil.Process(settings).children(recursive=True)
                         if p.name().startswith("WebKitWebProc") and p.status() != "zombie"]
            except psutil.NoSuchProcess:
                self.fail(f"the settings process ended early: {program.stderr()}")
            return found[0] if found else None

        for crash in range(4):
            crashed = wait_until(web_process, 10, "the page's web process")
            os.kill(crashed, signal.SIGKILL)
            if crash < 3:
                wait_until(lambda: web_process() not in (None, crashed), 10,
                           f"the page reloaded after crash {crash + 1}")
                # The web engine itself aborts when a web process dies before its handshake.
                pump(2)
        wait_until(lambda: not alive(settings), 10, "the settings process to give up")
        self.assertIn("web process keeps ending", program.stderr())
        self.assertIsNone(program.process.poll(), "the tray goes on")
        second = self.open_window(item, program)
        self.assertNotEqual(second, settings)

    def test_the_session_bus_cannot_run_a_command(self):
        program, item = self.start_with_item()
        wait_until(window_viewable, 15, "the settings window, whose channel is open")
        owner = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner",
                                   GLib.Variant("(s)", ("test.velmora.Client",)), None, 0, 5000,
                                   None).unpack()[0]
        save = json.dumps({"config": {"hosts": ["x.velmora.test"], "username": "u",
                                      "password": "p", "interval": 5}})
        for name in (owner, item.service):
            with self.subTest(name=name):
                with self.assertRaises(GLib.Error) as refused:
                    self.bus.call_sync(name, "/org/velmora/Client/Tray",
                                       "org.velmora.Client.Tray", "Invoke",
                                       GLib.Variant("(ss)", ("save_config", save)), None, 0,
                                       5000, None)
                self.assertIn(Gio.DBusError.get_remote_error(refused.exception),
                              ("org.freedesktop.DBus.Error.UnknownMethod",
                               "org.freedesktop.DBus.Error.UnknownObject"))
        pump(1)
        self.assertFalse(os.path.exists(os.path.join(self.home.config_dir, "config.toml")))
        self.assertEqual(self.stand_in.updates(), [])


class Installed(EndToEnd):
    """The program copied into an installed layout of its own (bin/, libexec/velmora-client/),
    with a stand-in for (or no) settings executable where it looks for one."""

    def install(self, settings_executable=None):
        prefix = os.path.join(self.home.root, "prefix")
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(os.path.join(prefix, "bin"))
        binary = os.path.join(prefix, "bin", os.path.basename(BINARY))
        shutil.copy2(BINARY, binary)
        if settings_executable:
            private = os.path.join(prefix, "libexec", "velmora-client")
            os.makedirs(private)
            target = os.path.join(private, "velmora-settings")
            with open(target, "w") as f:
                f.write(settings_executable)
            os.chmod(target, stat.S_IRWXU)
        return binary

    def assert_tray_still_works(self, program, item):
        self.assertIsNone(program.process.poll())
        self.stand_in.update_reply = "good 203.0.113.9"
        item.click("update")
        self.stand_in.wait_for_updates(1)
        wait_until(lambda: item.tooltip() == "Velmora: good 203.0.113.9", 10,
                   "the tooltip after a cycle")


class ChannelStandIns(Installed):
    def test_malformed_calls_on_the_channel_are_refused_and_change_nothing(self):
        self.home.write_settings(["a.velmora.test"], interval=60)
        outcomes = os.path.join(self.home.root, "outcomes.jsonl")
        with open(os.path.join(HERE, "fake_settings.py")) as f:
            binary = self.install(f.read())
        program = self.start(binary, VELMORA_FAKE_OUTCOMES=outcomes)
        item = self.host.wait_for_item(program.pid)
        self.stand_in.wait_for_updates(1)
        with open(os.path.join(self.home.config_dir, "config.toml")) as f:
            before = f.read()
        item.click("settings")

        def read():
            if not os.path.exists(outcomes):
                return None
            with open(outcomes) as f:
                lines = [json.loads(line) for line in f]
            return lines if len(lines) == 8 else None

        try:
            got = wait_until(read, 15, "the stand-in's outcomes")
        except AssertionError as error:
            raise AssertionError(f"{error}; the program said: {program.stderr()}")
        self.assertEqual(got[0].get("reply"), ['"2.0.0"'], got)
        refusal = "org.velmora.Client.Error.Refused"
        self.assertEqual(got[1]["error"], refusal, got[1])
        self.assertIn("invalid args for command `save_config`", got[1]["message"])
        self.assertEqual(got[2]["error"], refusal)
        self.assertIn("invalid args `config` for command `save_config`", got[2]["message"])
        # No such command is no refusal: the channel answers it as D-Bus's unknown method.
        self.assertEqual(got[3]["error"], "org.freedesktop.DBus.Error.UnknownMethod")
        self.assertIn("command no_such_command not found", got[3]["message"])
        for malformed in got[4:7]:
            self.assertEqual(malformed["error"], "org.freedesktop.DBus.Error.InvalidArgs",
                             malformed["call"])
        self.assertEqual(got[7]["error"], "org.freedesktop.DBus.Error.UnknownMethod")
        with open(os.path.join(self.home.config_dir, "config.toml")) as f:
            self.assertEqual(f.read(), before, "the settings file is unchanged")
        self.assertEqual(len(self.stand_in.updates()), 1, "no cycle was started")

    def test_a_missing_settings_executable_leaves_the_tray_running(self):
        self.home.write_settings(["a.velmora.test"], interval=60)
        binary = self.install()
        program = self.start(binary)
        item = self.host.wait_for_item(program.pid)
        self.stand_in.wait_for_updates(1)
        item.click("settings")
        expected = os.path.join(self.home.root, "prefix", "libexec", "velmora-client",
                                "velmora-settings")
        wait_until(lambda: "cannot start" in program.stderr(), 10, "the reason on stderr")
        self.assertIn(expected, program.stderr())
        self.stand_in.requests.clear()
        self.assert_tray_still_works(program, item)

    def test_a_settings_process_that_never_connects_is_given_up(self):
        self.home.write_settings(["a.velmora.test"], interval=60)
        marker = os.path.join(self.home.root, "silent.pid")
        binary = self.install(f"#!/bin/sh\necho $$ > {marker}\nexec sleep 60\n")
        program = self.start(binary)
        item = self.host.wait_for_item(program.pid)
        self.stand_in.wait_for_updates(1)
        item.click("settings")
        wait_until(lambda: "did not connect" in program.stderr(), 20, "the reason on stderr")
        with open(marker) as f:
            silent = int(f.read())
        wait_until(lambda: not alive(silent), 5, "the silent process to be ended")
        self.stand_in.requests.clear()
        self.assert_tray_still_works(program, item)


GAVE_UP = "gave up after 4 failed starts"


class Supervision(Installed):
    """A settings process that cannot start, hangs or crashes is replaced a bounded number of
    times, and the tray goes on."""

    def start_with(self, mode):
        self.home.write_settings(["a.velmora.test"], interval=60)
        self.starts_file = os.path.join(self.home.root, "starts")
        binary = self.install(
            f"#!/bin/sh\nexec /usr/bin/python3 {HERE}/settings_standin.py {mode}\n")
        program = self.start(binary, VELMORA_STANDIN_STARTS=self.starts_file)
        item = self.host.wait_for_item(program.pid)
        self.stand_in.wait_for_updates(1)
        return program, item

    def starts(self):
        if not os.path.exists(self.starts_file):
            return []
        with open(self.starts_file) as f:
            return [int(line) for line in f]

    def test_failed_starts_are_retried_a_few_times_then_wait_for_the_user(self):
        cases = [
            # stand-in, seconds to wait for the tray to give up
            ("exit-at-once", 20),
            ("hang", 50),  # each start gets a few seconds to answer, then is killed
        ]
        for mode, limit in cases:
            with self.subTest(mode):
                program, item = self.start_with(mode)
                item.click("settings")
                wait_until(lambda: GAVE_UP in program.stderr(), limit, "the tray to give up")
                pump(3)
                self.assertEqual(len(self.starts()), 4, "four starts for one request")
                self.assertEqual(program.stderr().count(GAVE_UP), 1, "said once")
                for pid in self.starts():
                    wait_until(lambda: not alive(pid), 5, f"start {pid} to be ended")
                self.stand_in.requests.clear()
                self.assert_tray_still_works(program, item)
                item.call("Activate", 0, 0)  # the user asks again: a new series
                wait_until(lambda: len(self.starts()) == 5, 5, "a new start at once")
                program.stop()
                os.remove(self.starts_file)

    def test_a_window_that_crashed_after_showing_is_replaced_on_the_next_request(self):
        program, item = self.start_with("crash-shown")
        item.click("settings")
        [first] = wait_until(self.starts, 10, "the start")
        wait_until(lambda: not alive(first), 10, "the crash")
        pump(3)
        self.assertEqual(len(self.starts()), 1, "nobody asked again: no new process")
        item.click("settings")
        wait_until(lambda: len(self.starts()) == 2, 5, "a new process at once")
        self.assert_tray_still_works(program, item)

    def test_no_display_is_a_failed_start_that_names_what_was_tried(self):
        cases = [
            # environment of the program, words in the settings process's message
            ({"DISPLAY": "", "WAYLAND_DISPLAY": "velmora-nowhere-0"},
             'WAYLAND_DISPLAY is "velmora-nowhere-0", DISPLAY is ""'),
            ({"DISPLAY": None, "WAYLAND_DISPLAY": None},
             "WAYLAND_DISPLAY is not set, DISPLAY is not set"),
        ]
        for environment, words in cases:
            with self.subTest(words):
                self.home.write_settings(["a.velmora.test"], interval=60)
                env = self.home.environment(self.stand_in)
                for name, value in environment.items():
                    if value is None:
                        env.pop(name, None)
                    else:
                        env[name] = value
                program = Program(env)
                self.addCleanup(program.stop)
                item = self.host.wait_for_item(program.pid)
                self.stand_in.wait_for_updates(1)
                item.click("settings")
                wait_until(lambda: GAVE_UP in program.stderr(), 30, "the tray to give up")
                pump(2)
                said = program.stderr()
                self.assertEqual(said.count("unable to open a display"), 4, said)
                self.assertIn(words, said)
                self.stand_in.requests.clear()
                self.assert_tray_still_works(program, item)
                program.stop()


if __name__ == "__main__":
    main()
