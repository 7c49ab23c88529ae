"""GNOME Shell 43, headless on Wayland, with the AppIndicator extension as the status-area host,
seen and driven through the shell's own D-Bus interfaces.

- It runs as an unprivileged user in a D-Bus session of the test's own, with a private system
  bus (it dies without one) and logind hidden behind a tmpfs in a mount namespace of its own,
  so that it takes its stand-in login manager.
- Windows: org.gnome.Shell.Introspect.GetWindows; screenshots: org.gnome.Shell.Screenshot. Both
  answer only callers that own an allow-listed name, which the test's connection takes.
- The pointer and keyboard: an org.gnome.Mutter.RemoteDesktop session. Without a screen-cast
  stream only relative motion exists: every move pushes the pointer into the bottom-left corner
  first and goes from there.
"""
import collections
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import desktop_common as dc  # noqa: E402
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

EXTENSION = "ubuntu-appindicators@ubuntu.com"
EXTENSION_DIR = f"/usr/share/gnome-shell/extensions/{EXTENSION}"
SCREEN = (1280, 800)
# A name that the shell's screenshot and introspection services answer.
ALLOWED_NAME = "org.freedesktop.impl.portal.desktop.gtk"
EVDEV_BUTTONS = {dc.LEFT: 0x110, dc.RIGHT: 0x111, dc.MIDDLE: 0x112}
CALL_TIMEOUT_MS = 10000
EXTENSION_ENABLED = 1  # org.gnome.Shell.Extensions' state of an extension that runs

SETTINGS = [
    ("org.gnome.shell", "disable-user-extensions", "false"),
    ("org.gnome.shell", "enabled-extensions", f"['{EXTENSION}']"),
    # Menus and windows appear at once, so a screenshot sees them whole.
    ("org.gnome.desktop.interface", "enable-animations", "false"),
    # The pointer goes through a corner on its way to a target: no overview there.
    ("org.gnome.desktop.interface", "enable-hot-corners", "false"),
    # Nothing dims or locks the screen during a long test.
    ("org.gnome.desktop.session", "idle-delay", "uint32 0"),
    ("org.gnome.desktop.screensaver", "lock-enabled", "false"),
    # No banner over the top bar or the menus in a screenshot.
    ("org.gnome.desktop.notifications", "show-banners", "false"),
]


def require_installed():
    dc.require_programs("gnome-shell", "gsettings", "dbus-daemon", "unshare", "setpriv", "mount")
    if not os.path.isfile(os.path.join(EXTENSION_DIR, "metadata.json")):
        print(f"not installed: {EXTENSION_DIR}: skipped", flush=True)
        sys.exit(dc.SKIPPED_STATUS)


