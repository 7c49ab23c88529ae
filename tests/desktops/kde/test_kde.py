"""The program in KDE Plasma 5.27's system tray, on X11 or on Wayland (the first argument):
the picture in the panel's tray, a left click, the right click's menu and Quit chosen in it, and
a covered settings window brought forward by a click and by the menu's Settings.

Plasma is started once (kde_session.py) with its default panel and tray configuration: the
tray shows the program's item in the panel itself, not in its expander. The program stores a
host name and German, so only the test's clicks open its window. Every method call that
plasmashell makes on the item is logged by dbus-monitor and printed at the end.
"""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import desktop_common as dc  # noqa: E402
import kde_session as ks  # noqa: E402

velmora_e2e = dc.velmora_e2e
PANEL_AREA = (0, ks.SCREEN[1] - 60, ks.SCREEN[0], 60)  # Plasma's default panel: at the bottom


def text_rows(picture, box):
    """The (top, bottom) of each line of text in a menu's box, top to bottom: rows holding
    pixels far from the box's background colour, a line at least 5 rows high."""
    x0, y0, w, h = box
    inset = 3
    counts = {}
    for y in range(y0 + inset, y0 + h - inset):
        for x in range(x0 + inset, x0 + w - inset):
            pixel = picture.pixel(x, y)
            counts[pixel] = counts.get(pixel, 0) + 1
    background = max(counts, key=counts.get)
    rows, start, last = [], None, None
    for y in range(y0 + inset, y0 + h - inset):
        ink = sum(1 for x in range(x0 + inset, x0 + w - inset)
                  if sum(abs(a - b) for a, b in zip(picture.pixel(x, y), background)) > 90)
        if ink >= 2:
            if start is None or y - last > 2:
                if start is not None:
                    rows.append((start, last))
                start = y
            last = y
    if start is not None:
        rows.append((start, last))
    return [(top, bottom) for top, bottom in rows if bottom - top + 1 >= 5]


