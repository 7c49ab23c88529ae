"""The settings window as people who do not see it, or do not use a pointer, meet it: the look
the desktop asks for (the settings portal, GTK's theme), axe-core's rules inside the real web
view in both looks, the tree a screen reader walks over AT-SPI, and the keyboard's path through
the page. Needs a test build made with VELMORA_WEBDRIVER=ON; otherwise the tests are skipped."""
import os
import shutil
import subprocess
import tempfile
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from velmora_e2e import BINARY, EndToEnd, main, pump, wait_until  # noqa: E402
from webdriver import PageSession, driver_available  # noqa: E402

ENABLED = os.environ.get("VELMORA_E2E_WEBDRIVER") == "true" and driver_available()
SKIP_REASON = "the test build does not allow WebDriver (VELMORA_WEBDRIVER=OFF)"

PAGE_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "page")
AXE = os.path.join(PAGE_TESTS, "node_modules", "axe-core", "axe.min.js")

PORTAL_XML = """<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>"""
PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
DARK, LIGHT, NO_PREFERENCE = 1, 2, 0

# Read once the colours have stopped moving: buttons fade between schemes.
SCHEME = """done({dark: matchMedia('(prefers-color-scheme: dark)').matches,
               background: getComputedStyle(document.body).backgroundColor,
               settled: document.getAnimations().length === 0})"""
DARK_BACKGROUND, LIGHT_BACKGROUND = "rgb(0, 16, 46)", "rgb(233, 240, 251)"

AXE_RUN = """
axe.run(document, {runOnly: {type: 'tag',
                             values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice']}})
  .then((r) => done(r.violations.map((v) => [v.id, v.nodes.map((n) => n.target.join(' '))])),
        (e) => done('axe failed: ' + e));
"""

# Where keyboard focus is, and whether it shows: the ring's style, width and colour.
FOCUS = """
const el = document.activeElement;
const shown = el.id === 'autostart' ? el.nextElementSibling : el;
const cs = getComputedStyle(shown);
done({name: el.id ? '#' + el.id : el.tagName === 'A' ? 'a' : '.' + el.className,
      value: el.value === undefined ? null : el.value,
      visible: el.matches(':focus-visible') && cs.outlineStyle !== 'none'
               && parseFloat(cs.outlineWidth) >= 2});
"""


def axe_source():
    """axe-core as the page tests pin it; installed from their lockfile when missing."""
    if not os.path.exists(AXE):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=PAGE_TESTS, check=True,
                       stdout=subprocess.DEVNULL)
    with open(AXE, encoding="utf-8") as f:
        return f.read()


class SettingsPortal:
    """The desktop's settings portal on the test's session bus, answering color-scheme as
    xdg-desktop-portal does and announcing changes with SettingChanged."""

    def __init__(self, bus, color_scheme):
        self.bus, self.color_scheme, self.owned = bus, color_scheme, False
        info = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces[0]
        self.object_id = bus.register_object(PORTAL_PATH, info, self._on_call,
                                             lambda *_: GLib.Variant("u", 2), None)
        self.name_id = Gio.bus_own_name_on_connection(
            bus, PORTAL_NAME, Gio.BusNameOwnerFlags.NONE,
            lambda *_: setattr(self, "owned", True), None)
        wait_until(lambda: self.owned, 10, "the portal's name")

    def _on_call(self, bus, sender, path, interface, method, parameters, invocation):
        namespace, key = parameters.unpack()
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such key")
            return
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("u", self.color_scheme),)))

    def switch(self, color_scheme):
        self.color_scheme = color_scheme
        self.bus.emit_signal(None, PORTAL_PATH, "org.freedesktop.portal.Settings",
                             "SettingChanged",
                             GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                    GLib.Variant("u", color_scheme))))

    def close(self):
        Gio.bus_unown_name(self.name_id)
        self.bus.unregister_object(self.object_id)
        pump(0.2)


class Window(EndToEnd):
    """Starts the program through WebDriver with settings that name two hosts."""

    def open(self, portal=None, stored=True, **env):
        if portal is not None:
            stand_in = SettingsPortal(self.bus, portal)
            self.addCleanup(stand_in.close)
            self.portal = stand_in
        if stored:
            self.home.write_settings(["a.velmora.test", "b.velmora.test"], username="anna",
                                     password="pw", lang="en")
        environment = self.home.environment(self.stand_in, **env)
        # The accessibility bus is part of the test: the bridge must not be switched off.
        environment.pop("NO_AT_BRIDGE", None)
        self.page = PageSession(BINARY, environment)
        self.addCleanup(self.page.end)
        wait_until(lambda: self.page.run("done(document.getElementById('app-version')"
                                         ".textContent)") == "v2.0.0", 20, "the page to load")
        wait_until(lambda: self.page.run("done(document.querySelectorAll('.host-input').length)"),
                   10, "the host rows")

    def scheme(self):
        return self.page.run(SCHEME)

    def axe(self):
        if not self.page.run("done(typeof axe)") == "object":
            self.page.execute_script(axe_source())
        return self.page.run(AXE_RUN)


