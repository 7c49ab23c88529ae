"""The program in GNOME Shell 43 with the AppIndicator extension, the host that Debian and
Ubuntu users have: the icon in the top bar through many starts, activation, the menu and a
covered settings window coming forward. One shell serves every case of the file; the program
starts afresh in each.

The extension activates an item on a double click; a single left click opens the item's menu
(whatever ItemIsMenu says), a right click too. The tests click as a person does, through the
shell's remote-desktop pointer, and read the result from the shell's own screenshots and window
list, from the bus (every call the shell makes on the item is recorded and printed) and from the
shell's log, where the extension names an item it dropped or failed.
"""
import os
import re
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import gnome_shell  # noqa: E402  (it also makes desktop_common and velmora_e2e importable)
from gnome_shell import BusRecorder, GnomeShell, count_colour, ink_widths, text_rows  # noqa: E402
import desktop_common as dc  # noqa: E402
import velmora_e2e as ve  # noqa: E402

WIDTH, HEIGHT = gnome_shell.SCREEN
TOP_BAR = (0, 0, WIDTH, 32)
STATUS_AREA = (WIDTH // 2, 0, WIDTH // 2, 32)  # the top bar's right half
BELOW_TOP_BAR = (0, 32, WIDTH, HEIGHT - 32)
STARTS = 20
PICTURES = ("amber", "green", "red", "newer", "plain")  # those with a badge first
# The extension has dropped items about 1.1 to 1.7 s after they registered: the icon must
# outlast that.
SHOWN_FOR = 3.5
COVER = (255, 0, 255)  # cover_window.py's colour
ESCAPE = 0xff1b
ITEM_PATH = "/StatusNotifierItem"
WATCHER = "org.kde.StatusNotifierWatcher"
GESTURES = ("ProvideXdgActivationToken", "Activate", "SecondaryActivate", "ContextMenu")


class Started:
    """One start of the program: its process, its names on the bus, where the records of the
    bus and the shell's log stood when it began, and when it registered."""

    def __init__(self, program, service, begun, mark, log_offset):
        self.program, self.service = program, service
        self.begun, self.mark, self.log_offset = begun, mark, log_offset
        # The shell's log stamps its lines with the time of day.
        now = time.time() - (time.monotonic() - begun)
        local = time.localtime(now)
        self.begun_in_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + now % 1
        self.unique = None
        self.names = {service}
        self.registered_at = None
        self.box = None


class GnomeShellHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        folders = []
        cls.addClassCleanup(lambda: [shutil.rmtree(f, ignore_errors=True) for f in folders])
        processes = dc.Processes()
        cls.addClassCleanup(processes.close)  # first: the programs end before their folders go
        cls.processes = processes
        cls.shell = GnomeShell(processes, folders)
        cls.recorder = BusRecorder(cls.shell.session)
        cls.addClassCleanup(cls.recorder.close)
        cls.stand_in = ve.StandIn()
        cls.addClassCleanup(cls.stand_in.close)
        cls.host = cls.shell.owner("org.gnome.Shell")  # the extension runs inside the shell
        cls.watcher = cls.shell.owner(WATCHER)
        if cls.host != cls.watcher:
            raise AssertionError(f"{WATCHER} is not the shell's: {cls.watcher} != {cls.host}")

    # --- the program ---

    def setUp(self):
        self.programs = []
        self.addCleanup(self.stop_programs)

    def stop_programs(self):
        """Ends every program that the test started, so that a failed start leaves no program
        that the next one would take for a running instance."""
        for program in self.programs:
            program.stop()
        self.programs = []

    def start(self):
        """Starts the program with a host name stored and German chosen, and waits until the
        shell shows its icon in the top bar."""
        home = dc.program_home(self.shell.user)
        self.addCleanup(home.close)
        env = home.environment(self.stand_in, DBUS_SESSION_BUS_ADDRESS=self.shell.session.address,
                               WAYLAND_DISPLAY=self.shell.wayland_display,
                               XDG_RUNTIME_DIR=self.shell.folder, GDK_BACKEND="wayland")
        env.pop("DISPLAY", None)
        mark, log_offset, begun = self.recorder.mark(), len(self.shell.output()), time.monotonic()
        program = dc.Program(env, self.shell.user)
        self.programs.append(program)
        started = Started(program, f"org.kde.StatusNotifierItem-{program.pid}-1", begun, mark,
                          log_offset)

        def owner():
            if program.process.poll() is not None:
                raise AssertionError(f"the program ended with status {program.process.returncode}"
                                     f":\n{program.stderr()}")
            return self.shell.owner(started.service)
        started.unique = ve.wait_until(owner, 15, started.service)
        started.names.add(started.unique)
        started.registered_at = ve.wait_until(
            lambda: self.registrations(started), 15,
            "the program to register its item with the shell")[0].at
        try:
            started.box = ve.wait_until(self.icon, 15, "the icon in the top bar", step=0.2)[1]
            # Clicks find a menu only once the shell has read it.
            ve.wait_until(lambda: len(self.menu_items(started)) == 3, 10,
                          "the shell to read the item's menu")
        except AssertionError as error:
            raise AssertionError(f"{error}:\n{self.conversation(started)}") from None
        return started

    def registrations(self, started):
        return self.recorder.calls(started.unique, {WATCHER, self.watcher}, started.mark,
                                   "RegisterStatusNotifierItem")

    def icon(self):
        """(name, box) of the program's picture that the top bar shows (amber while the first
        update runs, then green), or None."""
        picture = self.shell.screenshot(TOP_BAR)
        for name in PICTURES:
            box = dc.find_tray_picture(picture, STATUS_AREA, name)
            if box:
                return name, box
        return None

    def quit(self, started):
        """Quits through the menu's Quit item as a host sends it; the icon leaves the top bar."""
        ve.TrayItem(self.shell.bus, started.unique, ITEM_PATH).click("quit")
        self.assertEqual(started.program.wait(15), 0, started.program.stderr())
        ve.wait_until(lambda: self.icon() is None, 10, "the icon to leave the top bar", step=0.2)

    def conversation(self, started):
        """What the shell and the item said to each other since the start, with the lines of
        the shell's log that name the item, in order of time."""
        lines = [(float(line.split()[0]), line) for line in self.recorder.conversation(
            self.host, started.unique, started.names, started.mark, started.begun)]
        for line in self.shell.output()[started.log_offset:].splitlines():
            stamp = re.search(r"(\d\d):(\d\d):(\d\d\.\d{3}): ", line)
            if stamp and (started.service in line or f"{started.unique}@" in line):
                hours, minutes, seconds = stamp.groups()
                at = int(hours) * 3600 + int(minutes) * 60 + float(seconds) - started.begun_in_day
                lines.append((at, f"{at:+8.3f} s  shell log      {line[stamp.end():]}"))
        return "\n".join(line for _, line in sorted(lines, key=lambda entry: entry[0]))

    def assert_kept(self, started):
        """The extension names an item in its log whenever it drops or fails it."""
        log = self.shell.output()[started.log_offset:]
        # By either name: the program registers its connection's unique name.
        named = re.compile(re.escape(started.service) + "|" + re.escape(started.unique) + r"(?!\d)")
        mentions = [line for line in log.splitlines() if named.search(line)]
        self.assertEqual(mentions, [], "the shell's log names the program's item:\n"
                         + self.conversation(started))

    def assert_agreed(self, started):
        """The program and the extension agree: one registration was enough, the extension
        neither dropped nor failed the item, lists it, and shows the picture the item holds."""
        self.assert_kept(started)
        self.assertEqual(len(self.registrations(started)), 1,
                         "registrations:\n" + self.conversation(started))
        listed = self.shell.call(WATCHER, "/StatusNotifierWatcher",
                                 "org.freedesktop.DBus.Properties", "Get",
                                 ve.GLib.Variant("(ss)", (WATCHER,
                                                          "RegisteredStatusNotifierItems")),
                                 "(v)")[0]
        self.assertTrue([entry for entry in listed if started.service in entry
                         or entry.startswith(started.unique + "@")], f"listed: {listed}")
        item = ve.TrayItem(self.shell.bus, started.unique, ITEM_PATH)
        ve.wait_until(lambda: (self.icon() or (None,))[0] == item.picture(), 10,
                      "the top bar to show the item's picture", step=0.2)

    # --- what the shell asked of the item ---

    def calls(self, started, since, member=None):
        return self.recorder.calls(self.host, started.names, since, member)

    def gestures(self, started, since):
        """The calls that carry a click to the item, in order: ProvideXdgActivationToken,
        Activate, ... and the menu's events as "Event:opened", "Event:clicked" ..."""
        named = []
        for call in self.calls(started, since):
            if call.member == "Event":
                named.append("Event:" + call.body.unpack()[1])
            elif call.member in GESTURES:
                named.append(call.member)
        return named

    def wait_for_event(self, started, since, event):
        """The shell's first menu Event call of kind event after since."""
        def found():
            return [c for c in self.calls(started, since, "Event")
                    if c.body.unpack()[1] == event]
        return ve.wait_until(found, 10, f"the shell to send the menu event {event!r}")[0]

    def menu_items(self, started):
        """The menu as the shell read it: [(id, x-velmora-id, label)] in menu order, from the
        item's answers to the shell's GetLayout and GetGroupProperties calls."""
        properties, order = {}, []
        for call in self.calls(started, started.mark):
            if call.member not in ("GetLayout", "GetGroupProperties"):
                continue
            answer = self.recorder.answer_to(call)
            if answer is None or answer.kind != "return":
                continue
            value = answer.body.unpack()
            if call.member == "GetLayout":
                _, (_, _, children) = value
                order = [number for number, _, _ in children]
                entries = [(number, props) for number, props, _ in children]
            else:
                entries = value[0]
            for number, props in entries:
                properties.setdefault(number, {}).update(props)
        return [(n, properties.get(n, {}).get("x-velmora-id"), properties.get(n, {}).get("label"))
                for n in order]

    def open_menu(self, started):
        """Right-clicks the icon and waits for the shell's menu under it: the rows of text in
        the part of the screen that changed, once there are three."""
        x, y = dc.centre(started.box)
        left, right = max(0, x - 320), min(WIDTH, x + 320)
        near_icon = (left, 32, right - left, 300)
        before = self.shell.screenshot()
        since = self.recorder.mark()
        self.shell.click(x, y, dc.RIGHT)
        self.wait_for_event(started, since, "opened")

        def rows():
            picture = self.shell.screenshot()
            box = before.difference(picture, near_icon)
            found = text_rows(picture, box) if box else []
            return found if len(found) == 3 else None
        return ve.wait_until(rows, 10, "a menu of three rows under the icon", step=0.2)

    # --- windows ---

    def settings_window(self):
        """The settings window, once the shell lists it with the focus."""
        return self.shell.wait_for_window(dc.WINDOW_TITLE, 20, focused=True)

    def start_cover(self):
        env = dict(self.shell.env, WAYLAND_DISPLAY=self.shell.wayland_display,
                   GDK_BACKEND="wayland", NO_AT_BRIDGE="1")
        cover = self.processes.start(
            "cover", [sys.executable, os.path.join(HERE, "cover_window.py")], env,
            self.shell.user)
        self.addCleanup(dc.end_process, cover, 5)
        self.shell.wait_for_window("Cover", 20)

    def settings_shown(self):
        """The share of the settings window's frame that shows through the cover, which fills
        the screen below the top bar."""
        sizes = self.shell.window_sizes()
        self.assertEqual(len(sizes), 1, "one settings window")
        width, height = sizes[0]
        covered = count_colour(self.shell.screenshot(), COVER, BELOW_TOP_BAR)
        return (BELOW_TOP_BAR[2] * BELOW_TOP_BAR[3] - covered) / (width * height)

    def bring_cover_forward(self):
        """Clicks on a part of the cover that shows, which raises it and gives it the focus."""
        picture = self.shell.screenshot()
        spot = next(((x, y) for y in range(200, HEIGHT - 50, 50)
                     for x in range(WIDTH - 60, 60, -60) if picture.pixel(x, y) == COVER), None)
        self.assertIsNotNone(spot, "some of the cover shows")
        self.shell.click(*spot)
        ve.wait_until(lambda: [w for w in self.shell.windows_titled("Cover") if w.focused], 10,
                      "the cover to have the focus")
        ve.wait_until(lambda: self.settings_shown() < 0.02, 10,
                      "the cover over the settings window")
        self.assertFalse([w for w in self.shell.windows_titled() if w.focused])

    # --- the cases ---

    def test_the_icon_stays_through_twenty_starts(self):
        for number in range(1, STARTS + 1):
            with self.subTest(start=number):
                try:
                    self.start_and_quit(number)
                finally:
                    self.stop_programs()

    def start_and_quit(self, number):
        started = self.start()
        seen = time.monotonic() - started.registered_at
        # Until well after the moment the extension has dropped items, every screenshot shows
        # the icon.
        while time.monotonic() < started.registered_at + SHOWN_FOR:
            if self.icon() is None:
                self.fail(f"start {number}: the icon left the top bar "
                          f"{time.monotonic() - started.registered_at:.1f} s after "
                          f"registration:\n{self.conversation(started)}")
            time.sleep(0.2)
        self.assert_agreed(started)
        if number == 1:
            print(f"What the shell and the item said at the first start:\n"
                  f"{self.conversation(started)}", flush=True)
        print(f"start {number}: icon on screen {seen:.2f} s after registration and still "
              f"{SHOWN_FOR} s after it", flush=True)
        self.quit(started)

    def test_a_double_click_shows_the_settings_window(self):
        started = self.start()
        x, y = dc.centre(started.box)

        # One left click opens the extension's menu, and the program shows nothing else.
        since = self.recorder.mark()
        self.shell.click(x, y)
        self.wait_for_event(started, since, "opened")
        time.sleep(1)  # past the double-click time: nothing more comes of this click
        self.assertEqual(self.gestures(started, since), ["Event:opened"])
        self.assertEqual(self.shell.windows_titled(), [])
        self.shell.key(ESCAPE)
        self.wait_for_event(started, since, "closed")

        since = self.recorder.mark()
        self.shell.double_click(x, y)
        window = self.settings_window()
        self.assertEqual(window.app_id, dc.APP_ID)
        self.assertEqual(len(self.shell.windows_titled()), 1)
        gestures = [g for g in self.gestures(started, since) if not g.startswith("Event:")]
        self.assertEqual(gestures, ["ProvideXdgActivationToken", "Activate"])
        print(f"What the shell and the item said:\n{self.conversation(started)}", flush=True)
        self.assert_agreed(started)
        self.quit(started)
        ve.wait_until(lambda: not self.shell.windows_titled(), 10, "the window to go with Quit")

    def test_the_menu_shows_the_german_labels_and_quit_ends_the_program(self):
        started = self.start()
        rows = self.open_menu(started)
        items = self.menu_items(started)
        self.assertEqual([i for _, i, _ in items], ["settings", "update", "quit"])
        self.assertEqual([label for _, _, label in items], dc.GERMAN_LABELS)
        # Each row is as wide as its German label set in the shell's font: the menu shows them.
        font = self.shell.setting("org.gnome.desktop.interface", "font-name").strip("'")
        for (_, _, width, _), label, expected in zip(rows, dc.GERMAN_LABELS,
                                                     ink_widths(dc.GERMAN_LABELS, font)):
            self.assertAlmostEqual(width, expected, delta=max(4, expected * 0.08),
                                   msg=f"the row of {label!r} in {font}")

        since = self.recorder.mark()
        self.shell.click(*dc.centre(rows[2]))
        self.assertEqual(started.program.wait(15), 0, started.program.stderr())
        self.assertEqual(self.gestures(started, since)[:2],
                         ["ProvideXdgActivationToken", "Event:clicked"])
        clicked = self.wait_for_event(started, since, "clicked")
        self.assertEqual(clicked.body.unpack()[0], next(n for n, i, _ in items if i == "quit"))
        print(f"What the shell and the item said:\n{self.conversation(started)}", flush=True)
        self.assert_kept(started)
        ve.wait_until(lambda: self.icon() is None, 10, "the icon to leave the top bar", step=0.2)

    def test_a_covered_settings_window_comes_forward(self):
        started = self.start()
        x, y = dc.centre(started.box)
        self.shell.double_click(x, y)
        self.settings_window()
        self.start_cover()

        def double_click():
            self.shell.double_click(x, y)
            return ["ProvideXdgActivationToken", "Activate"], None

        def settings_entry():
            rows = self.open_menu(started)
            self.shell.click(*dc.centre(rows[0]))
            return ["ProvideXdgActivationToken", "Event:clicked"], "settings"

        cases = [("a double click on the icon", double_click),
                 ("the menu's Einstellungen entry", settings_entry)]
        for name, bring_forward in cases:
            with self.subTest(name):
                self.bring_cover_forward()
                since = self.recorder.mark()
                expected, entry = bring_forward()
                self.settings_window()
                ve.wait_until(lambda: self.settings_shown() >= 0.95, 10,
                              "the whole settings window over the cover")
                self.assertFalse([w for w in self.shell.windows_titled("Cover") if w.focused])
                gestures = [g for g in self.gestures(started, since)
                            if g not in ("Event:opened", "Event:closed")]
                self.assertEqual(gestures, expected)
                if entry:
                    clicked = self.wait_for_event(started, since, "clicked")
                    self.assertEqual(clicked.body.unpack()[0],
                                     next(n for n, i, _ in self.menu_items(started) if i == entry))
        print(f"What the shell and the item said:\n{self.conversation(started)}", flush=True)
        self.assert_agreed(started)
        self.quit(started)


def main():
    gnome_shell.require_installed()
    if os.geteuid() != 0:
        print("GNOME Shell's test runs as root: it hides logind in a mount namespace of its own "
              "and runs the shell as an unprivileged user", flush=True)
        sys.exit(1)
    result = unittest.main(exit=False, verbosity=2).result
    failed = {getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors}
    print(f"{result.testsRun - len(failed)} passed, {len(failed)} failed", flush=True)
    sys.exit(1 if failed or not result.testsRun else 0)


if __name__ == "__main__":
    main()
