"""The settings page inside the real program, used as a person uses it: WebDriver finds the
page's elements, types into its fields and clicks its buttons, and the tests look at what
follows outside the page: the settings file, the requests at the stand-in of the service, the
tray menu, the launch-at-login entry and the window on screen. Needs a test build made with
VELMORA_WEBDRIVER=ON; otherwise the tests are skipped."""
import os
import stat
import tomllib
import unittest

from gi.repository import Gio, GLib
from velmora_e2e import BINARY, EndToEnd, close_settings_window, main, pump, wait_until
from velmora_e2e import window_viewable
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from webdriver import PageSession, driver_available

ENABLED = os.environ.get("VELMORA_E2E_WEBDRIVER") == "true" and driver_available()
SKIP_REASON = "the test build does not allow WebDriver (VELMORA_WEBDRIVER=OFF)"

ENGLISH_MENU = ["Settings", "Update now", "Quit"]
FATAL_SUFFIX = "\n\nAutomatic updates stopped.\nFix your settings and save."


class SettingsPage(EndToEnd):
    """Starts the program through WebKitWebDriver and waits until the page has filled its form.
    `stored` holds the settings written before the start (Home.write_settings's arguments), or
    None for a first start without settings."""

    stored = None

    def setUp(self):
        super().setUp()
        if self.stored is not None:
            self.home.write_settings(**self.stored)
        self.settings_path = os.path.join(self.home.config_dir, "config.toml")
        self.page = PageSession(BINARY, self.home.environment(self.stand_in))
        self.addCleanup(self.page.end)
        self.item = self.host.wait_for_any_item()
        wait_until(lambda: self.shown_text("#app-version") == "v2.0.0", 20, "the page to load")
        wait_until(lambda: self.find_all(".host-input"), 10, "the host rows")
        pump(0.5)  # the launch-at-login switch is set once the settings have been read

    # --- the page as the user sees it ---

    def shown_text(self, css):
        """The rendered text of the element, or None while there is no such element."""
        try:
            return self.find(css).text
        except WebDriverException:
            return None

    def find(self, css):
        return self.page.find_element(By.CSS_SELECTOR, css)

    def find_all(self, css):
        return self.page.find_elements(By.CSS_SELECTOR, css)

    def click(self, css):
        self.find(css).click()

    def host_fields(self):
        return self.find_all(".host-input")

    def host_values(self):
        return [field.get_property("value") for field in self.host_fields()]

    def status(self):
        """The status box as (its class, its rendered text)."""
        box = self.find("#status")
        return box.get_property("className"), box.text

    def markup_in_status(self):
        return self.find_all("#status *")

    # --- what the program did outside the page ---

    def settings_file(self):
        if not os.path.exists(self.settings_path):
            return None
        with open(self.settings_path, "rb") as f:
            return tomllib.load(f)

    def menu_labels(self):
        return [label for _, _, label in self.item.menu()]


@unittest.skipUnless(ENABLED, SKIP_REASON)
class FirstStart(SettingsPage):
    def test_typed_settings_are_saved_and_sent_in_one_request(self):
        self.assertIsNone(self.settings_file())
        [first] = self.host_fields()
        first.send_keys("  alpha.velmora.test ")
        self.click("#add-host")
        fields = self.host_fields()
        self.assertEqual(len(fields), 2, "the add button appends one row")
        fields[1].send_keys("beta.velmora.test")
        self.find("#username").send_keys("anna")
        self.find("#password").send_keys(" pass word ")
        pump(1)
        self.assertEqual(self.stand_in.updates(), [], "typing alone sends nothing")
        self.assertIsNone(self.settings_file(), "typing alone stores nothing")

        self.click("#save-btn")
        wait_until(lambda: self.status() == ("status ok", "Settings saved."), 10,
                   "the saved message")
        self.assertEqual(self.settings_file(), {
            "hosts": ["alpha.velmora.test", "beta.velmora.test"], "username": "anna",
            "password": " pass word ", "interval": 5, "lang": "en", "address_family": "auto"})
        self.assertEqual(stat.S_IMODE(os.stat(self.settings_path).st_mode), 0o600)

        [request] = self.stand_in.wait_for_updates(1)
        pump(2)  # room for a second request, which must not come
        self.assertEqual(len(self.stand_in.updates()), 1, "exactly one update request")
        self.assertEqual(request.query, {"hostname": ["alpha.velmora.test,beta.velmora.test"]})
        self.assertEqual(request.credentials(), "anna: pass word ")

    def test_save_with_a_field_missing_stores_and_sends_nothing(self):
        cases = {
            "host names of blanks only": ("   ", "anna", "pw"),
            "a login of blanks": ("alpha.velmora.test", "   ", "pw"),
            "no password": ("alpha.velmora.test", "anna", ""),
        }
        fill_all = ("status err", "Add at least one hostname and fill in login and password.")
        for case, texts in cases.items():
            with self.subTest(case):
                fields = [self.host_fields()[0], self.find("#username"),
                          self.find("#password")]
                for field, text in zip(fields, texts):
                    field.clear()
                    if text:
                        field.send_keys(text)
                self.click("#save-btn")
                wait_until(lambda: self.status() == fill_all, 10, "the fill-all message")
                # Nothing is stored, so the program refuses; the box changes between cases.
                self.click("#update-btn")
                wait_until(lambda: self.status()[0] == "status err" and
                           self.status()[1].startswith("Error: "), 10, "the refusal to update")
        pump(1)
        self.assertIsNone(self.settings_file())
        self.assertEqual(self.stand_in.updates(), [])


