"""What the end-to-end tests stand on: the program under test, a tray host, an HTTPS stand-in of
the service and the X server's view of the settings window.

Every test file runs inside `dbus-run-session -- xvfb-run`, so the session bus and the display
are the test's own. Every wait here is bounded.
"""
import base64
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import gi
import psutil
import Xlib.display
import Xlib.error
import Xlib.protocol.event
import Xlib.X
import Xlib.Xatom

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

BINARY = os.environ.get("VELMORA_E2E_BINARY", "")
CERTS = os.environ.get("VELMORA_E2E_CERTS", "")
ICONS = os.environ.get("VELMORA_E2E_ICONS", "")

ITEM_INTERFACE = "org.kde.StatusNotifierItem"
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
MENU_INTERFACE = "com.canonical.dbusmenu"
WINDOW_TITLE = "Velmora Client"
CALL_TIMEOUT_MS = 5000
SKIPPED_STATUS = 77  # SKIP_RETURN_CODE of the CTest tests


def wait_until(condition, timeout, what, step=0.05):
    """Runs the main loop until condition() is true; fails the test after timeout seconds."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while True:
        while context.pending():
            context.iteration(False)
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def pump(seconds):
    """Keeps the main loop turning for a while, so that the tray host answers calls."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        time.sleep(0.05)


def session_bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


# --- the tray host -----------------------------------------------------------------------------

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""


