"""What the tests inside real desktops stand on, under X11 and Wayland alike.

- Processes: `Processes` starts programs (as root or as an unprivileged user, which compositors
  that refuse root need) and ends every one of them, also when a test fails.
- A D-Bus session of the test's own (`BusDaemon`) that root and the unprivileged user may both
  join, and `CallLog`, a monitor on it that records the method calls that hosts make on the
  tray item and its menu, with the calling process.
- The desktop's view (`Desktop`: `X11Desktop` for an X server with an EWMH window manager,
  `SwayDesktop` for sway): `windows()` lists the top-level windows as `Window` records (title,
  app id or WM_CLASS, pid, focused, visible, urgent), `screenshot()` gives a `Picture`,
  `click(x, y, button)` presses and releases a pointer button there.
- `Picture` finds a tray picture on screen by its colours and tells where two screenshots
  differ.

The program under test, its settings home, the HTTPS stand-in of the service and the reference
pictures come from tests/e2e/velmora_e2e.py. Every wait is bounded.
"""
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import psutil  # noqa: E402
import velmora_e2e  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402
from velmora_e2e import SKIPPED_STATUS, end_process, wait_until  # noqa: E402,F401

WINDOW_TITLE = velmora_e2e.WINDOW_TITLE
APP_ID = "velmora-client"
UNPRIVILEGED = (65534, 65534)  # nobody, nogroup: sway refuses to run as root
LEFT, MIDDLE, RIGHT = 1, 2, 3  # pointer buttons as X numbers them


def require_programs(*names):
    """Exits with CTest's skip status when a program of the desktop is not installed; only a
    missing package may skip a test."""
    missing = [name for name in names if shutil.which(name) is None]
    if missing:
        print(f"not installed: {', '.join(missing)}: skipped", flush=True)
        sys.exit(SKIPPED_STATUS)


def log(text):
    print(text, flush=True)


def name_owner(bus, name):
    """The unique name that owns `name` on the bus, or None when nobody does."""
    try:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner", GLib.Variant("(s)", (name,)),
                              GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None)
    except GLib.Error:
        return None
    return reply.unpack()[0]


# --- processes -----------------------------------------------------------------------------------

class Processes:
    """Programs that a test started; close() ends them in the reverse order of their start."""

    def __init__(self):
        self.started = []  # (name, Popen, log path)
        self.folder = tempfile.mkdtemp(prefix="velmora-desktop-logs-")

    def start(self, name, argv, env, user=None, **popen):
        """Starts argv with env; as the unprivileged user when user is (uid, gid). What it
        prints goes to a file of its own, shown by output_of()."""
        if user is not None:
            uid, gid = user
            argv = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"] + argv
        path = os.path.join(self.folder, f"{len(self.started)}-{name}.log")
        with open(path, "wb") as output:
            popen.setdefault("stdout", output)
            process = subprocess.Popen(argv, env=env, stdin=popen.pop("stdin", subprocess.DEVNULL),
                                       stderr=output, **popen)
        self.started.append((name, process, path))
        return process

    def output_of(self, name):
        texts = []
        for started, _, path in self.started:
            if started == name:
                with open(path, "rb") as f:
                    texts.append(f.read().decode(errors="replace"))
        return "".join(texts)

    def close(self):
        for _, process, _ in reversed(self.started):
            end_process(process, timeout=5)
            for pipe in (process.stdin, process.stdout):
                if pipe is not None:
                    pipe.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def processes_named(name, **environment):
    """The processes running name whose environment holds the given values."""
    found = set()
    for process in psutil.process_iter(["name"]):
        try:
            if process.info["name"] == name and all(
                    process.environ().get(k) == v for k, v in environment.items()):
                found.add(process.pid)
        except psutil.Error:
            pass
    return found