@unittest.skipUnless(ENABLED, SKIP_REASON)
class ColourScheme(Window):
    def test_the_page_takes_the_look_the_desktop_asks_for(self):
        # The portal's color-scheme (None: no portal on the bus), GTK_THEME, then dark or not.
        cases = [
            ("nothing said anywhere", None, None, True),
            ("portal: dark", DARK, None, True),
            ("portal: light", LIGHT, None, False),
            ("portal: no preference", NO_PREFERENCE, None, True),
            ("portal without preference, a light GTK theme", NO_PREFERENCE, "Adwaita", False),
            ("no portal, a dark GTK theme", None, "Adwaita:dark", True),
            ("no portal, a light GTK theme", None, "Adwaita", False),
            ("portal dark over a light GTK theme", DARK, "Adwaita", True),
        ]
        for name, portal, theme, dark in cases:
            with self.subTest(name):
                self.open(portal, **({"GTK_THEME": theme} if theme else {}))
                background = DARK_BACKGROUND if dark else LIGHT_BACKGROUND
                wanted = {"dark": dark, "background": background, "settled": True}
                wait_until(lambda: self.scheme() == wanted, 10,
                           f"the {'dark' if dark else 'light'} page")
                self.doCleanups()  # the program and the portal go before the next case
                self.setUp()

    def test_a_switch_of_the_desktop_reaches_the_open_page_and_axe_finds_nothing(self):
        self.open(LIGHT)
        for turn, scheme, dark in [("light", LIGHT, False), ("dark", DARK, True),
                                   ("no preference", NO_PREFERENCE, True),
                                   ("light again", LIGHT, False)]:
            with self.subTest(turn):
                self.portal.switch(scheme)
                wait_until(lambda: self.scheme() == {
                    "dark": dark, "settled": True,
                    "background": DARK_BACKGROUND if dark else LIGHT_BACKGROUND},
                    10, f"the page to turn {turn}")
                self.page.run("showStatus('a.velmora.test: good 203.0.113.7', 'mix'); done()")
                self.assertEqual(self.axe(), [])


# --- AT-SPI ------------------------------------------------------------------------------------

def settings_frame():
    """The window titled "Velmora Client" as the accessibility bus lists it, or None."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is not None and frame.get_name() == "Velmora Client":
                return frame
    return None


def controls(node, found=None, depth=0):
    """Every control and heading below node, in tree order, as (role, name, description)."""
    found = [] if found is None else found
    wanted = {Atspi.Role.COMBO_BOX, Atspi.Role.ENTRY, Atspi.Role.PASSWORD_TEXT,
              Atspi.Role.SPIN_BUTTON, Atspi.Role.PUSH_BUTTON, Atspi.Role.CHECK_BOX,
              Atspi.Role.HEADING}
    if depth > 40:
        return found
    try:
        role = node.get_role()
        if role in wanted:
            found.append((node.get_role_name(), node.get_name(), node.get_description()))
            if role == Atspi.Role.COMBO_BOX:
                return found  # its options are the list's business, not the page's labels
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                controls(child, found, depth + 1)
    except GLib.Error:
        pass  # a node that went away during the walk
    return found


def text_below(node, depth=0):
    """The text of node and everything below it, as a reader would speak it, line by line."""
    if depth > 40:
        return ""
    own = ""
    if node.get_text_iface() is not None:
        own = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
        own = own.replace("\ufffc", " ")  # where a child object sits in the text
    below = [text_below(node.get_child_at_index(i), depth + 1)
             for i in range(node.get_child_count())]
    return " ".join([own] + below)


def announced(node, depth=0):
    """(politeness, text) of the first region below node that announces its changes, or None."""
    if depth > 40:
        return None
    try:
        live = (node.get_attributes() or {}).get("live")
        if live in ("polite", "assertive"):
            return live, " ".join(text_below(node).split())
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = announced(child, depth + 1) if child is not None else None
            if found:
                return found
    except GLib.Error:
        pass  # a node that went away during the walk
    return None


def german_locale():
    """A LOCPATH holding de_DE.UTF-8, generated from the system's locale sources, or None."""
    folder = tempfile.mkdtemp(prefix="velmora-locale-")
    done = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                           os.path.join(folder, "de_DE.UTF-8")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode not in (0, 1):  # 1: written, with warnings
        shutil.rmtree(folder, ignore_errors=True)
        return None
    return folder


ENGLISH = [
    ("heading", "Velmora Client v2.0.0", ""),
    ("combo box", "Language", ""),
    ("entry", "Host name 1", ""),
    ("push button", "Remove host name 1", ""),
    ("entry", "Host name 2", ""),
    ("push button", "Remove host name 2", ""),
    ("push button", "+ Add hostname", ""),
    ("entry", "Login", ""),
    ("password text", "Password", ""),
    ("entry", "Update interval", "minutes"),  # WebKitGTK's role for a number field
    ("combo box", "Address family", ""),
    ("check box", "Launch at login", ""),
    ("push button", "Save settings", ""),
    ("push button", "Update now", ""),
]
GERMAN = [
    ("heading", "Velmora Client v2.0.0", ""),
    ("combo box", "Sprache", ""),
    ("entry", "Hostname 1", ""),
    ("push button", "Hostname 1 entfernen", ""),
    ("push button", "+ Hostname hinzufügen", ""),
    ("entry", "Benutzername", ""),
    ("password text", "Passwort", ""),
    ("entry", "Aktualisierungsintervall", "Minuten"),
    ("combo box", "Adressfamilie", ""),
    ("check box", "Beim Systemstart starten", ""),
    ("push button", "Einstellungen speichern", ""),
    ("push button", "Jetzt aktualisieren", ""),
]


