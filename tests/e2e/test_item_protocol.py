"""The tray item as panels speak to it: which calls show the window, the activation tokens that
come with them, and a registration that survives hosts that are slow or drop the item.

The tray host here is the test's own, so that each protocol case can be set up exactly; the
checks against real panels are in tests/desktops."""
import os
import time

import Xlib.display
import Xlib.X
from gi.repository import GLib

from velmora_e2e import (EndToEnd, close_settings_window, main, pump, viewable_window_pids,
                         wait_until, window_startup_id, window_viewable)

HOSTS = ["a.velmora.test"]


class Clicks(EndToEnd):
    def setUp(self):
        super().setUp()
        self.home.write_settings(HOSTS)
        self.program, self.item = self.start_with_item()
        self.stand_in.wait_for_updates(1)

    def test_which_calls_show_the_window(self):
        cases = [
            # method, arguments, shows the window
            ("SecondaryActivate", (0, 0), False),  # a middle click
            ("Scroll", None, False),
            ("Activate", (10, 10), True),  # a left click
            ("ContextMenu", (10, 10), True),  # a host without menus: its right click
        ]
        for method, args, shows in cases:
            with self.subTest(method):
                if method == "Scroll":
                    self.item._call(self.item.path, "org.kde.StatusNotifierItem", "Scroll",
                                    GLib.Variant("(is)", (1, "vertical")))
                else:
                    self.item.call(method, *args)
                if shows:
                    wait_until(window_viewable, 15, f"the window after {method}")
                    close_settings_window()
                    wait_until(lambda: not window_viewable(), 10, "the window to hide")
                else:
                    pump(2)
                    self.assertFalse(window_viewable(), f"{method} shows nothing")
        self.assertIsNone(self.program.process.poll())

    def test_a_burst_of_clicks_shows_one_window(self):
        for method in ("Activate", "ContextMenu", "Activate", "ContextMenu"):
            self.item.call(method, 0, 0)
        wait_until(window_viewable, 15, "the settings window")
        pump(1)
        self.assertEqual(len(viewable_window_pids()), 1)
        self.assertEqual(len(self.program.settings_processes()), 1)


class StartupMessages:
    """The X11 startup-notification messages sent to the root window (a launcher's busy cursor
    ends with "remove")."""

    def __init__(self):
        self.display = Xlib.display.Display()
        self.begin = self.display.intern_atom("_NET_STARTUP_INFO_BEGIN")
        self.more = self.display.intern_atom("_NET_STARTUP_INFO")
        self.root = self.display.screen().root
        self.root.change_attributes(event_mask=Xlib.X.PropertyChangeMask)
        self.display.sync()
        self.pending = b""
        self.messages = []

    def close(self):
        self.display.close()

    def read(self):
        while self.display.pending_events():
            event = self.display.next_event()
            if event.type != Xlib.X.ClientMessage or event.client_type not in (self.begin,
                                                                                  self.more):
                continue
            if event.client_type == self.begin:
                self.pending = b""
            self.pending += bytes(event.data[1])
            if b"\0" in self.pending:
                self.messages.append(self.pending.split(b"\0", 1)[0].decode())
                self.pending = b""
        return self.messages


class Tokens(EndToEnd):
    """The desktop's activation token reaches the window it was given for. Under X11 the
    window carries it as _NET_STARTUP_ID, the property GTK sets when it presents a window with
    a startup id."""

    def setUp(self):
        super().setUp()
        self.home.write_settings(HOSTS)
        self.program, self.item = self.start_with_item()
        self.stand_in.wait_for_updates(1)

    def second_start(self, **token):
        second = self.start(**token)
        self.assertEqual(second.wait(20), 0)

    def test_a_token_comes_with_each_way_to_the_window(self):
        cases = [
            # what the user did; how the token arrives and the window is asked for
            ("left click", lambda t: (self.item.call("ProvideXdgActivationToken", t),
                                      self.item.call("Activate", 5, 5))),
            ("host without menus", lambda t: (self.item.call("ProvideXdgActivationToken", t),
                                              self.item.call("ContextMenu", 5, 5))),
            ("menu's Settings", lambda t: (self.item.call("ProvideXdgActivationToken", t),
                                           self.item.click("settings"))),
            ("second start on Wayland", lambda t: self.second_start(XDG_ACTIVATION_TOKEN=t)),
            ("second start on X11", lambda t: self.second_start(DESKTOP_STARTUP_ID=t)),
        ]
        for number, (name, ask) in enumerate(cases):
            for shown in (False, True):  # the window hidden, then already on screen
                with self.subTest(name, window_already_shown=shown):
                    if not shown and window_viewable():
                        close_settings_window()
                        wait_until(lambda: not window_viewable(), 10, "the window to hide")
                    token = f"velmora-test-{number}-{int(shown)}_TIME{1000 + number}"
                    ask(token)
                    wait_until(lambda: window_startup_id() == token, 15,
                               f"the window presented with {token}")

    def test_the_startup_sequence_completes_when_the_window_is_presented(self):
        messages = StartupMessages()
        self.addCleanup(messages.close)
        for shown in (False, True):
            with self.subTest(window_already_shown=shown):
                token = f"launcher-{int(shown)}_TIME{2000 + int(shown)}"
                self.second_start(DESKTOP_STARTUP_ID=token)
                wait_until(lambda: f'remove: ID="{token}"' in messages.read()
                           or f"remove: ID={token}" in messages.read(), 15,
                           f"the end of startup sequence {token}")

    def test_unused_tokens_are_not_kept_for_later(self):
        self.item.call("Activate", 0, 0)
        wait_until(window_viewable, 15, "the window")
        start_id = window_startup_id()
        cases = [
            # how the token goes unused
            ("another menu item", lambda: self.item.click("update")),
            ("a middle click", lambda: self.item.call("SecondaryActivate", 0, 0)),
            ("a few seconds pass", lambda: time.sleep(11)),
        ]
        for name, spend in cases:
            with self.subTest(name):
                self.item.call("ProvideXdgActivationToken", f"unused-{name}")
                spend()
                close_settings_window()
                wait_until(lambda: not window_viewable(), 10, "the window to hide")
                self.item.call("Activate", 0, 0)
                wait_until(window_viewable, 15, "the window")
                pump(0.5)
                self.assertEqual(window_startup_id(), start_id,
                                 "the window is shown, without the unused token")

    def test_a_token_with_no_action_after_it_shows_nothing(self):
        self.item.call("ProvideXdgActivationToken", "no-action")
        pump(2)
        self.assertFalse(window_viewable())
        self.assertEqual(self.program.settings_processes(), [])


