"""KDE Plasma 5.27 started for a test, on X11 or on Wayland, as a login would start it.

- X11: Xvfb, kwin_x11, kded5 and plasmashell in a D-Bus session of the test's own.
- Wayland: a virtual KWin (`kwin_wayland --virtual`), kded5 and plasmashell. /usr/bin/kwin_wayland
  carries a file capability that a container's bounding set may lack, and then cannot start: the
  session runs a copy (copying drops the capability) whose name still ends in kwin_wayland.

Everything runs as the caller (root in CI): KWin and Plasma 5.27 accept it. kded5 loads the
StatusNotifierWatcher only in a KDE session (KDE_FULL_SESSION and its companions), which is what
the session variables below say. Every process that the session starts, and every one that D-Bus
starts for it, carries VELMORA_KDE_SESSION in its environment: close() ends them all by that
mark, also when a test fails.

The desktop's view on Wayland goes through KWin itself: window lists through a KWin script (its
workspace's clients, the active one, the stacking order), screenshots through
org.kde.KWin.ScreenShot2 (KWIN_SCREENSHOT_NO_PERMISSION_CHECKS lets the test ask), clicks through
the tests' pointer (kde_pointer, a client of KWin's fake-input protocol that KWin offers only to
a program whose desktop file names the protocol).
"""
import itertools
import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time

import psutil

import desktop_common as dc
from desktop_common import Gio, GLib, wait_until

MARK = "VELMORA_KDE_SESSION"
SCREEN = (1280, 800)
POINTER = os.environ.get("VELMORA_KDE_POINTER", "")
PROGRAMS = {
    "x11": ("Xvfb", "kwin_x11", "kded5", "plasmashell", "dbus-daemon", "dbus-monitor"),
    "wayland": ("kwin_wayland", "kded5", "plasmashell", "kbuildsycoca5", "dbus-daemon",
                "dbus-monitor", "dbus-update-activation-environment"),
}
WATCHER = "org.kde.StatusNotifierWatcher"


def require(platform):
    """Exits with CTest's skip status when a part of Plasma for platform is not installed."""
    dc.require_programs(*PROGRAMS[platform])
    if platform == "wayland" and not POINTER:
        dc.log("the tests' pointer was not built (libwayland-dev missing)")
        raise SystemExit(dc.SKIPPED_STATUS)