def user_folder(user, prefix):
    """A fresh 0700 folder that the user owns (a home or an XDG_RUNTIME_DIR)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    if user is not None:
        os.chown(folder, *user)
    return folder


def give_to(user, folder):
    """Hands a folder and everything in it to the user, so that its programs may write there."""
    if user is None:
        return
    for root, dirs, files in os.walk(folder):
        os.chown(root, *user)
        for name in dirs + files:
            os.chown(os.path.join(root, name), *user, follow_symlinks=False)


# --- a D-Bus session of the test's own ---------------------------------------------------------

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <!-- the desktop runs as the unprivileged user; the test, as root, watches and answers -->
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class BusDaemon:
    """A session bus in folder, run as user (None: as the caller). Both the user and root may
    connect: the test reads what the desktop does on it."""

    def __init__(self, processes, folder, user=None, env=None):
        socket = os.path.join(folder, "bus")
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=socket))
        # Services that the bus starts (xfconfd, say) get its environment: the desktop's.
        env = dict(env or {"PATH": "/usr/bin:/bin", "HOME": folder, "XDG_RUNTIME_DIR": folder})
        processes.start("dbus-daemon", ["dbus-daemon", f"--config-file={config}", "--nofork",
                                        "--nopidfile", "--nosyslog"], env, user)
        wait_until(lambda: os.path.exists(socket), 10, "the session bus's socket")
        self.address = f"unix:path={socket}"

    def connect(self):
        return Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


Call = collections.namedtuple("Call", "sender interface member path args serial")


class CallLog:
    """Every method call on the bus to the tray item (its methods and properties), its menu and
    the StatusNotifierWatcher, in order, with the replies to them (GetLayout's labels show what
    the host put in its menu)."""

    INTERFACES = ("org.kde.StatusNotifierItem", "com.canonical.dbusmenu",
                  "org.kde.StatusNotifierWatcher", "org.freedesktop.DBus.Properties")

    def __init__(self, bus_daemon):
        self.lock = threading.Lock()
        self.calls = []
        self.replies = {}  # (destination, reply serial): body
        self.bus = bus_daemon.connect()  # for questions about the callers
        self.monitor = bus_daemon.connect()
        self.monitor.add_filter(self._on_message)
        rules = [f"type='method_call',interface='{i}'" for i in self.INTERFACES]
        rules.append("type='method_call',interface='org.freedesktop.DBus.Properties',"
                     "path='/StatusNotifierItem'")
        rules.append("type='method_call',interface='org.kde.StatusNotifierWatcher'")
        rules.append("type='method_return'")
        # Asked without blocking: the filter needs the interpreter while the reply arrives.
        done = []
        self.monitor.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                          GLib.Variant("(asu)", (rules, 0)), None, Gio.DBusCallFlags.NONE,
                          5000, None, lambda c, result: done.append(c.call_finish(result)))
        wait_until(lambda: done, 10, "the bus to accept the monitor")
        self.pids = {}

    def close(self):
        self.monitor.close_sync(None)
        self.bus.close_sync(None)

    def _on_message(self, connection, message, incoming):
        # A monitor must never answer (the bus would drop it): consume every message here but
        # the replies to the monitor's own calls.
        if not incoming or message.get_destination() == connection.get_unique_name():
            return message
        kind = message.get_message_type()
        body = message.get_body()
        with self.lock:
            if kind == Gio.DBusMessageType.METHOD_CALL:
                if message.get_interface() in self.INTERFACES and (
                        message.get_interface() != "org.freedesktop.DBus.Properties"
                        or message.get_path() == "/StatusNotifierItem"):
                    self.calls.append(Call(message.get_sender(), message.get_interface(),
                                           message.get_member(), message.get_path(),
                                           body.unpack() if body else (), message.get_serial()))
            elif kind == Gio.DBusMessageType.METHOD_RETURN and body is not None:
                key = (message.get_destination(), message.get_reply_serial())
                if any((c.sender, c.serial) == key for c in self.calls[-50:]):
                    self.replies[key] = body.unpack()
        return None

    def snapshot(self):
        with self.lock:
            return list(self.calls)

    def pid_of(self, sender):
        """The process behind a bus name (cached: the host may leave before the report)."""
        if sender not in self.pids:
            try:
                reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                           GLib.Variant("(s)", (sender,)),
                                           GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE,
                                           5000, None)
                self.pids[sender] = reply.unpack()[0]
            except GLib.Error:
                self.pids[sender] = None
        return self.pids[sender]

    def calls_from(self, pids, member=None, since=0):
        """The calls (from index since on) that processes in pids made, of member (a name or a
        tuple of names) if given."""
        members = (member,) if isinstance(member, str) else member
        return [c for c in self.snapshot()[since:]
                if (members is None or c.member in members) and self.pid_of(c.sender) in pids]

    def reply_to(self, call):
        with self.lock:
            return self.replies.get((call.sender, call.serial))

    def describe(self, since=0, names=None):
        """One line per call, for the test's output: who called what with which arguments."""
        names = dict(names or {})
        names.setdefault(os.getpid(), "the test itself")
        lines = []
        for call in self.snapshot()[since:]:
            pid = self.pid_of(call.sender)
            who = (names.get(pid) or velmora_e2e.executable_name(pid)) if pid else None
            args = ", ".join(_short(a) for a in call.args)
            lines.append(f"  {who or call.sender}: {call.interface.split('.')[-1]}."
                         f"{call.member}({args})")
        return "\n".join(lines)


