"""The program through a desktop's day: waking from suspend, network changes, a notification
when automatic updates stop, and a login whose panel comes up late. logind is a stand-in on a
private system bus of the test's own; the notification server a stand-in on the session bus."""
import os
import subprocess
import time
import unittest

from gi.repository import Gio, GLib
from velmora_e2e import (EndToEnd, TrayHost, end_process, main, pump, wait_until, window_startup_id,
                         window_viewable)

FATAL_TOOLTIP = "Velmora: bledne dane logowania \u2014 popraw ustawienia"
# A test minute of 2 s: an extra pass may follow 2 s after the last one.
SHORT_MINUTE = {"VELMORA_TEST_MINUTE_MS": "2000"}
IN_OWN_NETWORK = os.environ.get("VELMORA_E2E_OWN_NETWORK") == "1"

LOGIND_XML = """<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID">
      <arg name="pid" type="u" direction="in"/><arg name="session" type="o" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg name="start" type="b"/></signal>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <property name="Timestamp" type="t" access="read"/>
  </interface>
</node>"""

NOTIFICATIONS_XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>"""


def connect(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def own(bus, name):
    owned = []
    owner_id = Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE,
                                              lambda *_: owned.append(True), None)
    wait_until(lambda: owned, 10, f"the name {name}")
    return owner_id


class SystemBus:
    """A bus daemon of the test's own, standing in for the system bus, with logind on it."""

    def __init__(self, session_start_us):
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork",
                                        "--print-address=1"], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
        self.address = self.daemon.stdout.readline().decode().strip()
        self.logind = connect(self.address)
        self.session_start_us = session_start_us
        node = Gio.DBusNodeInfo.new_for_xml(LOGIND_XML)
        self.logind.register_object("/org/freedesktop/login1", node.interfaces[0],
                                    self._on_call, None, None)
        self.logind.register_object("/org/freedesktop/login1/session/self", node.interfaces[1],
                                    None, self._on_get, None)
        own(self.logind, "org.freedesktop.login1")

    def _on_call(self, bus, sender, path, interface, method, parameters, invocation):
        invocation.return_value(GLib.Variant("(o)", ("/org/freedesktop/login1/session/self",)))

    def _on_get(self, bus, sender, path, interface, name):
        return GLib.Variant("t", self.session_start_us)

    def woke_up(self, bus=None):
        sender = bus or self.logind
        sender.emit_signal(None, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", GLib.Variant("(b)", (False,)))
        sender.flush_sync(None)

    def close(self):
        self.logind.close_sync(None)
        end_process(self.daemon)
        self.daemon.stdout.close()


class NotificationServer:
    """org.freedesktop.Notifications on the session bus, recording what it is asked."""

    def __init__(self, bus, answer=True):
        self.bus, self.answer = bus, answer
        self.notified, self.closed, self.unanswered = [], [], []
        node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
        self.object_id = bus.register_object("/org/freedesktop/Notifications",
                                             node.interfaces[0], self._on_call, None, None)
        self.owner_id = own(bus, "org.freedesktop.Notifications")

    def close(self):
        Gio.bus_unown_name(self.owner_id)
        self.bus.unregister_object(self.object_id)
        pump(0.2)

    def _on_call(self, bus, sender, path, interface, method, parameters, invocation):
        if method == "Notify":
            app, _, _, summary, body, actions, _, _ = parameters.unpack()
            self.notified.append({"summary": summary, "body": body, "actions": actions})
            if not self.answer:
                self.unanswered.append(invocation)  # never answered
                return
            invocation.return_value(GLib.Variant("(u)", (len(self.notified),)))
        elif method == "CloseNotification":
            self.closed.append(parameters.unpack()[0])
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "test", "1", "1.2")))

    def choose_default_action(self, notification_id, token=None):
        """A click on the notification; a server that hands out activation tokens sends one
        just before."""
        if token is not None:
            self.bus.emit_signal(None, "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", "ActivationToken",
                                 GLib.Variant("(us)", (notification_id, token)))
        self.bus.emit_signal(None, "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "ActionInvoked",
                             GLib.Variant("(us)", (notification_id, "default")))


class DesktopLife(EndToEnd):
    session_age_s = 3600  # an old session: the panel had time to come up

    def setUp(self):
        super().setUp()
        self.system = SystemBus(int((time.time() - self.session_age_s) * 1e6))
        self.addCleanup(self.system.close)

    def start(self, binary=None, **extra_env):
        return super().start(binary, DBUS_SYSTEM_BUS_ADDRESS=self.system.address, **extra_env)