class PlasmaSession:
    """Plasma on platform ("x11" or "wayland"), up to a panel whose system tray hosts items.
    desktop is its dc.Desktop; bus a connection to its session bus."""

    def __init__(self, platform):
        self.platform = platform
        self.processes = dc.Processes()
        self.folder = tempfile.mkdtemp(prefix="velmora-kde-")
        self.desktop = None
        self.bus = None
        try:
            self._start()
        except BaseException:
            for name in ("Xvfb", "kwin_x11", "kwin_wayland", "kde_pointer", "kded5",
                         "plasmashell"):
                output = self.processes.output_of(name)
                if output:
                    dc.log(f"{name}'s last messages:\n" + output[-2000:])
            self.close()
            raise

    # --- start ----------------------------------------------------------------------------

    def _start(self):
        home = os.path.join(self.folder, "home")
        self.runtime = os.path.join(self.folder, "run")
        os.makedirs(home)
        os.makedirs(self.runtime, mode=0o700)
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                              "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "SESSION_MANAGER")}
        env.update({
            MARK: self.folder,
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "LANG": "C.UTF-8",
            # What startplasma sets: kded5 loads its session modules (the watcher) only then.
            "KDE_FULL_SESSION": "true",
            "KDE_SESSION_VERSION": "5",
            "KDE_SESSION_UID": str(os.getuid()),
            "XDG_CURRENT_DESKTOP": "KDE",
            "XDG_SESSION_DESKTOP": "KDE",
            "XDG_SESSION_TYPE": self.platform,
            "DESKTOP_SESSION": "plasma" if self.platform == "x11" else "plasmawayland",
        })
        if self.platform == "x11":
            env["DISPLAY"] = self._start_x_server(env)
        else:
            self.socket = "velmora-kde"
            env.update({"WAYLAND_DISPLAY": self.socket, "QT_QPA_PLATFORM": "wayland",
                        "GDK_BACKEND": "wayland"})
        bus = dc.BusDaemon(self.processes, self.runtime, env=env)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        self.env = env
        self.bus_daemon = bus
        self.bus = bus.connect()
        self.monitor = ItemCallMonitor(self, bus.address, os.path.join(self.folder, "calls.log"))

        if self.platform == "x11":
            self._start_kwin_x11()
        else:
            self._start_kwin_wayland()
        self.processes.start("kded5", ["kded5"], env)
        self.plasmashell = self.processes.start("plasmashell", ["plasmashell", "--no-respawn"],
                                                env)
        wait_until(lambda: self.name_owner(WATCHER), 60, "kded5's StatusNotifierWatcher")
        wait_until(self._host_registered, 60, "plasmashell's system tray to register as a host")

    def _start_x_server(self, env):
        read_end, write_end = os.pipe()
        self.processes.start("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                      f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp",
                                      "-noreset"], env, pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 64) if ready else b""
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        number = number.decode().strip()
        if not number:
            raise AssertionError("Xvfb gave no display number")
        return ":" + number

    def _start_kwin_x11(self):
        self.processes.start("kwin_x11", ["kwin_x11", "--replace"], self.env)
        self.desktop = KWinX11Desktop(self.env["DISPLAY"], self.bus)
        wait_until(lambda: self.desktop._property(self.desktop.root, "_NET_SUPPORTING_WM_CHECK"),
                   30, "kwin_x11 to manage the screen")

    def _start_kwin_wayland(self):
        # KWin offers its fake-input protocol to the tests' pointer through this desktop file,
        # matched by the program's path; KWin reads desktop files from its service cache.
        pointer = os.path.realpath(POINTER)
        applications = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "velmora-kde-pointer.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Velmora tests' pointer\n"
                    f"Exec={pointer}\nNoDisplay=true\n"
                    "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")
        subprocess.run(["kbuildsycoca5"], env=self.env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=120, check=True)

        kwin = os.path.join(self.folder, "bin", "kwin_wayland")
        os.makedirs(os.path.dirname(kwin))
        shutil.copy(shutil.which("kwin_wayland"), kwin)
        self.processes.start("kwin_wayland",
                             [kwin, "--virtual", "--width", str(SCREEN[0]), "--height",
                              str(SCREEN[1]), "--socket", self.socket, "--no-lockscreen"],
                             dict(self.env, KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1"))
        wait_until(lambda: os.path.exists(os.path.join(self.runtime, self.socket)), 30,
                   "KWin's Wayland socket")
        wait_until(lambda: self.name_owner("org.kde.KWin"), 30, "KWin on the session bus")
        # Services that D-Bus starts for Plasma (kactivitymanagerd) must find the display too,
        # or they end and the shell does not load.
        subprocess.run(["dbus-update-activation-environment", "WAYLAND_DISPLAY",
                        "QT_QPA_PLATFORM"], env=self.env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30, check=True)
        pointer_process = self.processes.start("kde_pointer", [pointer], self.env,
                                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                               text=True)
        self.desktop = KWinDesktop(self.bus, pointer_process)

    # --- state ----------------------------------------------------------------------------

    def name_owner(self, name):
        return dc.name_owner(self.bus, name)

    def pid_of(self, name):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                   GLib.Variant("(s)", (name,)), GLib.VariantType("(u)"),
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def _host_registered(self):
        try:
            reply = self.bus.call_sync(WATCHER, "/StatusNotifierWatcher",
                                       "org.freedesktop.DBus.Properties", "Get",
                                       GLib.Variant("(ss)", (WATCHER,
                                                             "IsStatusNotifierHostRegistered")),
                                       GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000,
                                       None)
        except GLib.Error:
            return False
        return reply.unpack()[0]

    def registered_items(self):
        reply = self.bus.call_sync(WATCHER, "/StatusNotifierWatcher",
                                   "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")),
                                   GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def host_pids(self):
        """plasmashell, which hosts the system tray and calls the items."""
        return {self.plasmashell.pid}

    def program_environment(self, home, stand_in):
        """The program's environment: its settings home, the stand-in service and this
        session's display and bus (and the mark, so that close() finds what it leaves)."""
        session = {key: self.env[key] for key in (
            "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP",
            "XDG_SESSION_DESKTOP", "KDE_FULL_SESSION", "KDE_SESSION_VERSION", MARK)}
        env = home.environment(stand_in, **session)
        for key in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "XDG_SESSION_TYPE"):
            env.pop(key, None)
        if self.platform == "x11":
            env["DISPLAY"] = self.env["DISPLAY"]
        else:
            env.update({"WAYLAND_DISPLAY": self.socket, "GDK_BACKEND": "wayland"})
        env["XDG_SESSION_TYPE"] = self.platform
        return env

    def output_of(self, name):
        return self.processes.output_of(name)

    # --- end --------------------------------------------------------------------------------

    def close(self):
        if getattr(self, "monitor", None):
            self.monitor.stop()
        if self.desktop is not None:
            self.desktop.close()
        if self.bus is not None:
            self.bus.close_sync(None)
        self.processes.close()
        end_marked(self.folder)
        shutil.rmtree(self.folder, ignore_errors=True)