def _short(value):
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def menu_labels(layout_reply):
    """The labels of a GetLayout reply's top-level items, in menu order."""
    _, (_, _, children) = layout_reply
    return [props.get("label") for _, props, _ in children if props.get("type") != "separator"]


# --- pictures ----------------------------------------------------------------------------------

class Picture:
    """An RGB screenshot: width, height and 3 bytes a pixel, row by row."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    @classmethod
    def from_ppm(cls, data):
        """A binary PPM (P6, maxval 255), as grim writes with -t ppm."""
        fields = []
        at = 0
        while len(fields) < 4:
            while data[at:at + 1].isspace():
                at += 1
            if data[at:at + 1] == b"#":
                at = data.index(b"\n", at)
                continue
            end = at
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[at:end])
            at = end
        if fields[0] != b"P6" or fields[3] != b"255":
            raise ValueError("not an 8-bit binary PPM")
        width, height = int(fields[1]), int(fields[2])
        return cls(width, height, data[at + 1:at + 1 + width * height * 3])

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.rgb[at:at + 3])

    def save_ppm(self, path):
        with open(path, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (self.width, self.height) + bytes(self.rgb))

    def save_png(self, path):
        """For a person to look at (the tests never read it back)."""
        from gi.repository import GdkPixbuf
        pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(self.rgb)),
                                                 GdkPixbuf.Colorspace.RGB, False, 8,
                                                 self.width, self.height, self.width * 3)
        pixbuf.savev(path, "png", [], [])

    def difference(self, other, area=None):
        """The box (x, y, width, height) that holds every pixel that differs, or None."""
        x0, y0, w, h = area or (0, 0, self.width, self.height)
        xs, ys = [], []
        for y in range(y0, y0 + h):
            start = (y * self.width + x0) * 3
            row, other_row = self.rgb[start:start + w * 3], other.rgb[start:start + w * 3]
            if row == other_row:
                continue
            ys.append(y)
            for x in range(w):
                if row[x * 3:x * 3 + 3] != other_row[x * 3:x * 3 + 3]:
                    xs.append(x0 + x)
        if not ys:
            return None
        return (min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)

    def find(self, colours, area=None, tolerance=28, min_size=8, max_size=96):
        """Boxes (x, y, width, height) of the connected patches of pixels close to any of
        colours within area, largest first, of a plausible icon's size."""
        x0, y0, w, h = area or (0, 0, self.width, self.height)
        x0, y0 = max(0, x0), max(0, y0)
        w, h = min(w, self.width - x0), min(h, self.height - y0)
        hit = bytearray(w * h)
        for y in range(h):
            start = ((y0 + y) * self.width + x0) * 3
            row = self.rgb[start:start + w * 3]
            for x in range(w):
                r, g, b = row[x * 3], row[x * 3 + 1], row[x * 3 + 2]
                for cr, cg, cb in colours:
                    if abs(r - cr) <= tolerance and abs(g - cg) <= tolerance and \
                            abs(b - cb) <= tolerance:
                        hit[y * w + x] = 1
                        break
        boxes = []
        for start in range(w * h):
            if hit[start] != 1:
                continue
            hit[start] = 2
            stack, xs, ys, count = [start], [], [], 0
            while stack:
                at = stack.pop()
                x, y = at % w, at // w
                xs.append(x)
                ys.append(y)
                count += 1
                # 8 neighbours: a scaled picture's edge pixels touch only at their corners
                for dx in (-1, 0, 1):
                    for dy in (-1, 0, 1):
                        nx, ny = x + dx, y + dy
                        if 0 <= nx < w and 0 <= ny < h and hit[ny * w + nx] == 1:
                            hit[ny * w + nx] = 2
                            stack.append(ny * w + nx)
            bw, bh = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
            if min_size <= bw <= max_size and min_size <= bh <= max_size:
                boxes.append((count, (x0 + min(xs), y0 + min(ys), bw, bh)))
        return [box for _, box in sorted(boxes, reverse=True)]

    def count(self, colours, box, tolerance=40):
        """How many pixels in box are close to any of colours."""
        x0, y0, w, h = box
        found = 0
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                r, g, b = self.pixel(x, y)
                if any(abs(r - cr) <= tolerance and abs(g - cg) <= tolerance
                       and abs(b - cb) <= tolerance for cr, cg, cb in colours):
                    found += 1
        return found


