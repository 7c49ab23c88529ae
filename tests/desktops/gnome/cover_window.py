"""A plain window of one colour that fills the screen below the top bar: it covers whatever
window was there, and every pixel of it that shows is easy to count."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

COLOUR = "#ff00ff"

window = Gtk.Window(title=sys.argv[1] if len(sys.argv) > 1 else "Cover")
window.set_decorated(False)
style = Gtk.CssProvider()
style.load_from_data(f"window {{ background-color: {COLOUR}; }}".encode())
window.get_style_context().add_provider(style, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
window.connect("destroy", Gtk.main_quit)
window.maximize()
window.show_all()
Gtk.main()