def marked(folder):
    """The live processes that a session in folder started, directly or through D-Bus."""
    found = []
    for process in psutil.process_iter(["pid"]):
        try:
            if process.environ().get(MARK) == folder and process.pid != os.getpid():
                found.append(process)
        except psutil.Error:
            pass
    return found


def end_marked(folder, timeout=5):
    """Ends what the session left (services D-Bus started, workers of plasmashell): SIGTERM,
    then SIGKILL for what still runs after timeout seconds."""
    left = marked(folder)
    for process in left:
        try:
            process.terminate()
        except psutil.Error:
            pass
    _, alive = psutil.wait_procs(left, timeout=timeout)
    for process in alive:
        try:
            process.kill()
        except psutil.Error:
            pass
    psutil.wait_procs(alive, timeout=timeout)


# --- what plasmashell calls on the item --------------------------------------------------------

class ItemCallMonitor:
    """dbus-monitor writing every method call to the tray item's objects into a file, from the
    start of the session, so that the calls a host makes can be read back in order."""

    HEADER = re.compile(r"^method call time=\S+ sender=(\S+) -> destination=(\S+) serial=(\d+) "
                        r"path=([^;]+); interface=([^;]*); member=(\S+)")

    def __init__(self, session, address, path):
        self.session = session
        self.path = path
        rules = [f"type='method_call',path='{p}'"
                 for p in ("/StatusNotifierItem", "/StatusNotifierItem/Menu")]
        self.output = open(path, "wb")
        self.process = session.processes.start(
            "dbus-monitor", ["dbus-monitor", "--address", address] + rules, session.env,
            stdout=self.output)
        self.pids = {}

    def stop(self):
        dc.end_process(self.process, timeout=5)
        self.output.close()

    def calls(self):
        """Every call so far as (sender, destination, interface, member, arguments text)."""
        with open(self.path, "rb") as f:
            text = f.read().decode(errors="replace")
        found = []
        for block in re.split(r"\n(?=\S)", text):
            lines = block.splitlines()
            match = self.HEADER.match(lines[0]) if lines else None
            if not match:
                continue
            sender, destination, _, _, interface, member = match.groups()
            arguments = " ".join(line.strip() for line in lines[1:] if line.strip())
            found.append((sender, destination, interface, member, arguments))
        return found

    def pid_of(self, sender):
        if sender not in self.pids:
            try:
                self.pids[sender] = self.session.pid_of(sender)
            except GLib.Error:
                self.pids[sender] = None
        return self.pids[sender]

    def calls_from(self, pids, names):
        """(member, arguments text) of each call that processes in pids made on the item that
        owns one of names, in order."""
        return [(member, arguments) for sender, destination, _, member, arguments in self.calls()
                if destination in names and self.pid_of(sender) in pids]


