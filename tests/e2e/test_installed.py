"""The Debian package, unpacked into a throwaway root: the release program starts from its
installed place, shows its tray item, finds the settings window's program in the installed
layout, and writes a launch-at-login entry that runs the installed program.

The release program reaches only the real service: this file runs in a network namespace with
loopback alone, and no host name is configured, so nothing leaves the machine."""
import json
import os
import shutil
import stat
import subprocess

from gi.repository import Gio, GLib
import Xlib.display
import Xlib.X
from velmora_e2e import EndToEnd, main, pump, wait_until, window_viewable

PACKAGE = os.environ.get("VELMORA_PACKAGE", "")


def viewable_window_names():
    display = Xlib.display.Display()
    try:
        return [window.get_wm_name() for window in display.screen().root.query_tree().children
                if window.get_attributes().map_state == Xlib.X.IsViewable]
    finally:
        display.close()
HERE = os.path.dirname(os.path.abspath(__file__))
SET_AUTOSTART = [["Invoke", "(ss)", ["set_autostart", '{"enabled": true}']]]


class Installed(EndToEnd):
    with_stand_in = False

    def setUp(self):
        super().setUp()
        if not PACKAGE:
            self.fail("VELMORA_PACKAGE is not set: run the tests through CTest")

    def unpack(self, name):
        """The package's files under a fresh root; the installed program's path in it."""
        root = os.path.join(self.home.root, name)
        subprocess.run(["dpkg-deb", "-x", PACKAGE, root], check=True, timeout=60)
        return root, os.path.join(root, "usr", "bin", "velmora-client")

    def test_the_installed_program_shows_its_item_and_opens_its_window(self):
        root, binary = self.unpack("root")
        # Debugging switches that would open GTK's inspector on a page holding a password.
        program = self.start(binary, GTK_DEBUG="interactive")
        item = self.host.wait_for_item(program.pid)
        # With no host name configured, the program opens its window at start.
        wait_until(window_viewable, 20, "the settings window on screen")
        [settings] = wait_until(program.settings_processes, 5, "the settings process")
        self.assertEqual(os.readlink(f"/proc/{settings}/exe"),
                         os.path.join(root, "usr", "libexec", "velmora-client", "velmora-settings"))
        self.assertEqual(item.get("Title"), "Velmora Client")
        self.assertIsNone(program.process.poll(), program.stderr())
        pump(2)
        self.assertEqual(viewable_window_names(), ["Velmora Client"], "no inspector window")

    def test_launch_at_login_runs_the_installed_program(self):
        # The release window lets no test drive its page: a stand-in settings executable, put
        # where the installed program looks for one, asks for launch at login over the channel.
        root, binary = self.unpack("root-with-stand-in")
        settings = os.path.join(root, "usr", "libexec", "velmora-client", "velmora-settings")
        shutil.copyfile(os.path.join(HERE, "fake_settings.py"), settings)
        os.chmod(settings, stat.S_IRWXU)
        outcomes = os.path.join(self.home.root, "outcomes.jsonl")
        program = self.start(binary, VELMORA_FAKE_CALLS=json.dumps(SET_AUTOSTART),
                             VELMORA_FAKE_OUTCOMES=outcomes)
        self.host.wait_for_item(program.pid)

        def answered():
            if not os.path.exists(outcomes):
                return None
            with open(outcomes) as f:
                lines = [json.loads(line) for line in f]
            return lines or None

        [outcome] = wait_until(answered, 20, "the stand-in's call to be answered")
        self.assertEqual(outcome.get("reply"), ["null"], f"{outcome}; {program.stderr()}")
        entry = os.path.join(self.home.root, ".config", "autostart", "velmora-client.desktop")
        info = Gio.DesktopAppInfo.new_from_filename(entry)
        self.assertIsNotNone(info, "a desktop entry GLib can read")
        # Exec as a desktop launches it: the installed program's path, no argument.
        _, argv = GLib.shell_parse_argv(info.get_commandline())
        self.assertEqual(argv, [binary])


if __name__ == "__main__":
    main()
