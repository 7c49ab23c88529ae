"""Takes the README's picture of the settings window: the first start in English of the program
named by VELMORA_E2E_BINARY (the release build shows the release domain), under an X server
of its own.

    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \\
        env VELMORA_E2E_BINARY=build/velmora-client \\
            VELMORA_E2E_CERTS=build/tests/e2e/test-ca VELMORA_E2E_ICONS=src/tray-icons \\
        /usr/bin/python3 tests/e2e/screenshot.py docs/screenshot-en.png

No screenshot program is needed: GDK reads the window's pixels from the X server.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402
from velmora_e2e import Home, Program, StandIn, TrayHost, pump, session_bus, wait_until  # noqa: E402
from velmora_e2e import window_viewable  # noqa: E402


def main():
    bus = session_bus()
    host = TrayHost(bus)
    stand_in = StandIn()
    home = Home()
    try:
        program = Program(home.environment(stand_in, LANGUAGE="en"))
        host.wait_for_item(program.pid, timeout=30)
        wait_until(window_viewable, 30, "the settings window")
        pump(3)  # the page's first paint and its first answers from the bridge
        root = Gdk.get_default_root_window()
        picture = Gdk.pixbuf_get_from_window(root, 0, 0, 480, 740)
        picture.savev(sys.argv[1], "png", [], [])
        program.stop()
    finally:
        stand_in.close()
        host.close()
        home.close()


if __name__ == "__main__":
    main()