def describe(calls):
    return "\n".join(f"  {member}({arguments})" for member, arguments in calls)


# --- KWin as the desktop -----------------------------------------------------------------------

SCRIPT_INTERFACE = """<node>
  <interface name="test.velmora.KWinScript">
    <method name="Report">
      <arg name="key" type="s" direction="in"/>
      <arg name="value" type="s" direction="in"/>
    </method>
  </interface>
</node>"""

WINDOWS_SCRIPT = """
report(workspace.clientList().map(c => ({
  title: c.caption, app: String(c.resourceClass), pid: c.pid,
  active: c === workspace.activeClient, minimized: c.minimized, hidden: c.hidden,
  urgent: c.demandsAttention, popup: c.popupWindow, normal: c.normalWindow,
  stacking: c.stackingOrder,
  box: [c.frameGeometry.x, c.frameGeometry.y, c.frameGeometry.width, c.frameGeometry.height]})));
"""

ACTIVATE_SCRIPT = """
const chosen = workspace.clientList().filter(c => c.caption === %s);
chosen.forEach(c => { workspace.activeClient = c; });
report(chosen.length);
"""

# QImage formats that KWin may write: RGB32, ARGB32, ARGB32_Premultiplied, all B, G, R, A in
# memory on a little-endian machine.
BGRA_FORMATS = (4, 5, 6)


