"""The settings page inside the real program reaches nothing but its own files: whatever a script
in it aims at a listener on this machine (a picture, fetch, a beacon, a WebSocket and the other
ways a page loads things) never connects, the page's policy is what stops it, and the page's own
script, style, picture and controls keep working. Needs a test build made with
VELMORA_WEBDRIVER=ON; otherwise the tests are skipped."""
import base64
import hashlib
import json
import os
import re
import socket
import threading
import time
import unittest

from selenium.webdriver.common.by import By
from velmora_e2e import BINARY, EndToEnd, main, pump, wait_until
from webdriver import PageSession, driver_available

ENABLED = os.environ.get("VELMORA_E2E_WEBDRIVER") == "true" and driver_available()
PAGE_MARKUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui",
                           "index.html")

# Each attempt loads from a listener of its own, so that a report or a connection names it; its
# code has `url` (http://127.0.0.1:PORT/attempt) and `port`. With each, the directive that must
# stop it; None for the links whose feature is off, which then make no request to report.
ATTEMPTS = {
    "picture": ("img-src", "new Image().src = url;"),
    "fetch": ("connect-src", "fetch(url).catch(() => {});"),
    "beacon": ("connect-src", "navigator.sendBeacon(url, 'a body that makes it a POST');"),
    "websocket": ("connect-src", "new WebSocket('ws://127.0.0.1:' + port + '/attempt');"),
    "xhr": ("connect-src", "const x = new XMLHttpRequest(); x.open('GET', url); x.send();"),
    "event source": ("connect-src", "new EventSource(url);"),
    "stylesheet": ("style-src", "add('link', { rel: 'stylesheet', href: url });"),
    "script file": ("script-src", "add('script', { src: url });"),
    "font": ("font-src", "new FontFace('attempt', 'url(' + url + ')').load().catch(() => {});"),
    "frame": ("frame-src", "add('iframe', { src: url });"),
    "object": ("object-src", "add('object', { data: url });"),
    "preload": (None, "add('link', { rel: 'preload', as: 'style', href: url });"),
    "preconnect": (None, "add('link', { rel: 'preconnect', href: url });"),
    "dns prefetch": (None, "add('link', { rel: 'dns-prefetch', href: url });"),
}

# The policy refuses eval and new Function in the page, so each case's code is written into the
# script that WebDriver runs rather than handed to the page as text.
REPORTS = """
window.reports = [];
document.addEventListener('securitypolicyviolation', (e) => window.reports.push({
  directive: e.effectiveDirective, blocked: e.blockedURI, policy: e.originalPolicy,
  disposition: e.disposition }));
const add = (tag, properties) => {
  const element = Object.assign(document.createElement(tag), properties);
  document.body.append(element);
  return element;
};
"""


def attempts_script(ports):
    """Runs every attempt against its own listener; answers with what each did (ran or threw)."""
    parts = [REPORTS, "const outcomes = {};"]
    for name, (_, code) in ATTEMPTS.items():
        port = ports[name]
        parts.append(f"""
try {{
  const port = {port}, url = 'http://127.0.0.1:{port}/attempt';
  {code}
  outcomes[{json.dumps(name)}] = 'ran';
}} catch (e) {{
  outcomes[{json.dumps(name)}] = 'threw ' + e.name;
}}""")
    parts.append("done(outcomes);")
    return "\n".join(parts)


# Code that the page itself may not run or apply: each leaves a mark if it takes effect. The
# directive that must stop it and the report's name for what it stopped.
INLINE = {
    "inline script": ("script-src", "inline", """
        add('script', { textContent: 'window.marks.push("inline script")' });"""),
    "eval": ("script-src", "eval", """
        try { eval('window.marks.push("eval")'); } catch (e) {}"""),
    "new Function": ("script-src", "eval", """
        try { new Function('window.marks.push("new Function")')(); } catch (e) {}"""),
    "handler attribute": ("script-src", "inline", """
        const b = add('button', {}); b.setAttribute('onclick', 'window.marks.push("handler")');
        b.click();"""),
    "style element": ("style-src", "inline", """
        add('style', { textContent: 'body { outline: 7px solid rgb(1, 2, 3); }' });"""),
    "style attribute": ("style-src", "inline", """
        add('div', { id: 'styled' }).setAttribute('style', 'width: 123px');"""),
}