@unittest.skipUnless(ENABLED, SKIP_REASON)
class ScreenReader(Window):
    maxDiff = None

    def walk(self):
        frame = wait_until(settings_frame, 20, "the window on the accessibility bus")
        return wait_until(lambda: (lambda found: found if len(found) > 5 else None)(
            controls(frame)), 20, "the page's controls over AT-SPI")

    def test_every_control_has_its_role_and_english_name(self):
        self.open(portal=None)
        self.assertEqual(self.walk(), ENGLISH)
        # Names follow a removed row: the second becomes the first.
        self.page.run("document.querySelector('.btn-remove').click(); done()")
        wait_until(lambda: self.walk()[2:4] == ENGLISH[2:4] and len(self.walk()) == 12, 10,
                   "the rows renumbered")
        # The result of "Update now" reaches the reader as an announcement, not only as text.
        self.page.run("document.getElementById('update-btn').click(); done()")
        shown = wait_until(lambda: " ".join(self.page.run(
            "const box = document.getElementById('status');"
            "done(box.classList.contains('inf') ? '' : box.textContent)").split()), 20,
            "the result")
        frame = settings_frame()
        wait_until(lambda: shown in (announced(frame) or ("", ""))[1], 10,
                   f"{shown!r} in a live region, found {announced(frame)!r}")
        self.assertEqual(announced(frame)[0], "polite")

    def test_a_german_desktop_with_nothing_stored_gets_a_german_page(self):
        locales = german_locale()
        if locales is None:
            self.skipTest("localedef cannot make de_DE.UTF-8 (package locales missing)")
        self.addCleanup(shutil.rmtree, locales, True)
        self.open(portal=None, stored=False, LOCPATH=locales, LANG="de_DE.UTF-8")
        self.assertEqual(self.page.run("done([document.documentElement.lang, currentLang,"
                                       " localStorage.getItem('lang')])"), ["de", "de", None])
        self.assertEqual(self.walk(), GERMAN)


# --- keyboard ----------------------------------------------------------------------------------

@unittest.skipUnless(ENABLED, SKIP_REASON)
class Keyboard(Window):
    def press(self, key, shift=False):
        keys = ActionChains(self.page)
        if shift:
            keys.key_down(Keys.SHIFT).send_keys(key).key_up(Keys.SHIFT)
        else:
            keys.send_keys(key)
        keys.perform()
        return self.page.run(FOCUS)

    def test_tab_walks_the_page_and_the_keys_work_its_controls(self):
        self.open(portal=None)
        self.page.run("document.activeElement.blur(); done()")
        expected = ["#lang-select", ".host-input", ".btn-remove", ".host-input", ".btn-remove",
                    "#add-host", "#username", "#password", "#interval", "#address-family",
                    "#autostart", "#save-btn", "#update-btn"]
        stops = [self.press(Keys.TAB) for _ in expected]
        self.assertEqual([s["name"] for s in stops], expected)
        self.assertEqual([s["name"] for s in stops if not s["visible"]], [], "a ring at each stop")

        # Shift+Tab back to the first remove button; Enter removes its row and focus moves on
        # to the row that took its place, then Space on the last one leaves focus on Add.
        for _ in range(expected.index("#update-btn") - expected.index(".btn-remove")):
            stop = self.press(Keys.TAB, shift=True)
        self.assertEqual(stop["name"], ".btn-remove")
        self.assertEqual(self.press(Keys.ENTER), {"name": ".host-input",
                                                  "value": "b.velmora.test", "visible": True})
        self.assertEqual(self.press(Keys.TAB)["name"], ".btn-remove")
        self.assertEqual(self.press(Keys.SPACE)["name"], "#add-host")
        self.assertEqual(self.page.run("done(document.querySelectorAll('.host-row').length)"), 0)
        # Enter on Add gives a new, empty row with the focus in it.
        self.assertEqual(self.press(Keys.ENTER), {"name": ".host-input", "value": "",
                                                  "visible": True})
        # Space on the launch-at-login switch turns it on, as a click on its row does.
        path = [self.press(Keys.TAB)["name"] for _ in range(7)]
        self.assertEqual(path, [".btn-remove", "#add-host", "#username", "#password",
                                "#interval", "#address-family", "#autostart"])
        self.press(Keys.SPACE)
        wait_until(lambda: self.page.run("done(document.getElementById('autostart').checked)"),
                   10, "the switch on")


if __name__ == "__main__":
    main()
