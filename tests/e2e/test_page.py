"""The settings page inside the real program, driven through WebDriver: the command bridge,
the link opening and what the page may not do. Needs a test build made with
VELMORA_WEBDRIVER=ON; otherwise the tests are skipped."""
import json
import os
import stat
import unittest

from velmora_e2e import BINARY, EndToEnd, close_settings_window, main, pump, wait_until
from velmora_e2e import window_viewable
from webdriver import PageSession, driver_available

ENABLED = os.environ.get("VELMORA_E2E_WEBDRIVER") == "true" and driver_available()

# Calls the bridge and reports the outcome as data: {"value": …} or {"error": message}.
INVOKE = """
const [name, args] = arguments;
velmora.invoke(name, args).then(
  (value) => done({ value }),
  (error) => done({ error: error instanceof Error ? error.message : 'not an Error: ' + error }));
"""
OPEN = """
velmora.open(arguments[0]).then(
  (value) => done({ value }),
  (error) => done({ error: error instanceof Error ? error.message : 'not an Error: ' + error }));
"""


@unittest.skipUnless(ENABLED, "the test build does not allow WebDriver (VELMORA_WEBDRIVER=OFF)")
class Page(EndToEnd):
    def setUp(self):
        super().setUp()
        self.home.write_settings(["a.velmora.test"], username="anna", password="pw", lang="pl")
        self.opened = os.path.join(self.home.root, "opened.txt")
        self._install_link_handler()
        self.page = PageSession(BINARY, self.home.environment(self.stand_in))
        self.addCleanup(self.page.end)
        self.item = self.host.wait_for_any_item()
        wait_until(lambda: self.page.run("done(document.readyState)") == "complete", 15,
                   "the page to load")

    def _install_link_handler(self):
        """Makes a recording script the system's handler of web addresses in the test home."""
        script = os.path.join(self.home.root, "record-link")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        os.chmod(script, stat.S_IRWXU)
        applications = os.path.join(self.home.root, ".local", "share", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "velmora-test-links.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Links\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n")
        config = os.path.join(self.home.root, ".config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n"
                    "x-scheme-handler/https=velmora-test-links.desktop\n"
                    "x-scheme-handler/mailto=velmora-test-links.desktop\n")

    def invoke(self, name, args=None):
        return self.page.run(INVOKE, name, {} if args is None else args)

    def test_the_bridge_object(self):
        shape = self.page.run("""
            const d = Object.getOwnPropertyDescriptor(window, 'velmora');
            window.velmora = 1;
            try { velmora.invoke = null; } catch (e) {}
            done({ frozen: Object.isFrozen(velmora), writable: d.writable,
                   configurable: d.configurable, keys: Object.keys(velmora).sort(),
                   still: typeof velmora.invoke, domain: velmora.serviceDomain,
                   download: velmora.downloadUrl,
                   handlers: typeof (window.webkit && window.webkit.messageHandlers &&
                                     window.webkit.messageHandlers.velmora) });""")
        self.assertEqual(shape, {
            "frozen": True, "writable": False, "configurable": False,
            "keys": ["downloadUrl", "invoke", "open", "serviceDomain"], "still": "function",
            "domain": "velmora.test", "download": "https://velmora.test/download",
            "handlers": "undefined"})

    def test_commands_answer_through_the_bridge(self):
        self.assertEqual(self.invoke("get_version"), {"value": "2.0.0"})
        self.assertEqual(self.invoke("get_config"), {"value": {
            "hosts": ["a.velmora.test"], "username": "anna", "password": "pw", "interval": 5,
            "lang": "pl", "address_family": "auto"}})
        self.assertEqual(self.invoke("get_update_version"), {"value": None})
        self.assertEqual(self.invoke("no_such_command"),
                         {"error": "command no_such_command not found"})
        self.assertEqual(self.invoke("save_config", {}),
                         {"error": "command save_config missing required key config"})

    def test_update_dns_now_answers_later_with_the_results(self):
        self.stand_in.wait_for_updates(1)
        self.stand_in.update_reply = "good 203.0.113.9"
        self.assertEqual(self.invoke("update_dns_now"), {"value": [{
            "hostname": "a.velmora.test", "ok": True, "fatal": False,
            "message": "good 203.0.113.9"}]})
        self.assertEqual(len(self.stand_in.updates()), 2)

    def test_saving_settings_writes_the_file_and_starts_a_cycle(self):
        self.stand_in.wait_for_updates(1)
        config = {"hosts": ["b.velmora.test"], "username": "bob", "password": "new",
                  "interval": 7, "lang": "pl"}
        self.assertEqual(self.invoke("save_config", {"config": config}), {"value": None})
        [_, request] = self.stand_in.wait_for_updates(2)
        self.assertEqual(request.query, {"hostname": ["b.velmora.test"]})
        self.assertEqual(request.credentials(), "bob:new")
        # A record without a family (as a 2.0.0 page sends it) stores the one request of today.
        self.assertEqual(self.invoke("get_config"), {"value": dict(config, address_family="auto")})

    def test_the_tray_language_follows_the_page(self):
        self.assertEqual([label for _, _, label in self.item.menu()],
                         ["Ustawienia", "Aktualizuj teraz", "Zakończ"])
        self.assertEqual(self.invoke("set_tray_lang", {"lang": "fr"}), {"value": None})
        wait_until(lambda: [label for _, _, label in self.item.menu()] ==
                   ["Paramètres", "Mettre à jour", "Quitter"], 10, "French labels")
        count = len(self.stand_in.wait_for_updates(2))  # publishing the settings runs a cycle
        self.item.click("update")
        self.stand_in.wait_for_updates(count + 1)

    def test_unsaved_input_survives_closing_the_window(self):
        self.item.click("settings")
        wait_until(window_viewable, 10, "the settings window on screen")
        self.page.run("document.querySelector('input[type=password]').value = 'draft';"
                      "done(true);")
        close_settings_window()
        wait_until(lambda: not window_viewable(), 10, "the window to hide")
        self.item.activate()
        wait_until(window_viewable, 10, "the window again")
        self.assertEqual(
            self.page.run("done(document.querySelector('input[type=password]').value)"), "draft")

    def test_links_open_only_with_an_allowed_scheme(self):
        refused = {
            "file:///etc/passwd": "refused to open file:///etc/passwd: not a web, mail or "
                                  "telephone address",
            "javascript:alert(1)": "refused to open javascript:alert(1): not a web, mail or "
                                   "telephone address",
            "https://": "refused to open https://: not a web, mail or telephone address",
        }
        for address, message in refused.items():
            with self.subTest(address):
                self.assertEqual(self.page.run(OPEN, address), {"error": message})
        self.assertEqual(self.page.run(OPEN, "https://velmora.test/download"), {"value": None})
        self.assertEqual(self.page.run(OPEN, "mailto:help@velmora.test"), {"value": None})

        def opened():
            if not os.path.exists(self.opened):
                return None
            with open(self.opened) as f:
                lines = f.read().split()
            return lines if len(lines) == 2 else None
        self.assertEqual(sorted(wait_until(opened, 10, "the link handler")),
                         ["https://velmora.test/download", "mailto:help@velmora.test"])

    def test_no_new_windows_and_no_navigation_away(self):
        outcome = self.page.run("""
            const w = window.open('https://velmora.test/', '_blank');
            const a = document.createElement('a');
            a.href = 'app://localhost/index.html?other'; a.target = '_blank';
            document.body.append(a); a.click(); a.remove();
            done(w === null);""")
        self.assertTrue(outcome, "window.open gives no window")
        pump(1)
        self.assertEqual(len(self.page.window_handles), 1)
        self.page.run("location.href = 'https://velmora.test/'; setTimeout(() => done(), 500);")
        pump(1)
        self.assertEqual(self.page.current_url, "app://localhost/index.html")
        self.assertEqual(self.invoke("get_version"), {"value": "2.0.0"}, "the page lives on")

    def test_frames_never_reach_the_bridge(self):
        # Whatever a frame would load, its script would report to the page; none may run.
        outcome = self.page.run("""
            const reports = [];
            window.addEventListener('message', (e) => reports.push(String(e.data)));
            const probe = "<script>try { parent.velmora.invoke('get_version').then(" +
                "(v) => parent.postMessage('invoked ' + v, '*'), " +
                "(e) => parent.postMessage('refused ' + e.message, '*')); } " +
                "catch (e) { parent.postMessage('threw ' + e, '*'); }<\\/script>";
            const frames = [
              Object.assign(document.createElement('iframe'), { srcdoc: probe }),
              Object.assign(document.createElement('iframe'),
                            { src: 'app://localhost/index.html' }),
              Object.assign(document.createElement('iframe'),
                            { src: 'data:text/html,' + encodeURIComponent(probe) }),
            ];
            frames.forEach((f) => document.body.append(f));
            setTimeout(() => done({
              reports,
              inner: frames.map((f) => {
                try { return f.contentWindow.velmora === undefined &&
                             f.contentDocument.querySelectorAll('script').length === 0; }
                catch (e) { return 'cross-origin'; }
              }),
            }), 1500);""")
        self.assertEqual(outcome["reports"], [], "no script ran inside a frame")
        self.assertEqual(outcome["inner"][:2], [True, True])


if __name__ == "__main__":
    main()