def _quantised(r, g, b):
    return (r & 0xF0 | 8, g & 0xF0 | 8, b & 0xF0 | 8)


def _close(a, b, tolerance):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def dominant_colours(name, size=32, share=0.45):
    """The few colours that cover most of a built-in tray picture's opaque pixels (quantised),
    most common first; scaled on screen, these survive at the picture's inside."""
    argb = velmora_e2e.reference_pictures()[name][size]
    counts = collections.Counter()
    for at in range(0, len(argb), 4):
        if argb[at] > 230:
            counts[_quantised(*argb[at + 1:at + 4])] += 1
    total, taken, colours = sum(counts.values()), 0, []
    for colour, n in counts.most_common():
        if taken >= share * total:
            break
        colours.append(colour)
        taken += n
    return colours


def badge_colour(name, size=64):
    """The colour that a status picture adds to the plain one: the fill of its badge (the most
    common changed colour, leaving out the badge's dark outline)."""
    plain = velmora_e2e.reference_pictures()["plain"][size]
    argb = velmora_e2e.reference_pictures()[name][size]
    counts = collections.Counter()
    for at in range(0, len(argb), 4):
        if argb[at] > 230 and argb[at:at + 4] != plain[at:at + 4]:
            colour = _quantised(*argb[at + 1:at + 4])
            if sum(colour) >= 200:
                counts[colour] += 1
    return counts.most_common(1)[0][0]


def _merge(boxes, gap=6):
    """Joins boxes that touch or lie within gap pixels of each other: the picture's dark parts
    are split by its light ones."""
    merged = [list(box) for box in boxes]
    changed = True
    while changed:
        changed = False
        for i in range(len(merged)):
            for j in range(i + 1, len(merged)):
                (ax, ay, aw, ah), (bx, by, bw, bh) = merged[i], merged[j]
                if ax - gap <= bx + bw and bx - gap <= ax + aw and \
                        ay - gap <= by + bh and by - gap <= ay + ah:
                    x, y = min(ax, bx), min(ay, by)
                    merged[i] = [x, y, max(ax + aw, bx + bw) - x, max(ay + ah, by + bh) - y]
                    del merged[j]
                    changed = True
                    break
            if changed:
                break
    return [tuple(box) for box in merged]