class GnomeShell(dc.Desktop):
    """The shell as user; its programs run under processes, its folders are added to folders
    as they are made (the caller removes them once the programs have ended)."""

    def __init__(self, processes, folders, user=dc.UNPRIVILEGED):
        self.processes, self.user = processes, user
        self.folder = dc.user_folder(user, "velmora-gnome-")  # its home and runtime folder
        folders.append(self.folder)
        system_folder = dc.user_folder(user, "velmora-gnome-system-")
        folders.append(system_folder)
        self.session = dc.BusDaemon(processes, self.folder, user)
        system = dc.BusDaemon(processes, system_folder, user)
        self.env = {
            "PATH": "/usr/bin:/bin", "HOME": self.folder, "XDG_RUNTIME_DIR": self.folder,
            "DBUS_SESSION_BUS_ADDRESS": self.session.address,
            "DBUS_SYSTEM_BUS_ADDRESS": system.address, "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": "GNOME", "LANG": "C.UTF-8",
        }
        self.setpriv = ["setpriv", f"--reuid={user[0]}", f"--regid={user[1]}",
                        "--clear-groups", "--"]
        for schema, key, value in SETTINGS:
            subprocess.run(self.setpriv + ["gsettings", "set", schema, key, value],
                           env=self.env, check=True, timeout=30)
        self.bus = self.session.connect()
        self._own_allowed_name()
        self.process = processes.start(
            "gnome-shell",
            ["unshare", "--mount", "--", "sh", "-c",
             'if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd || exit 1; fi; '
             'exec "$@"', "sh"] + self.setpriv +
            ["gnome-shell", "--headless", "--wayland", "--no-x11",
             "--virtual-monitor", "%dx%d" % SCREEN], self.env)
        self.wayland_display = os.path.join(self.folder, "wayland-0")
        dc.wait_until(lambda: self._running() and self.owner("org.gnome.Shell")
                      and self.owner("org.kde.StatusNotifierWatcher"), 60,
                      "GNOME Shell and the extension's watcher on the bus", step=0.2)
        dc.wait_until(lambda: self._running() and self._extension_state() == EXTENSION_ENABLED,
                      30, "the AppIndicator extension to be enabled", step=0.2)
        self._start_remote_desktop()
        self.leave_overview()

    # --- the shell's process and bus ---

    def _running(self):
        if self.process.poll() is not None:
            raise AssertionError(f"gnome-shell ended with status {self.process.returncode}:\n"
                                 + self.output()[-3000:])
        return True

    def output(self):
        """What gnome-shell wrote to stdout and stderr so far (its log: there is no journal)."""
        return self.processes.output_of("gnome-shell")

    def call(self, name, path, interface, method, args=None, reply_type=None):
        reply = self.bus.call_sync(name, path, interface, method, args,
                                   GLib.VariantType(reply_type) if reply_type else None,
                                   Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        return reply.unpack() if reply is not None else None

    def owner(self, name):
        return dc.name_owner(self.bus, name)

    def _own_allowed_name(self):
        owned = []
        Gio.bus_own_name_on_connection(self.bus, ALLOWED_NAME, Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: owned.append(True), None)
        dc.wait_until(lambda: owned, 10, f"the name {ALLOWED_NAME}")

    def _extension_state(self):
        try:
            info = self.call("org.gnome.Shell", "/org/gnome/Shell",
                             "org.gnome.Shell.Extensions", "GetExtensionInfo",
                             GLib.Variant("(s)", (EXTENSION,)), "(a{sv})")[0]
        except GLib.Error:
            return None
        return info.get("state")

    def _shell_property(self, name):
        return self.call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                         "Get", GLib.Variant("(ss)", ("org.gnome.Shell", name)), "(v)")[0]

    def overview_active(self):
        return self._shell_property("OverviewActive")

    def leave_overview(self):
        """The shell starts in the overview, which covers the windows; Escape leaves it. It
        shows the overview only when its start-up is over, which it logs."""
        dc.wait_until(lambda: self._running() and "GNOME Shell started" in self.output(), 30,
                      "the shell's start-up to end", step=0.2)

        def left():
            if not self.overview_active():
                return True
            self.key(0xff1b)  # Escape
            return False
        dc.wait_until(left, 20, "the shell to leave the overview", step=0.5)

    # --- input ---

    def _start_remote_desktop(self):
        path = self.call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                         "org.gnome.Mutter.RemoteDesktop", "CreateSession", None, "(o)")[0]
        self.remote = path
        self._remote("Start")

    def _remote(self, method, args=None):
        self.call("org.gnome.Mutter.RemoteDesktop", self.remote,
                  "org.gnome.Mutter.RemoteDesktop.Session", method, args)

    def move(self, x, y):
        # Relative motion stops at the screen's edges: from a corner the way to (x, y) is
        # known. The bottom-left one, where nothing reacts to the pointer: in the top-left one
        # the Activities button would close an open menu.
        corner = (0, SCREEN[1] - 1)
        self._remote("NotifyPointerMotionRelative",
                     GLib.Variant("(dd)", (-4 * SCREEN[0], 4 * SCREEN[1])))
        self._remote("NotifyPointerMotionRelative",
                     GLib.Variant("(dd)", (x - corner[0], y - corner[1])))

    def press(self, button):
        self._remote("NotifyPointerButton", GLib.Variant("(ib)", (EVDEV_BUTTONS[button], True)))

    def release(self, button):
        self._remote("NotifyPointerButton", GLib.Variant("(ib)", (EVDEV_BUTTONS[button], False)))

    def double_click(self, x, y, button=dc.LEFT):
        self.move(x, y)
        time.sleep(0.1)
        for _ in range(2):  # well within the shell's double-click time (400 ms)
            self.press(button)
            self.release(button)
            time.sleep(0.05)

    def key(self, keysym):
        for pressed in (True, False):
            self._remote("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, pressed)))

    # --- what is on screen ---

    def windows(self):
        found = self.call("org.gnome.Shell.Introspect", "/org/gnome/Shell/Introspect",
                          "org.gnome.Shell.Introspect", "GetWindows", None, "(a{ta{sv}})")[0]
        return [dc.Window(props.get("title"), props.get("wm-class"), None,
                          props.get("has-focus", False), not props.get("is-hidden", True), False)
                for _, props in sorted(found.items())]

    def window_sizes(self, title=dc.WINDOW_TITLE):
        """(width, height) of each window titled title, its frame without the shadow."""
        found = self.call("org.gnome.Shell.Introspect", "/org/gnome/Shell/Introspect",
                          "org.gnome.Shell.Introspect", "GetWindows", None, "(a{ta{sv}})")[0]
        return [(p["width"], p["height"]) for p in found.values() if p.get("title") == title]

    def setting(self, schema, key):
        """A GSettings value as the shell reads it, in GVariant text form."""
        return subprocess.run(self.setpriv + ["gsettings", "get", schema, key], env=self.env,
                              check=True, timeout=30, capture_output=True,
                              text=True).stdout.strip()

    def screenshot(self, area=None):
        """The screen (or area: x, y, width, height) as a Picture."""
        handle, path = tempfile.mkstemp(suffix=".png", dir=self.folder)
        os.close(handle)
        os.chown(path, *self.user)
        try:
            if area:
                done, _ = self.call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                    "org.gnome.Shell.Screenshot", "ScreenshotArea",
                                    GLib.Variant("(iiiibs)", (*area, False, path)), "(bs)")
            else:
                done, _ = self.call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                                    "org.gnome.Shell.Screenshot", "Screenshot",
                                    GLib.Variant("(bbs)", (False, False, path)), "(bs)")
            if not done:
                raise AssertionError("the shell took no screenshot")
            pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
        finally:
            os.unlink(path)
        return picture_of(pixbuf)