# What the web view offers the page, as the page sees it, and what it must see: none of what
# the page never uses, and the local storage that keeps its language.
UNUSED = {
    "WebGL": ("['webgl', 'webgl2'].some((k) => document.createElement('canvas').getContext(k))",
              False),
    "Web Audio": ("typeof AudioContext", "undefined"),
    "audio and video": ("typeof document.createElement('video').play", "undefined"),
    "camera and microphone": ("typeof navigator.mediaDevices", "undefined"),
    "WebRTC": ("typeof RTCPeerConnection", "undefined"),
    "encrypted media": ("typeof navigator.requestMediaKeySystemAccess", "undefined"),
    "media capabilities": ("typeof navigator.mediaCapabilities", "undefined"),
    "managed media source": ("typeof ManagedMediaSource", "undefined"),
    "IndexedDB": ("typeof indexedDB", "undefined"),
    "full screen": ("Boolean(document.fullscreenEnabled)", False),
    "service workers": ("typeof navigator.serviceWorker", "undefined"),
    "shared workers": ("typeof SharedWorker", "undefined"),
    "notifications": ("typeof Notification", "undefined"),
    "geolocation": ("typeof navigator.geolocation", "undefined"),
    "gamepads": ("typeof navigator.getGamepads", "undefined"),
    "DNS prefetch": ("document.createElement('link').relList.supports('dns-prefetch')", False),
    "preconnect": ("document.createElement('link').relList.supports('preconnect')", False),
    "preload": ("document.createElement('link').relList.supports('preload')", False),
    "local storage": ("typeof localStorage.getItem", "function"),
}


def inline_script():
    parts = [REPORTS, "window.marks = [];"]
    parts += [f"{{ {code} }}" for _, _, code in INLINE.values()]
    parts.append("setTimeout(() => done(null), 300);")
    return "\n".join(parts)