class LaunchedFromAMenu(EndToEnd):
    """A launcher that asks for startup notification shows a busy cursor until the start is
    complete: also when the program starts into the tray alone."""

    def test_the_startup_sequence_ends_with_or_without_a_window(self):
        messages = StartupMessages()
        self.addCleanup(messages.close)
        cases = [
            # host names stored, the window shows at start
            (HOSTS, False),
            ([], True),
        ]
        for hosts, shows in cases:
            with self.subTest(window=shows):
                self.home.write_settings(hosts)
                token = f"menu-launch-{int(shows)}_TIME{3000 + int(shows)}"
                program, item = self.start_with_item(DESKTOP_STARTUP_ID=token)
                wait_until(lambda: any(token in m and m.startswith("remove:")
                                       for m in messages.read()), 15,
                           f"the end of startup sequence {token}")
                if shows:
                    wait_until(window_viewable, 15, "the window")
                    self.assertEqual(window_startup_id(), token)
                else:
                    pump(1)
                    self.assertFalse(window_viewable())
                    wait_until(lambda: not program.settings_processes(), 5,
                               "no settings process to stay behind")
                program.stop()
                wait_until(lambda: not window_viewable(), 10, "the window to go")


class Registration(EndToEnd):
    def unique_name(self, service):
        return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner",
                                  GLib.Variant("(s)", (service,)), None, 0, 5000,
                                  None).unpack()[0]

    def test_no_change_signal_before_the_host_answers_the_registration(self):
        # A host that takes a second over the registration, and an update that ends meanwhile:
        # the host reads the new picture from the properties, and hears of it by signal only
        # once it has answered.
        self.host.reply_delay = 1.0
        self.home.write_settings(HOSTS)
        self.stand_in.update_reply = "good 203.0.113.7"
        program = self.start()
        item = self.host.wait_for_item(program.pid)
        sender = self.unique_name(item.service)
        events = [(what, who) for what, who in self.host.events
                  if who in (item.service, sender)]
        answered = events.index(("answered", item.service))
        self.assertEqual([e for e in events[:answered] if e[0].startswith("New")], [],
                         "no signal before the answer")
        self.assertEqual(item.picture(), "green")
        wait_until(lambda: ("NewIcon", sender) in self.host.events, 10,
                   "the change signalled once the host kept the item")
        self.assertIn(("NewToolTip", sender), self.host.events)

    def test_a_dropped_item_registers_again_without_a_window(self):
        self.home.write_settings(HOSTS)
        program, item = self.start_with_item()
        # A silent drop is noticed by the look the program takes a little after registering,
        # so that case comes first, right after the registration.
        for announced in (False, True):
            with self.subTest(announced=announced):
                before = self.host.registrations.count(item.service)
                self.host.drop(item.service, announce=announced)
                wait_until(lambda: self.host.registrations.count(item.service) > before, 15,
                           "the item to register again")
                wait_until(lambda: self.host.item_of(program.pid), 5, "the item listed again")
                pump(4)  # past the check that follows a registration
                self.assertEqual(self.host.registrations.count(item.service), before + 1,
                                 "once: the host kept it this time")
        self.assertFalse(window_viewable(), "the icon came back: no window")
        self.assertEqual(item.tooltip(), "Velmora: good 203.0.113.7")

    def test_registering_again_is_bounded(self):
        # A host that drops the item every time it comes: the program gives up after a few
        # tries with growing pauses, rather than calling it in a loop.
        self.home.write_settings(HOSTS)
        program, item = self.start_with_item()
        service = item.service
        dropping = [True]

        def drop_again():
            if dropping[0] and self.host.item_of(program.pid):
                self.host.drop(service)
            return dropping[0]

        GLib.timeout_add(50, drop_again)
        pump(25)
        dropping[0] = False
        count = self.host.registrations.count(service)
        self.assertGreater(count, 3, "it did try again")
        self.assertLess(count, 10, "and then stopped")
        pump(5)
        self.assertEqual(self.host.registrations.count(service), count)
        self.assertIsNone(program.process.poll())
        self.assertFalse(window_viewable())


if __name__ == "__main__":
    os.environ.setdefault("GDK_BACKEND", "x11")
    main()
