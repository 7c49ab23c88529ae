"""Saves a picture of the whole X screen as PNG: python3 screenshot.py OUT.png.

Used under Xvfb, where no screenshot program is installed; GDK reads the root window.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def main():
    root = Gdk.get_default_root_window()
    if root is None:
        sys.exit("no display")
    width, height = root.get_width(), root.get_height()
    if len(sys.argv) > 2:  # x,y,w,h: a part of the screen only
        x, y, width, height = (int(v) for v in sys.argv[2].split(","))
    else:
        x = y = 0
    picture = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    picture.savev(sys.argv[1], "png", [], [])


if __name__ == "__main__":
    main()