class Listeners:
    """A TCP listener on loopback per name, each recording every connection it accepts with the
    first line sent on it."""

    def __init__(self, names):
        self._connections = []
        self._lock = threading.Lock()
        self._sockets = {}
        for name in names:
            server = socket.create_server(("127.0.0.1", 0))
            server.settimeout(0.2)
            self._sockets[name] = server
        self.ports = {name: s.getsockname()[1] for name, s in self._sockets.items()}
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._serve, args=(name, s), daemon=True)
                         for name, s in self._sockets.items()]
        for thread in self._threads:
            thread.start()

    def _serve(self, name, server):
        while not self._stop.is_set():
            try:
                connection, _ = server.accept()
            except (socket.timeout, OSError):
                continue
            with connection:
                connection.settimeout(1)
                try:
                    first = connection.recv(200)
                except OSError:
                    first = b""
            with self._lock:  # the request line says what came, if anything was sent
                self._connections.append((name, first.split(b"\r\n")[0].decode(errors="replace")))

    def forget(self):
        with self._lock:
            self._connections.clear()

    def reached(self):
        with self._lock:
            return list(self._connections)

    def close(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(5)
        for server in self._sockets.values():
            server.close()


def source_hash(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


def expected_policy():
    """The policy the page must carry, by directive; the inline script and style by the hash of
    their text in the page's markup."""
    with open(PAGE_MARKUP, encoding="utf-8") as f:
        markup = f.read()
    [script] = re.findall(r"<script>(.*?)</script>", markup, re.S)
    [style] = re.findall(r"<style>(.*?)</style>", markup, re.S)
    return {
        "default-src": ["'none'"],
        "script-src": ["'self'", source_hash(script)],
        "style-src": [source_hash(style)],
        "img-src": ["'self'"],
        "form-action": ["'none'"],
        "frame-src": ["'none'"],
        "child-src": ["'none'"],
        "frame-ancestors": ["'none'"],
        "base-uri": ["'none'"],
        "object-src": ["'none'"],
    }


def directives(policy):
    parsed = {}
    for part in policy.split(";"):
        words = part.split()
        if words:
            parsed[words[0]] = words[1:]
    return parsed


@unittest.skipUnless(ENABLED, "the test build does not allow WebDriver (VELMORA_WEBDRIVER=OFF)")
class PageIsolation(EndToEnd):
    def setUp(self):
        super().setUp()
        self.home.write_settings(["a.velmora.test"], username="anna", password="pw", lang="pl")
        self.listeners = Listeners(ATTEMPTS)
        self.addCleanup(self.listeners.close)
        self.page = PageSession(BINARY, self.home.environment(self.stand_in))
        self.addCleanup(self.page.end)
        self.host.wait_for_any_item()
        wait_until(lambda: self.page.run("done(document.readyState)") == "complete", 15,
                   "the page to load")
        wait_until(lambda: self.shown_text("#app-version") == "v2.0.0", 15,
                   "the page's script to fill in the version")

    def shown_text(self, css):
        return self.page.find_element(By.CSS_SELECTOR, css).text

    def reports(self):
        return self.page.run("done(window.reports)")

    def reported(self):
        """The first policy report naming each attempt's listener, by attempt."""
        found = {}
        for report in self.reports():
            for name, port in self.listeners.ports.items():
                if f":{port}" in report["blocked"]:
                    found.setdefault(name, report)
        return found

    def test_nothing_reaches_a_listener_and_the_policy_says_why(self):
        # The listeners do record a connection: nothing below passes for want of one.
        with socket.create_connection(("127.0.0.1", self.listeners.ports["fetch"]), 5) as probe:
            probe.sendall(b"probe")
        wait_until(lambda: self.listeners.reached() == [("fetch", "probe")], 5,
                   "the listener to record the test's own connection")
        self.listeners.forget()

        outcomes = self.page.run(attempts_script(self.listeners.ports))
        self.assertEqual(set(outcomes), set(ATTEMPTS), "every attempt was made")
        governed = {name: directive for name, (directive, _) in ATTEMPTS.items() if directive}
        # Reports come as each attempt is stopped; whatever was let through meanwhile has had
        # time to connect once they are all in, or once the wait is over.
        deadline = time.monotonic() + 10
        while not governed.keys() <= self.reported().keys() and time.monotonic() < deadline:
            pump(0.2)
        pump(1.5)
        self.assertEqual(self.listeners.reached(), [], "no attempt connected")

        found = self.reported()
        self.assertEqual(sorted(governed.keys() - found.keys()), [],
                         "attempts that the policy did not report stopping")
        expected = expected_policy()
        for name, directive in governed.items():
            with self.subTest(name):
                report = found[name]
                # The engine names the element's own directive where there is one (…-elem).
                self.assertIn(report["directive"], (directive, directive + "-elem"))
                self.assertEqual(report["disposition"], "enforce")
                self.assertEqual(directives(report["policy"]), expected)
        self.assertEqual(self.page.run(
            "done(document.querySelectorAll('meta[http-equiv]').length)"), 0,
            "the policy comes with the response, not from the markup")

    def test_inline_code_neither_runs_nor_styles(self):
        self.page.run(inline_script())
        effect = self.page.run("""done({
            marks: window.marks,
            outline: getComputedStyle(document.body).outlineWidth,
            width: getComputedStyle(document.getElementById('styled')).width })""")
        self.assertEqual(effect["marks"], [], "no inline script, eval or handler ran")
        self.assertNotEqual(effect["outline"], "7px", "the added style element applies not")
        self.assertNotEqual(effect["width"], "123px", "the style attribute applies not")
        seen = [(report["directive"], report["blocked"]) for report in self.reports()]
        for name, (directive, blocked, _) in INLINE.items():
            with self.subTest(name):
                self.assertTrue(any(d.startswith(directive) and b == blocked for d, b in seen),
                                f"no {directive} report of {blocked}: {seen}")

    def test_the_web_view_offers_nothing_the_page_does_not_use(self):
        offered = self.page.run(
            "done({" + ", ".join(f"{json.dumps(name)}: {code}"
                                 for name, (code, _) in UNUSED.items()) + "})")
        self.assertEqual(offered, {name: value for name, (_, value) in UNUSED.items()})

    def test_the_page_keeps_its_own_script_style_picture_and_controls(self):
        # Attempts first, then the page is used as a person uses it.
        self.page.run(attempts_script(self.listeners.ports))
        own = self.page.run("""
            const logo = document.querySelector('img.logo');
            done({ logo: logo.complete && logo.naturalWidth,
                   background: getComputedStyle(document.body).backgroundColor,
                   languages: Object.fromEntries(Object.entries(TRANSLATIONS).map(
                     ([code, table]) => [code, [table.subtitle, table.btn_save]])) });""")
        self.assertGreater(own["logo"], 0, "the page's own picture is shown")
        self.assertEqual(own["background"], "rgb(0, 16, 46)", "the page's own style applies")
        self.assertEqual(len(own["languages"]), 12)

        def shown():
            return [self.shown_text(".subtitle"), self.shown_text("#save-btn")]
        self.assertEqual(shown(), own["languages"]["pl"])
        for code, texts in own["languages"].items():
            with self.subTest(code):
                self.page.find_element(By.CSS_SELECTOR,
                                       f'#lang-select option[value="{code}"]').click()
                wait_until(lambda: shown() == texts, 5, f"the page in {code}")
        rows = len(self.page.find_elements(By.CSS_SELECTOR, ".host-input"))
        self.page.find_element(By.CSS_SELECTOR, "#add-host").click()
        wait_until(lambda: len(self.page.find_elements(By.CSS_SELECTOR, ".host-input"))
                   == rows + 1, 5, "a new host row")
        self.assertEqual(self.listeners.reached(), [], "no attempt connected")


if __name__ == "__main__":
    main()