class KWinScripts:
    """KWin's view of the windows, from KWin scripts that report back over the session bus:
    on X11 as on Wayland, since the stacking order and a focus change as KWin's own window
    switching makes it are KWin's."""

    _counter = itertools.count()

    def _start_scripts(self, bus):
        self.bus = bus
        self.reports = {}
        info = Gio.DBusNodeInfo.new_for_xml(SCRIPT_INTERFACE).interfaces[0]
        self.object_id = bus.register_object("/KWinScript", info, self._on_report, None, None)
        self.folder = tempfile.mkdtemp(prefix="velmora-kwin-scripts-")

    def _end_scripts(self):
        self.bus.unregister_object(self.object_id)
        shutil.rmtree(self.folder, ignore_errors=True)

    def _on_report(self, connection, sender, path, interface, method, parameters, invocation):
        key, value = parameters.unpack()
        self.reports[key] = json.loads(value)
        invocation.return_value(None)

    def _kwin(self, path, interface, method, args, reply_type=None):
        reply = self.bus.call_sync("org.kde.KWin", path, interface, method, args,
                                   GLib.VariantType(reply_type) if reply_type else None,
                                   Gio.DBusCallFlags.NONE, 10000, None)
        return reply.unpack() if reply is not None else None

    def run_script(self, body):
        """Runs body as a KWin script in which report(value) hands value back; returns it."""
        key = f"velmora-test-{next(self._counter)}"
        path = os.path.join(self.folder, key + ".js")
        with open(path, "w") as f:
            f.write(f"function report(value) {{ callDBus({json.dumps(self.bus.get_unique_name())},"
                    f" '/KWinScript', 'test.velmora.KWinScript', 'Report', '{key}',"
                    f" JSON.stringify(value)); }}\n{body}")
        number = self._kwin("/Scripting", "org.kde.kwin.Scripting", "loadScript",
                            GLib.Variant("(ss)", (path, key)), "(i)")[0]
        try:
            self._kwin(f"/{number}", "org.kde.kwin.Script", "run", None)
            return wait_until(lambda: key in self.reports, 10, "KWin to run the test's script") \
                and self.reports.pop(key)
        finally:
            self._kwin("/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                       GLib.Variant("(s)", (key,)), "(b)")

    def clients(self):
        """KWin's windows as dictionaries (title, app, pid, active, popup, stacking, box...)."""
        return self.run_script(WINDOWS_SCRIPT)

    def activate(self, title):
        """Gives the focus to the windows titled title, as KWin's own window switching does."""
        return self.run_script(ACTIVATE_SCRIPT % json.dumps(title))


class KWinX11Desktop(KWinScripts, dc.X11Desktop):
    """KWin on X11: the X server's view, and KWin's own through its scripts."""

    def __init__(self, display_name, bus):
        dc.X11Desktop.__init__(self, display_name)
        self._start_scripts(bus)

    def close(self):
        self._end_scripts()
        dc.X11Desktop.close(self)


class KWinDesktop(KWinScripts, dc.Desktop):
    """KWin on Wayland: windows from a KWin script, screenshots from ScreenShot2, the pointer
    from kde_pointer."""

    def __init__(self, bus, pointer):
        self.pointer = pointer
        self._start_scripts(bus)
        answer = self._answer(30)
        if answer != "ready":
            raise AssertionError(f"the tests' pointer did not start: {answer!r}")

    def close(self):
        self._end_scripts()
        if self.pointer.stdin:
            self.pointer.stdin.close()

    def windows(self):
        return [dc.Window(c["title"], c["app"], c["pid"], c["active"],
                          not c["minimized"] and not c["hidden"], c["urgent"])
                for c in self.clients() if not c["popup"]]

    def popups(self):
        """Boxes of the popup windows on screen: menus and tooltips."""
        return [tuple(c["box"]) for c in self.clients()
                if c["popup"] and not c["minimized"] and not c["hidden"]]

    # --- screenshots ---

    def screenshot(self):
        read_end, write_end = os.pipe()
        fds = Gio.UnixFDList.new()
        index = fds.append(write_end)
        os.close(write_end)
        chunks = []

        def read():
            with os.fdopen(read_end, "rb") as pipe:
                while True:
                    chunk = pipe.read(1 << 20)
                    if not chunk:
                        return
                    chunks.append(chunk)
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reply, _ = self.bus.call_with_unix_fd_list_sync(
            "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
            "CaptureWorkspace", GLib.Variant("(a{sv}h)", ({}, index)),
            GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, 20000, fds, None)
        del fds  # KWin holds its own copy; ours must close for the pipe to end
        reader.join(20)
        if reader.is_alive():
            raise AssertionError("KWin's screenshot did not end")
        results = reply.unpack()[0]
        width, height, stride = results["width"], results["height"], results["stride"]
        if results.get("type") != "raw" or results.get("format") not in BGRA_FORMATS:
            raise AssertionError(f"a screenshot of an unknown kind: {results}")
        data = b"".join(chunks)
        rgb = bytearray(width * height * 3)
        for y in range(height):
            row = data[y * stride:y * stride + width * 4]
            out = y * width * 3
            rgb[out:out + width * 3:3] = row[2::4]
            rgb[out + 1:out + width * 3:3] = row[1::4]
            rgb[out + 2:out + width * 3:3] = row[0::4]
        return dc.Picture(width, height, bytes(rgb))

    # --- the pointer ---

    def _answer(self, timeout=10):
        ready, _, _ = select.select([self.pointer.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("the tests' pointer did not answer")
        return self.pointer.stdout.readline().strip()

    def _pointer(self, line):
        self.pointer.stdin.write(line + "\n")
        self.pointer.stdin.flush()
        answer = self._answer()
        if answer != "ok":
            raise AssertionError(f"the tests' pointer refused {line!r}: {answer!r}")

    def move(self, x, y):
        self._pointer(f"move {x} {y}")

    def press(self, button):
        self._pointer(f"press {dc.LINUX_BUTTONS[button]}")

    def release(self, button):
        self._pointer(f"release {dc.LINUX_BUTTONS[button]}")


# --- a window that takes the focus -------------------------------------------------------------

COVER_TITLE = "Velmora test cover"
COVER_PROGRAM = f"""
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
GLib.set_prgname("velmora-test-cover")
window = Gtk.Window(title={COVER_TITLE!r})
window.set_default_size({SCREEN[0]}, {SCREEN[1]})
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
"""


def start_cover(session):
    """A large window of another program, over the settings window."""
    env = dict(session.env)
    return session.processes.start("cover", ["/usr/bin/python3", "-c", COVER_PROGRAM], env)