def find_tray_picture(picture, area, name="plain"):
    """The box where the host shows the program's picture within area: a roughly square patch
    of the picture's dark colours, of an icon's size, that also holds its light parts, and for
    a status picture its badge (and for the plain one, no badge). None when nothing there
    looks like it."""
    colours = dominant_colours("plain")
    dark = [c for c in colours if sum(c) < 300]
    light = [c for c in colours if sum(c) >= 600]
    badges = {status: badge_colour(status) for status in ("green", "amber", "red")}
    patches = picture.find(dark, area, tolerance=24, min_size=2)
    for box in sorted(_merge(patches), key=lambda b: -b[2] * b[3]):
        x, y, w, h = box
        if not (8 <= w <= 96 and 8 <= h <= 96 and 0.6 <= w / h <= 1.6):
            continue
        grown = (max(0, x - 2), max(0, y - 2), w + 4, h + 4)
        if picture.count(dark, grown, tolerance=24) < w * h // 5:
            continue
        if light and picture.count(light, grown) < 3:
            continue
        shown = [status for status, badge in badges.items()
                 if picture.count([badge], grown, tolerance=36) >= 3]
        if shown == ([name] if name != "plain" else []):
            return box
    return None


# --- the desktop's view ------------------------------------------------------------------------

Window = collections.namedtuple("Window", "title app_id pid focused visible urgent")
Window.__doc__ = """A top-level window: its title; app_id (Wayland) or WM_CLASS instance (X11,
where GTK puts the same name);
the process that owns it; whether it has the keyboard focus; whether it is on screen (mapped and
not hidden behind a tab or on another workspace); whether the desktop marks it urgent."""


class Desktop:
    """What a test needs of a desktop; X11Desktop and SwayDesktop implement it."""

    def windows(self):
        """The top-level windows, as Window records."""
        raise NotImplementedError

    def screenshot(self):
        """The whole screen as a Picture."""
        raise NotImplementedError

    def move(self, x, y):
        raise NotImplementedError

    def press(self, button):
        raise NotImplementedError

    def release(self, button):
        raise NotImplementedError

    def click(self, x, y, button=LEFT):
        """Moves the pointer to (x, y) and presses and releases a button there."""
        self.move(x, y)
        time.sleep(0.1)  # let the host see the pointer enter before the press
        self.press(button)
        time.sleep(0.05)
        self.release(button)

    def close_window(self, title=WINDOW_TITLE):
        """Asks the windows titled title to close, as their close button does."""
        raise NotImplementedError

    def windows_titled(self, title=WINDOW_TITLE):
        return [w for w in self.windows() if w.title == title]

    def wait_for_window(self, title=WINDOW_TITLE, timeout=20, focused=None, visible=True):
        """The first window titled title that is visible (and focused, when asked)."""
        def found():
            for window in self.windows_titled(title):
                if window.visible == visible and (focused is None or window.focused == focused):
                    return window
            return None
        what = f"a{' focused' if focused else ''} window titled {title!r}"
        return wait_until(found, timeout, what, step=0.1)