@unittest.skipUnless(ENABLED, SKIP_REASON)
class UpdateNow(SettingsPage):
    stored = {"hosts": ["a.velmora.test", "b.velmora.test"], "username": "anna",
              "password": "pw", "lang": "en"}

    def test_each_host_outcome_is_shown_with_the_kind_of_the_whole(self):
        # The reply of the stand-in, then the kind and text of the status box. A fatal reply
        # stops automatic updates, so it comes last.
        cases = [
            ("good 203.0.113.7\nnochg 203.0.113.7", "ok",
             "a.velmora.test: good 203.0.113.7\nb.velmora.test: nochg 203.0.113.7"),
            ("good 203.0.113.8\nnohost", "mix",
             "a.velmora.test: good 203.0.113.8\nb.velmora.test: nohost"),
            ("notfqdn\nnohost", "err", "a.velmora.test: notfqdn\nb.velmora.test: nohost"),
            ("nochg 203.0.113.8\n<b>dnserr</b> <img src=x>", "mix",
             "a.velmora.test: nochg 203.0.113.8\nb.velmora.test: <b>dnserr</b> <img src=x>"),
            ("good 203.0.113.9\nbadauth", "err",
             "a.velmora.test: good 203.0.113.9\nb.velmora.test: badauth" + FATAL_SUFFIX),
        ]
        self.stand_in.wait_for_updates(1)  # the cycle at start
        for reply, kind, text in cases:
            with self.subTest(reply=reply):
                before = len(self.stand_in.updates())
                self.stand_in.update_reply = reply
                self.stand_in.gate.clear()  # the reply waits until the page shows progress
                self.click("#update-btn")
                wait_until(lambda: self.status() == ("status inf", "Updating..."), 10,
                           "the progress message")
                self.stand_in.gate.set()
                wait_until(lambda: self.status()[0] != "status inf", 15, "the outcome")
                self.assertEqual(self.status(), ("status " + kind, text))
                self.assertEqual(self.markup_in_status(), [], "the outcome is text only")
                requests = self.stand_in.updates()
                self.assertEqual(len(requests), before + 1, "one request per click")
                self.assertEqual(requests[-1].query,
                                 {"hostname": ["a.velmora.test,b.velmora.test"]})


@unittest.skipUnless(ENABLED, SKIP_REASON)
class Languages(SettingsPage):
    stored = {"hosts": ["a.velmora.test"], "username": "anna", "password": "pw", "lang": "en"}

    def test_choosing_a_language_relabels_the_tray_the_page_and_the_file(self):
        # The tray menu, then the page's Save button, host label and login placeholder.
        languages = {
            "de": (["Einstellungen", "Jetzt aktualisieren", "Beenden"],
                   "Einstellungen speichern", "DDNS-Hosts", "Benutzername"),
            "uk": (["Налаштування", "Оновити зараз", "Вихід"],
                   "Зберегти налаштування", "DDNS-хости", "логін"),
            "fr": (["Paramètres", "Mettre à jour", "Quitter"],
                   "Enregistrer", "Hôtes DDNS", "identifiant"),
            "en": (ENGLISH_MENU, "Save settings", "DDNS Hosts", "username"),
        }
        self.assertEqual(self.menu_labels(), ENGLISH_MENU)
        select = self.find("#lang-select")
        for code, (menu, save, hosts, login) in languages.items():
            with self.subTest(code):
                self.click(f'#lang-select option[value="{code}"]')
                wait_until(lambda: self.menu_labels() == menu, 10, f"the {code} tray menu")
                wait_until(lambda: (self.settings_file() or {}).get("lang") == code, 10,
                           f"lang {code} in the settings file")
                self.assertEqual(self.settings_file(), {
                    "hosts": ["a.velmora.test"], "username": "anna", "password": "pw",
                    "interval": 5, "lang": code, "address_family": "auto"})
                self.assertEqual(select.get_property("value"), code)
                self.assertEqual(self.shown_text("#save-btn"), save)
                self.assertEqual(self.shown_text("[data-i18n=hosts_label]").casefold(),
                                 hosts.casefold())  # the label is drawn in capitals
                self.assertEqual(
                    self.find("#username").get_property("placeholder"), login)
                self.assertEqual(self.host_values(), ["a.velmora.test"], "the form stays")