def picture_of(pixbuf):
    width, height = pixbuf.get_width(), pixbuf.get_height()
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    pixels = pixbuf.get_pixels()
    rgb = bytearray()
    for y in range(height):
        row = pixels[y * stride:y * stride + width * channels]
        if channels == 3:
            rgb += row
        else:
            line = bytearray(width * 3)
            line[0::3], line[1::3], line[2::3] = row[0::4], row[1::4], row[2::4]
            rgb += line
    return dc.Picture(width, height, bytes(rgb))


class BusRecorder:
    """Every message on the session bus, as the bus's monitor sees it, with the time it arrived:
    what the shell asks of the tray item, in order, and what the item answers and emits."""

    Message = collections.namedtuple(
        "Message", "at kind sender destination path interface member body serial reply_to error")

    KINDS = {Gio.DBusMessageType.METHOD_CALL: "call", Gio.DBusMessageType.METHOD_RETURN: "return",
             Gio.DBusMessageType.ERROR: "error", Gio.DBusMessageType.SIGNAL: "signal"}

    def __init__(self, bus_daemon):
        self.lock = threading.Lock()
        self.messages = []
        self.monitor = bus_daemon.connect()
        self.monitor.add_filter(self._on_message)
        # Asked without blocking: the filter needs the interpreter while the answer arrives.
        done = []
        self.monitor.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                          GLib.Variant("(asu)", ([], 0)), None, Gio.DBusCallFlags.NONE,
                          CALL_TIMEOUT_MS, None,
                          lambda c, result: done.append(c.call_finish(result)))
        dc.wait_until(lambda: done, 15, "the bus to accept the monitor")

    def close(self):
        self.monitor.close_sync(None)

    def _on_message(self, connection, message, incoming):
        if not incoming:
            return message  # BecomeMonitor itself
        if message.get_destination() == connection.get_unique_name() and \
                message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
            return message  # its answer
        # A monitor never answers: the filter takes every other message. The body stays a
        # variant (a picture's pixels would be thousands of numbers) until someone reads it.
        entry = self.Message(time.monotonic(), self.KINDS.get(message.get_message_type()),
                             message.get_sender(), message.get_destination(), message.get_path(),
                             message.get_interface(), message.get_member(), message.get_body(),
                             message.get_serial(), message.get_reply_serial(),
                             message.get_error_name())
        with self.lock:
            self.messages.append(entry)
        return None

    def mark(self):
        """A position in the record: later questions can start there."""
        with self.lock:
            return len(self.messages)

    def snapshot(self, since=0):
        with self.lock:
            return self.messages[since:]

    def calls(self, caller, callees, since=0, member=None):
        """The method calls from caller to any of the bus names callees."""
        return [m for m in self.snapshot(since) if m.kind == "call" and m.sender == caller
                and m.destination in callees and (member is None or m.member == member)]

    def answer_to(self, call):
        """The return or error that answered call, once it came."""
        for m in self.snapshot():
            if m.kind in ("return", "error") and m.reply_to == call.serial and \
                    m.destination == call.sender:
                return m
        return None

    def conversation(self, host, item, item_names, since=0, start=None):
        """What host and the item (unique name item, also reachable as item_names) said to
        each other from since on: one line per call, answer and signal of the item, with its
        time after start."""
        start = start if start is not None else time.monotonic()
        lines = []
        for m in self.snapshot(since):
            when = f"{m.at - start:+8.3f} s"
            if m.kind == "call" and m.sender == host and m.destination in item_names:
                lines.append(f"{when}  shell -> item  {m.member}({arguments(m.body)})")
            elif m.kind in ("return", "error") and m.sender == item and m.destination == host:
                what = "error " + m.error if m.kind == "error" else "return"
                lines.append(f"{when}  item -> shell  {what} {arguments(m.body)}")
            elif m.kind == "signal" and m.sender == item and m.path != "/org/freedesktop/DBus":
                lines.append(f"{when}  item emits     {m.member}({arguments(m.body)})")
            elif m.kind == "call" and m.sender == item and m.destination not in (
                    "org.freedesktop.DBus", None):
                lines.append(f"{when}  item calls     {m.member}({arguments(m.body)})")
        return lines