class WakeUps(DesktopLife):
    def started(self, reply="good 203.0.113.7"):
        self.home.write_settings(["a.velmora.test"], interval=1000)
        self.stand_in.update_reply = reply
        program, item = self.start_with_item(**SHORT_MINUTE)
        self.stand_in.wait_for_updates(1)
        pump(2.5)  # more than a test minute after the first pass
        return program, item

    def test_a_wake_up_makes_one_pass_soon_however_many_signals_come(self):
        self.started()
        self.system.woke_up()
        self.stand_in.wait_for_updates(2, timeout=5)
        pump(2.5)
        for _ in range(20):
            self.system.woke_up()
            pump(0.02)
        self.stand_in.wait_for_updates(3, timeout=5)
        pump(3)
        self.assertEqual(len(self.stand_in.updates()), 3, "twenty signals make one pass")

    def test_nothing_is_sent_on_wake_up_while_updates_are_stopped(self):
        self.started(reply="badauth")
        self.system.woke_up()
        pump(5)
        self.assertEqual(len(self.stand_in.updates()), 1)

    def test_a_wake_up_signal_from_another_sender_is_ignored(self):
        self.started()
        impostor = connect(self.system.address)
        self.addCleanup(impostor.close_sync, None)
        self.system.woke_up(impostor)
        pump(5)
        self.assertEqual(len(self.stand_in.updates()), 1)

    @unittest.skipUnless(IN_OWN_NETWORK, "needs a network namespace of the test's own")
    def test_the_network_coming_up_starts_a_pass(self):
        self.started()
        subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True)
        self.addCleanup(subprocess.run, ["ip", "route", "del", "default", "dev", "lo"])
        self.stand_in.wait_for_updates(2, timeout=5)


class Notifications(DesktopLife):
    def test_updates_stopping_notify_once_and_the_action_shows_the_window(self):
        server = NotificationServer(self.bus)
        self.addCleanup(server.close)
        self.home.write_settings(["a.velmora.test"])
        self.stand_in.update_reply = "badauth"
        program, item = self.start_with_item()
        wait_until(lambda: server.notified, 10, "a notification")
        [notification] = server.notified
        self.assertEqual(notification["summary"], "Velmora Client")
        self.assertEqual(notification["body"], FATAL_TOOLTIP)
        self.assertIn("default", notification["actions"])
        self.assertEqual(item.tooltip(), FATAL_TOOLTIP)
        self.assertFalse(window_viewable())

        for _ in range(2):  # tray cycles are no suspension of their own
            item.click("update")
        self.stand_in.wait_for_updates(3)
        pump(1)
        self.assertEqual(len(server.notified), 1, "one notification per suspension")

        server.choose_default_action(1, token="notification-token")
        wait_until(window_viewable, 15, "the settings window on screen")
        self.assertEqual(window_startup_id(), "notification-token",
                         "the window is presented with the server's activation token")

    def test_a_server_that_never_answers_holds_up_nothing(self):
        server = NotificationServer(self.bus, answer=False)
        self.addCleanup(server.close)
        self.home.write_settings(["a.velmora.test"])
        self.stand_in.update_reply = "badauth"
        program, item = self.start_with_item()
        wait_until(lambda: server.notified, 10, "the notification")
        self.stand_in.update_reply = "good 203.0.113.9"
        item.click("update")
        wait_until(lambda: item.tooltip() == "Velmora: good 203.0.113.9", 10, "a tray cycle")

    def test_without_a_notification_server_nothing_fails(self):
        self.home.write_settings(["a.velmora.test"])
        self.stand_in.update_reply = "badauth"
        program, item = self.start_with_item()
        wait_until(lambda: item.tooltip() == FATAL_TOOLTIP, 10, "the fatal tooltip")
        pump(2)
        self.assertIsNone(program.process.poll())
        self.assertEqual(program.stderr(), "")


class YoungSession(DesktopLife):
    """The program started with the login session, before the panel."""

    with_tray_host = False
    session_age_s = 2

    def test_a_tray_host_that_comes_late_takes_the_icon_and_no_window_shows(self):
        self.home.write_settings(["a.velmora.test"])
        program = self.start()
        self.stand_in.wait_for_updates(1)
        pump(12)
        self.assertFalse(window_viewable())
        host = TrayHost(self.bus)
        self.addCleanup(host.close)
        host.wait_for_item(program.pid)
        pump(25)  # past the young session's grace
        self.assertFalse(window_viewable(), "a tray host took the icon")

    def test_without_any_tray_host_the_window_shows_after_the_longer_grace(self):
        self.home.write_settings(["a.velmora.test"])
        program = self.start()
        self.stand_in.wait_for_updates(1)
        pump(10)
        self.assertFalse(window_viewable(), "a young session waits longer for its panel")
        wait_until(window_viewable, 30, "the settings window on screen")


if __name__ == "__main__":
    main()
