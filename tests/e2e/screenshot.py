"""Takes the README's pictures of the settings window, in English and in German, with a couple of
host names stored: docs/screenshot-en.png and docs/screenshot-de.png. Each picture comes from a
start of its own of the end-to-end test build (its update requests go to a stand-in of the
service on 127.0.0.1, so nothing leaves the machine), under an X server of its own.

    cmake --build build -j2 --target velmora-client-e2e
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \\
        env VELMORA_E2E_BINARY=build/tests/e2e/velmora-client-e2e \\
            VELMORA_E2E_CERTS=build/tests/e2e/test-ca VELMORA_E2E_ICONS=build/tray-icons \\
        /usr/bin/python3 tests/e2e/screenshot.py docs

No screenshot program is needed: GDK reads the window's pixels from the X server.
"""
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402
from velmora_e2e import Home, Program, StandIn, TrayHost, pump, session_bus  # noqa: E402
from velmora_e2e import wait_until, window_viewable  # noqa: E402

LANGUAGES = ("en", "de")
HOSTS = ["home.velmora.example", "nas.velmora.example"]
WIDTH, HEIGHT = 480, 740  # the window's default size; with no window manager it sits at 0, 0


def take(host, stand_in, lang, path):
    home = Home()
    try:
        home.write_settings(HOSTS, username="me", password="secret", lang=lang)
        program = Program(home.environment(stand_in))
        try:
            host.wait_for_item(program.pid, timeout=30).activate()
            wait_until(window_viewable, 30, "the settings window")
            pump(3)  # the page's first paint and its first answers from the bridge
            root = Gdk.get_default_root_window()
            picture = Gdk.pixbuf_get_from_window(root, 0, 0, WIDTH, HEIGHT)
            picture.savev(path, "png", [], [])
        finally:
            program.stop()
            wait_until(lambda: not window_viewable(), 10, "the window to go")
    finally:
        home.close()


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "docs"
    bus = session_bus()
    host = TrayHost(bus)
    stand_in = StandIn()
    try:
        for lang in LANGUAGES:
            path = os.path.join(folder, f"screenshot-{lang}.png")
            take(host, stand_in, lang, path)
            print(path, flush=True)
    finally:
        stand_in.close()
        host.close()


if __name__ == "__main__":
    main()