@unittest.skipUnless(ENABLED, SKIP_REASON)
class LaunchAtLogin(SettingsPage):
    stored = {"hosts": ["a.velmora.test"], "username": "anna", "password": "pw", "lang": "en"}

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.home.root, ".config", "autostart")
        self.entry = os.path.join(self.folder, "velmora-client.desktop")

    def switch_on(self):
        return self.find("#autostart").get_property("checked")

    def test_the_switch_creates_and_removes_the_entry(self):
        self.assertFalse(os.path.exists(self.entry))
        self.assertIs(self.switch_on(), False)
        for turn, present in [("on", True), ("off", False)]:
            with self.subTest(turn):
                self.click("label.switch-row")  # the row of the switch, as a user clicks it
                wait_until(lambda: os.path.exists(self.entry) == present, 10,
                           f"the entry after switching {turn}")
                self.assertIs(self.switch_on(), present)
                self.assertEqual(self.status(), ("status", ""), "success shows no message")
                if present:  # read as the desktop reads it at login
                    entry = Gio.DesktopAppInfo.new_from_filename(self.entry)
                    self.assertIsNotNone(entry, "a valid desktop entry")
                    _, command = GLib.shell_parse_argv(entry.get_commandline())
                    self.assertEqual(command, [os.path.realpath(BINARY)])

    def test_a_refused_switch_goes_back_and_says_why(self):
        os.makedirs(os.path.dirname(self.folder), exist_ok=True)
        with open(self.folder, "w") as f:
            f.write("a file where the folder belongs\n")
        self.click("label.switch-row")
        wait_until(lambda: self.status()[0] == "status err", 10, "the error message")
        self.assertTrue(self.status()[1].startswith(
            "Autostart error: cannot create folder " + self.folder + ": "), self.status()[1])
        self.assertIs(self.switch_on(), False, "the switch shows what the program did")
        self.assertTrue(os.path.isfile(self.folder))


@unittest.skipUnless(ENABLED, SKIP_REASON)
class WindowLife(SettingsPage):
    stored = {"hosts": ["a.velmora.test"], "username": "anna", "password": "pw", "lang": "en"}

    def test_closing_and_showing_again_keeps_unsaved_input(self):
        wait_until(window_viewable, 10, "the settings window on screen")
        self.click("#add-host")
        self.host_fields()[1].send_keys("draft.velmora.test")
        self.stand_in.wait_for_updates(1)
        self.click("#update-btn")
        outcome = ("status ok", "a.velmora.test: good 203.0.113.7")
        wait_until(lambda: self.status() == outcome, 15, "the update outcome")
        shows = {"a click on the icon": self.item.activate,
                 "the Settings menu item": lambda: self.item.click("settings")}
        for way, show in shows.items():
            with self.subTest(way):
                close_settings_window()
                wait_until(lambda: not window_viewable(), 10, "the window to hide")
                show()
                wait_until(window_viewable, 10, "the window again")
                self.assertEqual(self.host_values(), ["a.velmora.test", "draft.velmora.test"])
                self.assertEqual(self.status(), outcome)
        self.assertEqual(self.settings_file()["hosts"], ["a.velmora.test"], "nothing saved")

    def test_markup_typed_as_a_host_name_stays_text(self):
        # An inline frame whose script would switch launch at login on through the bridge.
        name = ('<iframe srcdoc="<script>parent.velmora.invoke(\'set_autostart\', '
                '{enabled: true})</script>"></iframe>')
        self.click("#add-host")
        self.host_fields()[1].send_keys(name)
        self.click("#save-btn")
        wait_until(lambda: self.status() == ("status ok", "Settings saved."), 10, "the save")
        self.assertEqual(self.settings_file()["hosts"], ["a.velmora.test", name])
        self.stand_in.update_reply = "good 203.0.113.7\nnohost"
        self.click("#update-btn")
        wait_until(lambda: self.status()[0] == "status mix", 15, "the update outcome")
        self.assertEqual(self.status()[1],
                         "a.velmora.test: good 203.0.113.7\n" + name + ": nohost")
        self.assertEqual(self.find_all("iframe"), [])
        self.assertEqual(self.markup_in_status(), [])
        self.assertEqual(self.stand_in.updates()[-1].query,
                         {"hostname": ["a.velmora.test," + name]})
        pump(1)
        self.assertFalse(os.path.exists(
            os.path.join(self.home.root, ".config", "autostart", "velmora-client.desktop")))


if __name__ == "__main__":
    main()