class X11Desktop(Desktop):
    """An X server with an EWMH window manager (_NET_CLIENT_LIST, _NET_ACTIVE_WINDOW)."""

    def __init__(self, display_name):
        import Xlib.display
        import Xlib.ext.xtest
        import Xlib.X
        self.X, self.xtest = Xlib.X, Xlib.ext.xtest
        self.display = Xlib.display.Display(display_name)
        self.display.set_error_handler(lambda *_: None)
        self.root = self.display.screen().root
        self.atom = self.display.intern_atom

    def close(self):
        self.display.close()

    def _property(self, window, name, kind=None):
        import Xlib.error
        import Xlib.X
        try:
            prop = window.get_full_property(self.atom(name), kind or Xlib.X.AnyPropertyType)
        except Xlib.error.XError:
            return None
        return prop.value if prop is not None else None

    def _title(self, window):
        name = self._property(window, "_NET_WM_NAME")
        if name is None:
            name = self._property(window, "WM_NAME")
        if isinstance(name, bytes):
            name = name.decode(errors="replace")
        return name

    def windows(self):
        import Xlib.error
        clients = self._property(self.root, "_NET_CLIENT_LIST") or []
        active = self._property(self.root, "_NET_ACTIVE_WINDOW")
        active = active[0] if active is not None and len(active) else None
        found = []
        for xid in clients:
            window = self.display.create_resource_object("window", xid)
            try:
                visible = window.get_attributes().map_state == self.X.IsViewable
                wm_class = window.get_wm_class()  # (instance, class)
            except Xlib.error.XError:
                continue
            pid = self._property(window, "_NET_WM_PID")
            states = self._property(window, "_NET_WM_STATE") or []
            found.append(Window(self._title(window), wm_class[0] if wm_class else None,
                                pid[0] if pid is not None and len(pid) else None, xid == active,
                                visible, self.atom("_NET_WM_STATE_DEMANDS_ATTENTION") in states))
        return found

    def close_window(self, title=WINDOW_TITLE):
        import Xlib.protocol.event
        protocols, delete = self.atom("WM_PROTOCOLS"), self.atom("WM_DELETE_WINDOW")
        for xid in self._property(self.root, "_NET_CLIENT_LIST") or []:
            window = self.display.create_resource_object("window", xid)
            if self._title(window) == title:
                event = Xlib.protocol.event.ClientMessage(
                    window=window, client_type=protocols,
                    data=(32, [delete, self.X.CurrentTime, 0, 0, 0]))
                window.send_event(event, event_mask=self.X.NoEventMask)
        self.display.sync()

    def popups(self):
        """Boxes of the mapped override-redirect windows: menus and tooltips, which no window
        manager lists."""
        import Xlib.error
        boxes = []
        for window in self.root.query_tree().children:
            try:
                attributes = window.get_attributes()
                if attributes.map_state != self.X.IsViewable or not attributes.override_redirect:
                    continue
                geometry = window.get_geometry()
            except Xlib.error.XError:
                continue
            boxes.append((geometry.x, geometry.y, geometry.width, geometry.height))
        return boxes

    def screenshot(self):
        geometry = self.root.get_geometry()
        width, height = geometry.width, geometry.height
        image = self.root.get_image(0, 0, width, height, self.X.ZPixmap, 0xFFFFFFFF)
        data = image.data  # BGRX on a 24-bit little-endian server
        rgb = bytearray(width * height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = data[2::4], data[1::4], data[0::4]
        return Picture(width, height, bytes(rgb))

    def move(self, x, y):
        self.xtest.fake_input(self.display, self.X.MotionNotify, x=x, y=y)
        self.display.sync()

    def press(self, button):
        self.xtest.fake_input(self.display, self.X.ButtonPress, button)
        self.display.sync()

    def release(self, button):
        self.xtest.fake_input(self.display, self.X.ButtonRelease, button)
        self.display.sync()


LINUX_BUTTONS = {LEFT: 0x110, RIGHT: 0x111, MIDDLE: 0x112}


class SwayDesktop(Desktop):
    """sway, through its IPC socket (swaymsg), grim and the tests' pointer (desktop_pointer, a
    virtual-pointer client that also asks the compositor for activation tokens)."""

    def __init__(self, swaysock, wayland_display, pointer):
        self.env = dict(os.environ, SWAYSOCK=swaysock, WAYLAND_DISPLAY=wayland_display)
        self.pointer = pointer  # a running desktop_pointer: Popen with pipes
        outputs = self.message("get_outputs")
        self.width = max(o["rect"]["x"] + o["rect"]["width"] for o in outputs)
        self.height = max(o["rect"]["y"] + o["rect"]["height"] for o in outputs)

    def message(self, kind, *command):
        """What swaymsg -t kind answers, as JSON."""
        output = subprocess.run(["swaymsg", "-r", "-t", kind, *command], env=self.env,
                                capture_output=True, timeout=10, check=True).stdout
        return json.loads(output)

    def command(self, *command):
        replies = self.message("command", *command)
        if not all(reply.get("success") for reply in replies):
            raise AssertionError(f"sway refused {' '.join(command)}: {replies}")

    def tree(self):
        return self.message("get_tree")

    def windows(self):
        found = []

        def walk(node, visible_parent=True):
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                if child.get("pid") is not None and child["type"] in ("con", "floating_con"):
                    found.append(Window(child.get("name"), child.get("app_id") or
                                        (child.get("window_properties") or {}).get("class"),
                                        child["pid"], child.get("focused", False),
                                        bool(child.get("visible")), bool(child.get("urgent"))))
                walk(child)
        walk(self.tree())
        return found

    def close_window(self, title=WINDOW_TITLE):
        self.command(f'[title="^{title}$"] kill')

    def screenshot(self):
        data = subprocess.run(["grim", "-t", "ppm", "-"], env=self.env, capture_output=True,
                              timeout=20, check=True).stdout
        return Picture.from_ppm(data)

    def _pointer(self, line):
        self.pointer.stdin.write(line + "\n")
        self.pointer.stdin.flush()
        answer = self._answer()
        if answer.startswith("error"):
            raise AssertionError(f"the pointer refused {line!r}: {answer}")
        return answer

    def _answer(self, timeout=10):
        import select
        ready, _, _ = select.select([self.pointer.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("the tests' pointer did not answer")
        return self.pointer.stdout.readline().strip()

    def move(self, x, y):
        self._pointer(f"move {x} {y} {self.width} {self.height}")

    def press(self, button):
        self._pointer(f"press {LINUX_BUTTONS[button]}")

    def release(self, button):
        self._pointer(f"release {LINUX_BUTTONS[button]}")

    def activation_token(self, app_id=APP_ID):
        """A token that the compositor issued, as a launcher gets one before it starts a
        program (XDG_ACTIVATION_TOKEN)."""
        answer = self._pointer(f"token {app_id}")
        kind, _, token = answer.partition(" ")
        if kind != "token" or not token:
            raise AssertionError(f"no activation token: {answer}")
        return token


# --- the program under test --------------------------------------------------------------------

class Program(velmora_e2e.Program):
    """The program under test, as user when user is (uid, gid)."""

    def __init__(self, env, user=None, binary=None):
        self.errors = tempfile.TemporaryFile()
        argv = [binary or velmora_e2e.BINARY]
        if user is not None:
            argv = ["setpriv", f"--reuid={user[0]}", f"--regid={user[1]}", "--clear-groups",
                    "--"] + argv
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.errors)
        self.pid = self.process.pid  # setpriv executes the program in its own process

    def window_processes(self):
        """The program's process and its descendants: the settings window is a child."""
        return set(velmora_e2e.process_tree(self.pid))


MENU_OPENS = ("AboutToShow", "AboutToShowGroup")  # what a host calls as its menu opens
MENU_EVENTS = ("Event", "EventGroup")  # how it passes the chosen entry
GERMAN_LABELS = ["Einstellungen", "Jetzt aktualisieren", "Beenden"]


def program_home(user=None):
    """A settings home with a host name stored and German chosen, so that only the test's
    clicks open the window; handed to user."""
    home = velmora_e2e.Home()
    home.write_settings(["home.velmora.test"], lang="de")
    give_to(user, home.root)
    return home


def wait_for_picture(desktop, area, name, timeout=30):
    """The box where the host shows the program's picture name within area."""
    def found():
        return find_tray_picture(desktop.screenshot(), area, name)
    return wait_until(found, timeout, f"the {name} tray picture on screen", step=0.5)


def host_menu_labels(call_log, pids, timeout=5):
    """The labels of the menu as the host last read it (its latest GetLayout's reply)."""
    layouts = wait_for_calls(call_log, pids, "GetLayout", 0, timeout)
    reply = wait_until(lambda: call_log.reply_to(layouts[-1]), timeout, "the layout reply")
    return menu_labels(reply)


def check_secondary_activate_does_nothing(test, desktop, call_log, host_pids, icon):
    """A middle click: the host sends SecondaryActivate, which leaves a hidden settings window
    hidden."""
    desktop.close_window()
    wait_until(lambda: not any(w.visible for w in desktop.windows_titled()), 10,
               "the settings window to hide")
    since = len(call_log.snapshot())
    desktop.click(*icon, MIDDLE)
    wait_for_calls(call_log, host_pids, "SecondaryActivate", since)
    time.sleep(1.5)  # a window shown in answer would be mapped by now
    test.assertFalse(any(w.visible for w in desktop.windows_titled()),
                     "SecondaryActivate shows nothing")
    test.assertEqual(call_log.calls_from(host_pids, ("Activate", "ContextMenu"), since), [])


def show_by_left_click(desktop, call_log, host_pids, icon, program):
    """A left click: the host sends Activate, and the settings window shows, focused, owned by
    the program's settings process. Returns the window."""
    since = len(call_log.snapshot())
    desktop.click(*icon, LEFT)
    wait_for_calls(call_log, host_pids, "Activate", since)
    window = desktop.wait_for_window(focused=True)
    if window.pid not in program.window_processes():
        raise AssertionError(f"the window belongs to process {window.pid}, not the program's")
    if window.app_id != APP_ID:
        raise AssertionError(f"the window's app id is {window.app_id!r}")
    return window


def check_quit_ended_everything(test, desktop, program, window):
    """After Quit: the program ended with status 0, its window went and so did the settings
    process that owned it."""
    test.assertEqual(program.wait(15), 0, program.stderr())
    wait_until(lambda: not desktop.windows_titled(), 10, "the window to go")
    test.assertTrue(velmora_e2e.wait_until_ended(window.pid, 10), "the settings process ended")


def chosen_labels(call_log, pids, events):
    """The labels of the entries that the host's Event/EventGroup calls clicked, as the host's
    latest layout names them."""
    layouts = wait_for_calls(call_log, pids, "GetLayout", 0)
    _, (_, _, children) = wait_until(lambda: call_log.reply_to(layouts[-1]), 5, "the layout")
    labels = {number: props.get("label") for number, props, _ in children}
    chosen = []
    for call in events:
        entries = call.args[0] if call.member == "EventGroup" else [call.args]
        chosen += [labels.get(number) for number, kind, _, _ in entries if kind == "clicked"]
    return chosen


def keep_screenshot(desktop, name):
    """Saves a screenshot as name.png in the folder VELMORA_DESKTOP_SHOTS names, if it is set:
    a way to see what a host showed when a test fails."""
    folder = os.environ.get("VELMORA_DESKTOP_SHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        desktop.screenshot().save_png(os.path.join(folder, name + ".png"))


def settled_screenshot(desktop, area, timeout=8):
    """A screenshot once area has stopped changing (a window that was just shown may still be
    painting), so that a later difference there is the test's doing."""
    last = desktop.screenshot()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.3)
        shot = desktop.screenshot()
        if shot.difference(last, area) is None:
            return shot
        last = shot
    raise AssertionError(f"the screen kept changing in {area}")


def centre(box):
    x, y, w, h = box
    return x + w // 2, y + h // 2


def wait_for_calls(call_log, pids, member, since, timeout=10):
    """The calls of member (a name or a tuple of names) that the host's processes made after
    index since."""
    return wait_until(lambda: call_log.calls_from(pids, member, since), timeout,
                      f"the host to call {member}")
