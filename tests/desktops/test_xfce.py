"""The program in xfce4-panel's status tray (its StatusNotifier part), with xfwm4, under an X
server and a D-Bus session of the test's own: the picture on the panel, a left click, the
panel's menu on a right click and Quit chosen in it.

The panel is configured through its xfconf channel file in the test's XDG_CONFIG_HOME: one top
panel holding the systray plugin alone.
"""
import os
import unittest

import desktop_common as dc

PANEL_HEIGHT = 32
SCREEN = (1280, 800)

PANEL_CHANNEL = f"""<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{PANEL_HEIGHT}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
"""


class Xfce(unittest.TestCase):
    def setUp(self):
        self.processes = dc.Processes()
        self.addCleanup(self.processes.close)
        self.home = dc.program_home()
        self.addCleanup(self.home.close)
        channel_dir = os.path.join(self.home.root, ".config", "xfce4", "xfconf",
                                   "xfce-perchannel-xml")
        os.makedirs(channel_dir)
        with open(os.path.join(channel_dir, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_CHANNEL)

        read_end, write_end = os.pipe()
        self.processes.start("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                      f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp",
                                      "-noreset"], dict(os.environ), pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as displayfd:
            display = ":" + displayfd.readline().strip()
        self.assertNotEqual(display, ":", "Xvfb gave no display number")

        bus = dc.BusDaemon(self.processes, self.processes.folder,
                           env=self.home.environment(None, DISPLAY=display))
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        os.environ["DISPLAY"] = display
        self.calls = dc.CallLog(bus)
        self.addCleanup(self.calls.close)

        self.desktop = dc.X11Desktop(display)
        self.addCleanup(self.desktop.close)
        self.stand_in = dc.velmora_e2e.StandIn()
        self.addCleanup(self.stand_in.close)
        self.env = self.home.environment(self.stand_in, DISPLAY=display,
                                         DBUS_SESSION_BUS_ADDRESS=bus.address)

        self.wm = self.processes.start("xfwm4", ["xfwm4", "--compositor=off"], self.env)
        dc.wait_until(lambda: self.desktop._property(self.desktop.root,
                                                     "_NET_SUPPORTING_WM_CHECK"),
                      20, "xfwm4 to manage the screen")
        self.panel = self.processes.start("xfce4-panel", ["xfce4-panel"], self.env)
        dc.wait_until(self._watcher_owned, 30, "the panel's StatusNotifierWatcher")

    def _watcher_owned(self):
        return dc.name_owner(self.calls.bus, "org.kde.StatusNotifierWatcher") is not None

    def panel_pids(self):
        """The panel and its plugin wrappers: the systray plugin runs in one."""
        return set(dc.velmora_e2e.process_tree(self.panel.pid))

    def test_icon_click_menu_and_quit(self):
        program = dc.Program(self.env)
        self.addCleanup(program.stop)
        try:
            self._scenario(program)
        finally:
            dc.log("Calls on the item and its menu:\n" +
                   self.calls.describe(names={program.pid: "velmora-client"}))
            dc.log(self.processes.output_of("xfce4-panel")[-3000:])

    def _scenario(self, program):
        panel_area = (0, 0, SCREEN[0], PANEL_HEIGHT + 8)
        # The stand-in answers "good": the host must follow the picture to green.
        box = dc.wait_for_picture(self.desktop, panel_area, "green")
        dc.log(f"tray picture at {box}")
        dc.keep_screenshot(self.desktop, "xfce-icon")

        # A left click shows the settings window, which takes the focus.
        dc.show_by_left_click(self.desktop, self.calls, self.panel_pids(), dc.centre(box), program)

        dc.check_secondary_activate_does_nothing(self, self.desktop, self.calls,
                                                 self.panel_pids(), dc.centre(box))
        window = dc.show_by_left_click(self.desktop, self.calls, self.panel_pids(),
                                       dc.centre(box), program)

        # A right click opens the panel's menu with the program's German labels. The panel
        # asks for the layout ahead (and on LayoutUpdated) and for AboutToShow when it opens.
        popups_before = set(self.desktop.popups())
        before = self.desktop.screenshot()
        since = len(self.calls.snapshot())
        self.desktop.click(*dc.centre(box), dc.RIGHT)
        menu = dc.wait_until(lambda: next(iter(set(self.desktop.popups()) - popups_before),
                                          None), 10, "the panel's menu window")
        dc.log(f"menu at {menu}")
        dc.keep_screenshot(self.desktop, "xfce-menu")
        dc.wait_for_calls(self.calls, self.panel_pids(), dc.MENU_OPENS, since)
        self.assertEqual(dc.host_menu_labels(self.calls, self.panel_pids()), dc.GERMAN_LABELS)
        self.assertIsNotNone(before.difference(self.desktop.screenshot(), menu),
                             "the menu is drawn on screen")
        self.assertEqual(self.calls.calls_from(self.panel_pids(), "ContextMenu", since), [],
                         "the panel draws the menu itself")

        # Quit, the last of the three entries, ends the program with its window.
        x, y, w, h = menu
        self.desktop.click(x + w // 2, y + h - h // 6, dc.LEFT)
        events = dc.wait_for_calls(self.calls, self.panel_pids(), dc.MENU_EVENTS, since)
        self.assertEqual(dc.chosen_labels(self.calls, self.panel_pids(), events), ["Beenden"])
        dc.check_quit_ended_everything(self, self.desktop, program, window)


if __name__ == "__main__":
    dc.require_programs("Xvfb", "xfce4-panel", "xfwm4", "dbus-daemon")
    if not os.path.exists("/usr/share/dbus-1/services/org.xfce.Xfconf.service"):
        dc.require_programs("xfconfd")
    dc.velmora_e2e.main()