def arguments(body, limit=110):
    text = "" if body is None else ", ".join(body.get_child_value(i).print_(False)
                                             for i in range(body.n_children()))
    return text if len(text) <= limit else text[:limit - 3] + "..."


# --- reading screenshots -----------------------------------------------------------------------

def count_colour(picture, colour, area):
    """How many pixels in area (x, y, width, height) have exactly colour (r, g, b)."""
    x0, y0, w, h = area
    rows = b"".join(picture.rgb[((y0 + y) * picture.width + x0) * 3:
                                ((y0 + y) * picture.width + x0 + w) * 3] for y in range(h))
    found = -1
    for channel, value in enumerate(colour):
        table = bytes(1 if i == value else 0 for i in range(256))
        mask = int.from_bytes(rows[channel::3].translate(table), "big")
        found = mask if found == -1 else found & mask
    return bin(found).count("1")


def text_rows(picture, box, threshold=120):
    """The rows of light text on a dark menu within box: (x, y, width, height) of each band of
    lines that hold light grey pixels (every channel above threshold), top to bottom."""
    x0, y0, w, h = box
    spans = []
    for y in range(y0, y0 + h):
        xs = [x for x in range(x0, x0 + w) if min(picture.pixel(x, y)) > threshold]
        spans.append((y, min(xs), max(xs)) if xs else None)
    rows, current = [], []
    for span in spans + [None]:
        if span is not None:
            current.append(span)
            continue
        if current:
            left = min(s[1] for s in current)
            right = max(s[2] for s in current)
            rows.append((left, current[0][0], right - left + 1, len(current)))
            current = []
    return rows


def ink_widths(texts, font):
    """The width in pixels of each text's ink, set in font (a Pango description such as
    "Cantarell 11") at 96 dots an inch, as the shell sets its menus."""
    import gi
    import warnings
    gi.require_version("Pango", "1.0")
    gi.require_version("PangoFT2", "1.0")
    with warnings.catch_warnings():  # the bindings' importer warns about its own fallback
        warnings.simplefilter("ignore", ImportWarning)
        from gi.repository import Pango, PangoFT2
    font_map = PangoFT2.FontMap.new()
    font_map.set_resolution(96, 96)
    context = Pango.FontMap.create_context(font_map)
    widths = []
    for text in texts:
        layout = Pango.Layout.new(context)
        layout.set_font_description(Pango.FontDescription.from_string(font))
        layout.set_text(text, -1)
        ink, _ = layout.get_pixel_extents()
        widths.append(ink.width)
    return widths
