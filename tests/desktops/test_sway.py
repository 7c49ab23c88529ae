"""The program in sway 1.7 (headless), hosted by waybar's tray module or by swaybar:

    test_sway.py waybar | swaybar

sway refuses root, so sway, the bar and the program run as an unprivileged user with a runtime
folder and a D-Bus session of their own; the test (root) watches the bus, reads sway's tree,
takes screenshots with grim and clicks through desktop_pointer, a virtual-pointer client.

Checked: the picture in the bar; a left click shows and focuses the settings window; a window
covered by another one comes forward on a second start that carries a token the compositor
issued; the bar's menu gesture (waybar: its menu, whose Quit ends the program; swaybar, which
draws no menus: ContextMenu, which shows the window).
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

import desktop_common as dc

HOST = sys.argv.pop(1) if len(sys.argv) > 1 else ""
POINTER = os.environ.get("VELMORA_DESKTOP_POINTER", "")
BAR_HEIGHT = 30
USER = dc.UNPRIVILEGED

SWAY_CONFIG = """output * bg #203040 solid_color
# a window covered by a newer one: tabs, the newest in front
workspace_layout tabbed
{bar}
"""
SWAYBAR = f"""bar {{
  position top
  height {BAR_HEIGHT}
  tray_output *
  colors {{
    background #303030
  }}
}}"""
WAYBAR_CONFIG = f"""{{
  "layer": "top",
  "position": "top",
  "height": {BAR_HEIGHT},
  "modules-right": ["tray"],
  "tray": {{"icon-size": 22, "spacing": 4}}
}}"""
WAYBAR_STYLE = """* { font-family: sans-serif; font-size: 13px; }
window#waybar { background: #303030; color: #ffffff; }
"""
# A window that covers the settings window: the newest tab takes the focus.
COVER = """import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
GLib.set_prgname("velmora-cover")
window = Gtk.Window(title="Cover")
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
"""


class Sway(unittest.TestCase):
    def setUp(self):
        self.processes = dc.Processes()
        self.addCleanup(self.processes.close)
        self.runtime = dc.user_folder(USER, "velmora-sway-")
        self.addCleanup(shutil.rmtree, self.runtime, True)
        self.home = dc.program_home(USER)
        self.addCleanup(self.home.close)
        self.stand_in = dc.velmora_e2e.StandIn()
        self.addCleanup(self.stand_in.close)

        base = {"PATH": "/usr/bin:/bin", "HOME": self.home.root, "XDG_RUNTIME_DIR": self.runtime,
                "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1"}
        bus = dc.BusDaemon(self.processes, self.runtime, USER, env=base)
        base["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        self.calls = dc.CallLog(bus)
        self.addCleanup(self.calls.close)

        config = os.path.join(self.runtime, "sway.conf")
        with open(config, "w") as f:
            f.write(SWAY_CONFIG.format(bar=SWAYBAR if HOST == "swaybar" else ""))
        self.sway = self.processes.start(
            "sway", ["sway", "-c", config],
            dict(base, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                 WLR_RENDERER="pixman"), USER)
        display = dc.wait_until(lambda: self._socket("wayland-", ".lock"), 20,
                                "sway's Wayland socket")
        swaysock = dc.wait_until(lambda: self._socket("sway-ipc.", None), 20, "sway's IPC socket")
        self.env = dict(base, WAYLAND_DISPLAY=display, SWAYSOCK=swaysock, GDK_BACKEND="wayland")

        pointer = self.processes.start("desktop_pointer", [POINTER], self.env, USER,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.desktop = dc.SwayDesktop(swaysock, display, pointer)
        self.assertEqual(self.desktop._answer(), "ready", self.processes.output_of("sway"))

        if HOST == "waybar":
            for name, text in (("waybar.json", WAYBAR_CONFIG), ("waybar.css", WAYBAR_STYLE)):
                with open(os.path.join(self.runtime, name), "w") as f:
                    f.write(text)
            self.bar = self.processes.start(
                "waybar", ["waybar", "-c", os.path.join(self.runtime, "waybar.json"),
                           "-s", os.path.join(self.runtime, "waybar.css")], self.env, USER)
        dc.wait_until(self._watcher_owned, 20, f"{HOST}'s StatusNotifierWatcher")

    def _socket(self, prefix, unwanted_suffix):
        for name in os.listdir(self.runtime):
            if name.startswith(prefix) and not (unwanted_suffix and name.endswith(unwanted_suffix)):
                return os.path.join(self.runtime, name)
        return None

    def _watcher_owned(self):
        return dc.name_owner(self.calls.bus, "org.kde.StatusNotifierWatcher") is not None

    def host_pids(self):
        """The bar's processes: waybar, or the swaybar that sway started (and left to run on
        its own, so it is found by its name and runtime folder)."""
        if HOST == "waybar":
            return set(dc.velmora_e2e.process_tree(self.bar.pid))
        return dc.processes_named("swaybar", XDG_RUNTIME_DIR=self.runtime)

    def start_program(self, **extra):
        env = self.home.environment(self.stand_in, **self.env, **extra)
        env.pop("DISPLAY", None)
        program = dc.Program(env, USER)
        self.addCleanup(program.stop)
        return program

    def test_icon_clicks_activation_and_menu(self):
        program = self.start_program()
        try:
            self._scenario(program)
        finally:
            dc.log(f"Calls on the item and its menu ({HOST}):\n" +
                   self.calls.describe(names={program.pid: "velmora-client"}))
            dc.log("program: " + program.stderr()[-2000:])

    def _scenario(self, program):
        bar = (0, 0, self.desktop.width, BAR_HEIGHT + 4)
        box = dc.wait_for_picture(self.desktop, bar, "green")
        dc.log(f"tray picture at {box}")
        dc.keep_screenshot(self.desktop, f"{HOST}-icon")
        icon = dc.centre(box)

        # A left click shows the settings window, which takes the focus.
        dc.show_by_left_click(self.desktop, self.calls, self.host_pids(), icon, program)

        self._covered_window_comes_forward(program, icon)
        dc.check_secondary_activate_does_nothing(self, self.desktop, self.calls,
                                                 self.host_pids(), icon)

        if HOST == "waybar":
            self._menu_and_quit(program, icon)
        else:
            self._context_menu_shows_window(program, icon)

    def cover(self):
        """Covers the settings window with a newer window, which takes the focus."""
        covers = [w for w in self.desktop.windows() if w.app_id == "velmora-cover"]
        if not covers:
            self.processes.start("cover", ["python3", "-c", COVER], self.env, USER)
        else:
            self.desktop.command("[app_id=velmora-cover] focus")
        dc.wait_until(lambda: [w for w in self.desktop.windows()
                               if w.app_id == "velmora-cover" and w.focused], 20,
                      "the covering window to take the focus")
        dc.wait_until(lambda: not any(w.visible for w in self.desktop.windows_titled()), 5,
                      "the settings window to be covered")

    def settings_window(self):
        return next(iter(self.desktop.windows_titled()), None)

    def _covered_window_comes_forward(self, program, icon):
        # A second start that carries a token the compositor issued (as a launcher's does):
        # the running program presents its window with it. sway's own default policy for an
        # activation is to mark the window urgent; with "smart" it focuses a window on a
        # visible workspace.
        for policy, expect in (("urgent", "urgent"), ("smart", "focused")):
            self.desktop.command(f"focus_on_window_activation {policy}")
            self.cover()
            token = self.desktop.activation_token()
            second = self.start_program(XDG_ACTIVATION_TOKEN=token)
            self.assertEqual(second.wait(20), 0, second.stderr())
            if expect == "urgent":
                window = dc.wait_until(lambda: (w := self.settings_window()) and w.urgent and w,
                                       10, f"sway to mark the window urgent (policy {policy})")
            else:
                window = self.desktop.wait_for_window(focused=True, timeout=10)
            dc.log(f"second start, policy {policy}: {window}")

        # A left click while the window is covered. Neither bar hands the item a token, so
        # the program has none to present its window with: record what sway does.
        self.cover()
        since = len(self.calls.snapshot())
        self.desktop.click(*icon, dc.LEFT)
        dc.wait_for_calls(self.calls, self.host_pids(), "Activate", since)
        time.sleep(2)
        tokens = self.calls.calls_from(self.host_pids(), "ProvideXdgActivationToken", since)
        dc.log(f"left click on a covered window ({HOST}, policy smart): tokens offered "
               f"{len(tokens)}; settings window now {self.settings_window()}")
        window = self.settings_window()
        self.assertIsNotNone(window, "the window stays open")
        if tokens:
            self.assertTrue(window.focused, "a token from the host brings the window forward")
        self.desktop.command(f"[app_id={dc.APP_ID}] focus")
        self.desktop.wait_for_window(focused=True, timeout=10)

    def _menu_and_quit(self, program, icon):
        # waybar opens the item's menu on a right click; Quit in it ends the program.
        window = dc.show_by_left_click(self.desktop, self.calls, self.host_pids(), icon, program)
        near = (max(0, icon[0] - 400), BAR_HEIGHT, 800, 300)
        before = dc.settled_screenshot(self.desktop, near)
        since = len(self.calls.snapshot())
        self.desktop.click(*icon, dc.RIGHT)
        dc.wait_for_calls(self.calls, self.host_pids(), dc.MENU_OPENS, since)
        self.assertEqual(dc.host_menu_labels(self.calls, self.host_pids()), dc.GERMAN_LABELS)
        dc.wait_until(lambda: before.difference(self.desktop.screenshot(), near), 10,
                      "the menu on screen")
        menu = before.difference(dc.settled_screenshot(self.desktop, near), near)
        dc.log(f"menu at {menu}")
        dc.keep_screenshot(self.desktop, f"{HOST}-menu")
        self.assertEqual(self.calls.calls_from(self.host_pids(), "ContextMenu", since), [])
        x, y, w, h = menu
        self.desktop.click(x + w // 2, y + h - h // 6, dc.LEFT)
        events = dc.wait_for_calls(self.calls, self.host_pids(), dc.MENU_EVENTS, since)
        self.assertEqual(dc.chosen_labels(self.calls, self.host_pids(), events), ["Beenden"])
        dc.check_quit_ended_everything(self, self.desktop, program, window)

    def _context_menu_shows_window(self, program, icon):
        # swaybar draws no menus: a right click sends ContextMenu, which shows the window.
        # The window is hidden (closed) since the middle click.
        since = len(self.calls.snapshot())
        self.desktop.click(*icon, dc.RIGHT)
        dc.wait_for_calls(self.calls, self.host_pids(), "ContextMenu", since)
        window = self.desktop.wait_for_window(focused=True)
        self.assertIn(window.pid, program.window_processes())
        self.assertEqual(self.calls.calls_from(self.host_pids(), dc.MENU_OPENS, since), [],
                         "swaybar draws no menu")

        # No menu to choose Quit in: the test chooses it as a host would.
        item = dc.velmora_e2e.TrayItem(self.calls.bus, f"org.kde.StatusNotifierItem-{program.pid}-1",
                                       "/StatusNotifierItem")
        item.click("quit")
        dc.check_quit_ended_everything(self, self.desktop, program, window)


if __name__ == "__main__":
    if HOST not in ("waybar", "swaybar"):
        sys.exit("usage: test_sway.py waybar|swaybar")
    dc.require_programs("sway", "swaymsg", "grim", "dbus-daemon", "setpriv", HOST)
    if not POINTER:
        print("the tests' pointer was not built (libwayland-dev, wayland-protocols): skipped")
        sys.exit(dc.SKIPPED_STATUS)
    dc.velmora_e2e.main()