class TrayHost:
    """Owns org.kde.StatusNotifierWatcher and reads the items that register with it, as a
    desktop panel would."""

    def __init__(self, bus):
        self.bus = bus
        self.items = []  # (bus name, object path) in order of registration
        self.registered_at = {}  # bus name: time.monotonic() when its registration arrived
        self.registrations = []  # every bus name that registered, once per registration
        self.events = []  # ("registered" | "answered" | signal name, bus name) in order
        self.reply_delay = 0  # seconds before a registration is answered, as a slow host takes
        self.name_owned = False
        self.signal_id = bus.signal_subscribe(
            None, ITEM_INTERFACE, None, "/StatusNotifierItem", None, Gio.DBusSignalFlags.NONE,
            self._on_item_signal)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.object_id = bus.register_object(
            "/StatusNotifierWatcher", info, self._on_call, self._on_get_property, None)
        self.name_id = Gio.bus_own_name_on_connection(
            bus, WATCHER_NAME, Gio.BusNameOwnerFlags.NONE, self._on_acquired, None)
        wait_until(lambda: self.name_owned, 10, "the watcher name")

    def close(self):
        self.bus.signal_unsubscribe(self.signal_id)
        Gio.bus_unown_name(self.name_id)
        self.bus.unregister_object(self.object_id)
        pump(0.2)

    def _on_item_signal(self, bus, sender, path, interface, signal, parameters):
        self.events.append((signal, sender))

    def drop(self, service, announce=True):
        """Forgets the item as a host does whose view of it failed; announces it unless told
        not to (some hosts only stop listing it)."""
        self.items = [(s, p) for s, p in self.items if s != service]
        if announce:
            self.bus.emit_signal(None, "/StatusNotifierWatcher", WATCHER_NAME,
                                 "StatusNotifierItemUnregistered",
                                 GLib.Variant("(s)", (service + "/StatusNotifierItem",)))

    def _on_acquired(self, *_):
        self.name_owned = True

    def _on_call(self, bus, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            path = "/StatusNotifierItem"
            if service.startswith("/"):
                service, path = sender, service
            self.registrations.append(service)
            self.events.append(("registered", service))

            def answer():
                self.items.append((service, path))
                self.registered_at.setdefault(service, time.monotonic())
                self.events.append(("answered", service))
                invocation.return_value(None)
                return False

            if self.reply_delay:
                GLib.timeout_add(int(self.reply_delay * 1000), answer)
                return
            answer()
            return
        invocation.return_value(None)

    def _on_get_property(self, bus, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [service for service, _ in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def item_of(self, pid):
        """The item that the process registered, once it has: by its well-known name, or by
        the unique name of a connection of the process."""
        name = f"org.kde.StatusNotifierItem-{pid}-1"
        for service, path in self.items:
            if service == name or (service.startswith(":") and self._pid_of(service) == pid):
                return TrayItem(self.bus, service, path)
        return None

    def _pid_of(self, unique_name):
        try:
            return self.bus.call_sync(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", GLib.Variant("(s)", (unique_name,)),
                GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)[0]
        except GLib.Error:
            return None  # gone with its process

    def wait_for_any_item(self, timeout=15):
        """The first item that registered, whichever process it belongs to."""
        wait_until(lambda: self.items, timeout, "a tray item")
        return TrayItem(self.bus, *self.items[0])

    def wait_for_item(self, pid, timeout=15, step=0.05):
        return wait_until(lambda: self.item_of(pid), timeout, f"process {pid}'s tray item", step)


class TrayItem:
    def __init__(self, bus, service, path):
        self.bus, self.service, self.path = bus, service, path

    def _call(self, path, interface, method, args, reply_type=None):
        reply = self.bus.call_sync(self.service, path, interface, method, args,
                                   GLib.VariantType(reply_type) if reply_type else None,
                                   Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        return reply.unpack() if reply is not None else None

    def get(self, name):
        return self._call(self.path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (ITEM_INTERFACE, name)), "(v)")[0]

    def tooltip(self):
        return self.get("ToolTip")[2]

    def pixmaps(self):
        """Every (width, height, ARGB bytes) that the item offers, in its order."""
        return [(width, height, bytes(data)) for width, height, data in self.get("IconPixmap")]

    def picture(self):
        """The name of the built-in picture the item shows, or None if it is none of them. Each
        size of the item must show the same picture."""
        shown = {size: data for size, _, data in self.pixmaps()}
        names = {name for name, pictures in reference_pictures().items() if pictures == shown}
        return names.pop() if len(names) == 1 else None

    def activate(self):
        self._call(self.path, ITEM_INTERFACE, "Activate", GLib.Variant("(ii)", (0, 0)))

    def call(self, method, *args):
        """Any method of the item: Activate, ContextMenu, SecondaryActivate take (x, y);
        ProvideXdgActivationToken a token."""
        signature = "(s)" if method == "ProvideXdgActivationToken" else "(ii)"
        self._call(self.path, ITEM_INTERFACE, method, GLib.Variant(signature, args or (0, 0)))

    def menu(self):
        """The menu's items as (numeric id, x-velmora-id, label), in menu order."""
        _, layout = self._call(self.get("Menu"), MENU_INTERFACE, "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        _, _, children = layout
        items = []
        for child in children:
            number, props, _ = child
            items.append((number, props.get("x-velmora-id"), props.get("label")))
        return items

    def click(self, velmora_id):
        number = next(n for n, i, _ in self.menu() if i == velmora_id)
        self._call(self.get("Menu"), MENU_INTERFACE, "Event",
                   GLib.Variant("(isvu)", (number, "clicked", GLib.Variant("s", ""), 0)))


_references = {}
PICTURE_SIZES = (16, 22, 24, 32, 48, 64)


def argb_of(path):
    """A PNG file's pixels as IconPixmap carries them: A, R, G, B per pixel, straight alpha."""
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    width, height = pixbuf.get_width(), pixbuf.get_height()
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    pixels = pixbuf.get_pixels()
    argb = bytearray()
    for y in range(height):
        for x in range(width):
            at = y * stride + x * channels
            r, g, b = pixels[at:at + 3]
            a = pixels[at + 3] if channels == 4 else 255
            argb += bytes((a, r, g, b))
    return bytes(argb)


def reference_pictures():
    """The five built-in pictures at every size, decoded from the PNG files that the build
    rendered from their drawings: {name: {size: ARGB bytes}}."""
    if not _references:
        for name in ("plain", "green", "red", "amber", "newer"):
            _references[name] = {size: argb_of(os.path.join(ICONS, f"{name}-{size}.png"))
                                 for size in PICTURE_SIZES}
    return _references


# --- the HTTPS stand-in of the service ---------------------------------------------------------

class Request:
    def __init__(self, handler):
        parsed = urllib.parse.urlsplit(handler.path)
        self.path = parsed.path
        self.query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        self.raw_query = parsed.query
        self.authorization = handler.headers.get("Authorization")
        self.user_agent = handler.headers.get("User-Agent")

    def credentials(self):
        scheme, _, token = (self.authorization or "").partition(" ")
        if scheme != "Basic":
            return None
        return base64.b64decode(token).decode()


class StandIn:
    """The update endpoint and the release manifest on 127.0.0.1, with the test CA's server
    certificate. Records every request; replies as the test says."""

    def __init__(self, address="127.0.0.1", port=0):
        self.lock = threading.Lock()
        self.requests = []
        self.update_reply = "good 203.0.113.7"  # a text, or a function of the Request
        self.manifest = '{"version": "2.0.0"}'
        self.gate = threading.Event()  # update replies wait while it is clear
        self.gate.set()
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                request = Request(self)
                with stand_in.lock:
                    stand_in.requests.append(request)
                if request.path == "/client/version.json":
                    body = stand_in.manifest
                else:
                    stand_in.gate.wait(30)
                    reply = stand_in.update_reply
                    body = reply(request) if callable(reply) else reply
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *_):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            address_family = socket.AF_INET6 if ":" in address else socket.AF_INET

            def handle_error(self, request, client_address):
                pass  # a program ended mid-request is no failure of the stand-in

        self.server = Server((address, port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(CERTS, "server.pem"),
                                os.path.join(CERTS, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        host = f"[{address}]" if ":" in address else address
        self.url = f"https://{host}:{self.server.server_address[1]}/"

    def close(self):
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()

    def updates(self):
        with self.lock:
            return [r for r in self.requests if r.path == "/"]

    def wait_for_updates(self, count, timeout=15):
        wait_until(lambda: len(self.updates()) >= count, timeout, f"{count} update request(s)")
        return self.updates()


# --- the program under test --------------------------------------------------------------------

class Home:
    """A fresh home folder with the XDG folders inside it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="velmora-e2e-")
        self.config_dir = os.path.join(self.root, ".config", "velmora-client")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write_settings(self, hosts, username="user", password="secret", interval=5, lang="en"):
        os.makedirs(self.config_dir, exist_ok=True)
        quoted = ", ".join('"' + h + '"' for h in hosts)
        with open(os.path.join(self.config_dir, "config.toml"), "w") as f:
            f.write(f'hosts = [{quoted}]\nusername = "{username}"\npassword = "{password}"\n'
                    f'interval = {interval}\nlang = "{lang}"\n')

    def environment(self, stand_in=None, **extra):
        env = dict(os.environ)
        env.update({
            "HOME": self.root,
            "XDG_CONFIG_HOME": os.path.join(self.root, ".config"),
            "XDG_DATA_HOME": os.path.join(self.root, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.root, ".cache"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",  # no accessibility bus to start in every test session
        })
        if stand_in:
            env["VELMORA_TEST_UPDATE_URL"] = stand_in.url
            env["VELMORA_TEST_MANIFEST_URL"] = stand_in.url + "client/version.json"
        env.update(extra)
        return env


class Program:
    def __init__(self, env, binary=None):
        # A file rather than a pipe: what the program says can be read while it runs.
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen([binary or BINARY], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.errors)
        self.pid = self.process.pid

    def wait(self, timeout=15):
        """The exit status, pumping the main loop meanwhile so that the tray host answers."""
        wait_until(lambda: self.process.poll() is not None, timeout, f"process {self.pid} to end")
        return self.process.returncode

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def settings_processes(self):
        """The program's settings-window processes (its children running velmora-settings)."""
        return [pid for pid in children(self.pid) if executable_name(pid) == "velmora-settings"]

    def stop(self):
        end_process(self.process)
        self.errors.close()


# --- the program's processes ------------------------------------------------------------------

def children(pid):
    """The live processes whose parent is pid."""
    try:
        found = psutil.Process(pid).children()
    except psutil.NoSuchProcess:
        return []
    return [child.pid for child in found if alive(child.pid)]


def process_tree(pid):
    """pid and all its live descendants."""
    try:
        descendants = psutil.Process(pid).children(recursive=True)
    except psutil.NoSuchProcess:
        return [pid]
    return [pid] + [child.pid for child in descendants if alive(child.pid)]


def alive(pid):
    """Whether the process exists and has not ended (a zombie has ended)."""
    try:
        return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


def wait_until_ended(pid, timeout):
    """Whether the process ended within timeout seconds; a zombie has ended, only its parent is
    late (and a process that is no child of ours is not ours to reap)."""
    deadline = time.monotonic() + timeout
    while alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def end_process(process, timeout=10):
    """Ends a process as a session's end does: SIGTERM, then SIGKILL when it is still running
    after timeout seconds. process is a subprocess.Popen of ours, which is reaped, or a pid."""
    if isinstance(process, subprocess.Popen):
        if process.poll() is not None:
            return  # reaped: its pid may be another process's by now
        pid = process.pid
    else:
        pid = process
    try:
        target = psutil.Process(pid)
        for stop in (target.terminate, target.kill):
            stop()
            if wait_until_ended(pid, timeout):
                break
    except psutil.NoSuchProcess:
        pass
    if isinstance(process, subprocess.Popen):
        process.wait(timeout)


def executable_name(pid):
    try:
        return os.path.basename(psutil.Process(pid).exe()) or None
    except psutil.Error:
        return None


def maps_library(pid, fragment):
    """Whether the process has a file whose path contains fragment mapped."""
    try:
        return any(fragment in mapped.path for mapped in psutil.Process(pid).memory_maps())
    except psutil.Error:
        return False


# --- the X server's view of the settings window ------------------------------------------------

class _Display:
    """The X server's own view: top-level windows are root's children, with no window manager."""

    def __init__(self):
        try:
            self.display = Xlib.display.Display()
        except Xlib.error.DisplayError as error:
            raise AssertionError(f"cannot open the X display: {error}")
        # A window listed by the query may be gone by the time it is asked about; that call
        # fails, and the error is no failure of the test.
        self.display.set_error_handler(lambda *_: None)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.display.close()

    def settings_windows(self):
        """The top-level windows titled "Velmora Client"."""
        found = []
        for window in self.display.screen().root.query_tree().children:
            try:
                if window.get_wm_name() == WINDOW_TITLE:
                    found.append(window)
            except Xlib.error.XError:
                pass
        return found

    def pid_of(self, window):
        """The process that the window's owner names in _NET_WM_PID, or None."""
        try:
            prop = window.get_full_property(self.display.intern_atom("_NET_WM_PID"),
                                            Xlib.Xatom.CARDINAL)
        except Xlib.error.XError:
            return None
        if prop is None or prop.format != 32 or len(prop.value) != 1:
            return None
        return prop.value[0]

    def viewable(self, window):
        try:
            return window.get_attributes().map_state == Xlib.X.IsViewable
        except Xlib.error.XError:
            return False


def window_viewable():
    """Whether a window titled "Velmora Client" is on screen."""
    with _Display() as display:
        return any(display.viewable(w) for w in display.settings_windows())


def window_startup_id():
    """The startup id (_NET_STARTUP_ID) of the viewable settings window: the activation token it
    was last presented with, or None."""
    with _Display() as display:
        for window in display.settings_windows():
            if not display.viewable(window):
                continue
            try:
                prop = window.get_full_property(display.display.intern_atom("_NET_STARTUP_ID"),
                                                Xlib.X.AnyPropertyType)
            except Xlib.error.XError:
                return None
            return prop.value.decode() if prop is not None else None
    return None


def viewable_window_pids():
    """The processes that own a viewable window titled "Velmora Client"."""
    with _Display() as display:
        return [display.pid_of(w) for w in display.settings_windows() if display.viewable(w)]


def close_settings_window():
    """Asks the window to close as a window manager's close button does: WM_DELETE_WINDOW."""
    with _Display() as display:
        protocols = display.display.intern_atom("WM_PROTOCOLS")
        delete = display.display.intern_atom("WM_DELETE_WINDOW")
        for window in display.settings_windows():
            event = Xlib.protocol.event.ClientMessage(
                window=window, client_type=protocols,
                data=(32, [delete, Xlib.X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=Xlib.X.NoEventMask)
        display.display.sync()


# --- test base ---------------------------------------------------------------------------------

class EndToEnd(unittest.TestCase):
    """Each test gets a fresh home, a stand-in service and the tray host; start() runs the
    program, which is ended after the test."""

    with_tray_host = True
    with_stand_in = True  # off for a release program, which reaches only the real service

    def setUp(self):
        if not BINARY and self.with_stand_in:
            self.fail("VELMORA_E2E_BINARY is not set: run the tests through CTest")
        self.bus = session_bus()
        self.home = Home()
        self.addCleanup(self.home.close)
        self.stand_in = StandIn() if self.with_stand_in else None
        if self.stand_in:
            self.addCleanup(self.stand_in.close)
        self.host = TrayHost(self.bus) if self.with_tray_host else None
        if self.host:
            self.addCleanup(self.host.close)

    def start(self, binary=None, **extra_env):
        program = Program(self.home.environment(self.stand_in, **extra_env), binary)
        self.addCleanup(program.stop)
        return program

    def start_with_item(self, **extra_env):
        program = self.start(**extra_env)
        return program, self.host.wait_for_item(program.pid)


def main():
    """Runs the file's tests and ends with a line that CTest shows."""
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    passed = result.testsRun - failed - len(result.skipped)
    print(f"{passed} passed, {failed} failed, {len(result.skipped)} skipped", flush=True)
    if failed or result.testsRun == 0:
        sys.exit(1)
    # Everything skipped: CTest shows the file as skipped rather than passed.
    sys.exit(SKIPPED_STATUS if passed == 0 else 0)