class PlasmaCases:
    """The cases on both platforms. platform is set by the class that main() makes."""

    platform = None

    @classmethod
    def setUpClass(cls):
        cls.session = ks.PlasmaSession(cls.platform)
        cls.addClassCleanup(cls.session.close)
        cls.desktop = cls.session.desktop
        cls.home = velmora_e2e.Home()
        cls.addClassCleanup(cls.home.close)
        cls.home.write_settings(["home.velmora.test"], lang="de")
        cls.stand_in = velmora_e2e.StandIn()
        cls.addClassCleanup(cls.stand_in.close)
        cls.calls = dc.CallLog(cls.session.bus_daemon)
        cls.addClassCleanup(cls.calls.close)
        cls.program = dc.Program(cls.session.program_environment(cls.home, cls.stand_in))
        cls.addClassCleanup(cls.program.stop)
        cls.addClassCleanup(cls.report)
        cls.icon_box = None
        name = f"org.kde.StatusNotifierItem-{cls.program.pid}-1"
        cls.item_names = {name}
        # kded5's watcher lists an item as the bus name it registered (the program gives its
        # connection's unique name) followed by its object path.
        owner = dc.wait_until(lambda: cls.session.name_owner(name), 30, "the program's bus name")
        cls.item_names.add(owner)
        dc.wait_until(lambda: any(entry.split("/")[0] in cls.item_names
                                  for entry in cls.session.registered_items()),
                      30, "the program's item to register with the watcher")

    @classmethod
    def report(cls):
        calls = cls.session.monitor.calls_from(cls.session.host_pids(), cls.item_names)
        dc.log(f"plasmashell's calls on the item ({cls.platform}, dbus-monitor):\n"
               + ks.describe(calls))
        dc.log("program's messages:\n" + cls.program.stderr()[-3000:])
        for name in ("kwin_x11", "kwin_wayland", "plasmashell"):
            output = cls.session.output_of(name)
            if output:
                dc.log(f"{name}'s last messages:\n" + output[-1500:])

    # --- steps ---

    def icon(self):
        """Where the panel's tray shows the program's picture (green: the stand-in answers
        "good")."""
        if self.icon_box is None:
            type(self).icon_box = dc.wait_for_picture(self.desktop, PANEL_AREA, "green", 60)
            dc.log(f"tray picture at {self.icon_box}")
            dc.keep_screenshot(self.desktop, f"kde-{self.platform}-icon")
        return self.icon_box

    def click_on_icon(self, button):
        """Clicks the icon as a hand does: the pointer comes from elsewhere, so that the panel
        sees it enter the icon before the press, also when the last click left it there."""
        x, y = dc.centre(self.icon())
        self.desktop.move(x, PANEL_AREA[1] - 100)
        time.sleep(0.2)
        self.desktop.click(x, y, button)

    def click_icon(self, button, expected):
        """Clicks the icon; returns the calls of expected that plasmashell made for it."""
        since = len(self.calls.snapshot())
        self.click_on_icon(button)
        return dc.wait_for_calls(self.calls, self.session.host_pids(), expected, since)

    def open_menu(self):
        """Right-clicks the icon; returns the menu's box and its lines of text."""
        before = set(self.desktop.popups())
        since = len(self.calls.snapshot())
        self.click_on_icon(dc.RIGHT)
        try:
            dc.wait_for_calls(self.calls, self.session.host_pids(), dc.MENU_OPENS, since)
        finally:
            dc.keep_screenshot(self.desktop, f"kde-{self.platform}-right-click")

        def menu():
            picture = self.desktop.screenshot()
            for box in set(self.desktop.popups()) - before:
                rows = text_rows(picture, box)
                if len(rows) == 3:
                    return box, rows
            return None
        box, rows = dc.wait_until(menu, 10, "a menu of three lines by the tray", step=0.2)
        dc.log(f"menu at {box}, lines {rows}")
        dc.keep_screenshot(self.desktop, f"kde-{self.platform}-menu")
        return box, rows, since

    def choose(self, menu, index, label):
        """Clicks the menu's line index; checks that plasmashell passed that entry on."""
        box, rows, since = menu
        top, bottom = rows[index]
        self.desktop.click(box[0] + box[2] // 2, (top + bottom) // 2, dc.LEFT)
        pids = self.session.host_pids()
        # Plasma passes "opened" and "closed" events too; the choice is the "clicked" one.
        chosen = dc.wait_until(
            lambda: dc.chosen_labels(self.calls, pids,
                                     self.calls.calls_from(pids, dc.MENU_EVENTS, since)),
            10, f"plasmashell to pass the choice of {label!r}")
        self.assertEqual(chosen, [label])

    def settings_window(self):
        return next(iter(self.desktop.windows_titled()), None)

    # --- cases ---

    def test_1_the_picture_is_in_the_panels_tray(self):
        x, y, w, h = self.icon()
        self.assertGreaterEqual(y, PANEL_AREA[1])

    def test_2_a_left_click_shows_the_focused_window(self):
        shown = self.settings_window()
        self.assertFalse(shown and shown.visible, "no window before the click")
        self.click_icon(dc.LEFT, "Activate")
        window = self.desktop.wait_for_window(focused=True)
        self.assertEqual(window.app_id, dc.APP_ID)
        self.assertIn(window.pid, self.program.settings_processes(),
                      "the window belongs to the program's settings process")

    def test_4_the_menu_in_german_and_quit(self):
        menu = self.open_menu()
        self.assertEqual(dc.host_menu_labels(self.calls, self.session.host_pids()),
                         dc.GERMAN_LABELS)
        self.choose(menu, 2, "Beenden")
        self.assertEqual(self.program.wait(15), 0, self.program.stderr())
        dc.wait_until(lambda: not self.desktop.windows_titled(), 15, "the window to go")


class CoverCases:
    """A settings window under another program's focused window comes forward, with the focus:
    on Wayland through the token that plasmashell hands the item before Activate and before its
    menu; on X11, where that token is empty, through the X server's time of the request."""

    def cover(self):
        """The cover window, over the settings window and focused."""
        if not self.desktop.windows_titled(ks.COVER_TITLE):
            ks.start_cover(self.session)
            self.desktop.wait_for_window(ks.COVER_TITLE, timeout=30)
        self.desktop.activate(ks.COVER_TITLE)

        def covered():
            clients = {c["title"]: c for c in self.desktop.clients() if not c["popup"]}
            cover, window = clients.get(ks.COVER_TITLE), clients.get(dc.WINDOW_TITLE)
            return (cover and window and cover["active"] and not window["active"]
                    and cover["stacking"] > window["stacking"] and overlap(cover, window))
        dc.wait_until(covered, 10, "the cover window over the settings window, with the focus")

    def in_front(self):
        clients = {c["title"]: c for c in self.desktop.clients() if not c["popup"]}
        cover, window = clients.get(ks.COVER_TITLE), clients.get(dc.WINDOW_TITLE)
        return window and window["active"] and window["stacking"] > cover["stacking"]

    def test_3_a_covered_window_comes_forward(self):
        def activate_without_token():
            item = velmora_e2e.TrayItem(self.session.bus, f"org.kde.StatusNotifierItem-"
                                        f"{self.program.pid}-1", "/StatusNotifierItem")
            item.activate()

        def left_click():
            self.click_icon(dc.LEFT, "Activate")

        def menu_settings():
            self.choose(self.open_menu(), 0, "Einstellungen")

        cases = [
            ("a left click", left_click, True),
            ("the menu's Settings", menu_settings, True),
        ]
        if self.platform == "wayland":
            # The control: Activate from the test, with no token from plasmashell before it,
            # must leave the window behind, or KWin would let any window forward and the
            # cases above would show nothing. X11 has no such token to tell them apart.
            cases.insert(0, ("Activate without a token", activate_without_token, False))
        if not self.desktop.windows_titled():
            self.click_icon(dc.LEFT, "Activate")
            self.desktop.wait_for_window(focused=True)
        for name, gesture, forward in cases:
            with self.subTest(name):
                self.cover()
                since = len(self.calls.snapshot())
                gesture()
                try:
                    if forward:
                        dc.wait_until(self.in_front, 10, "the settings window in front, focused")
                    else:
                        velmora_e2e.pump(3)  # time to come forward, which it must not
                        self.assertFalse(self.in_front(), "the window came forward")
                finally:
                    dc.log(f"{name}: calls on the item\n" + self.calls.describe(since))
                    dc.keep_screenshot(self.desktop, f"kde-{self.platform}-{name.split()[-1]}")


def overlap(a, b):
    ax, ay, aw, ah = a["box"]
    bx, by, bw, bh = b["box"]
    return ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah


if __name__ == "__main__":
    platform = sys.argv.pop(1) if len(sys.argv) > 1 else ""
    if platform not in ks.PROGRAMS:
        sys.exit("usage: test_kde.py x11|wayland")
    ks.require(platform)
    bases = (CoverCases, PlasmaCases)
    name = f"Plasma{platform.title()}"
    globals()[name] = type(name, bases + (unittest.TestCase,), {"platform": platform})
    velmora_e2e.main()
