"""A small WebDriver client for WebKitWebDriver driving the real program (test builds only)."""
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"  # the W3C name of an element reference


class Session:
    """Starts WebKitWebDriver, which starts the program; every call is bounded in time."""

    def __init__(self, binary, env, timeout=30):
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        self.id = None
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._request("GET", "/status", timeout=2)
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline:
                    self.close()
                    raise
                time.sleep(0.1)
        options = {"binary": binary, "args": []}
        try:
            reply = self._request("POST", "/session", {
                "capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}},
                timeout=timeout)
        except (OSError, WebDriverError):
            self.close()  # no driver is left behind when the program never connects
            raise
        self.id = reply["sessionId"]
        # First of all: a denied navigation would otherwise hang the session.
        self.call("POST", "/timeouts", {"script": 10000, "pageLoad": 10000, "implicit": 0})

    def _request(self, method, path, body=None, timeout=20):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                body = json.loads(response.read() or b"null")
                # The value as sent, false, 0 and "" included.
                return body.get("value") if isinstance(body, dict) else None
        except urllib.error.HTTPError as error:
            detail = json.loads(error.read() or b"{}").get("value", {})
            raise WebDriverError(f"{error.code} {detail.get('error')}: {detail.get('message')}")

    def call(self, method, path, body=None, timeout=20):
        return self._request(method, f"/session/{self.id}{path}", body, timeout)

    def run(self, script, *args):
        """Runs an async script in the page; the script calls done(value) with its answer."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self.call("POST", "/execute/async", {"script": wrapped, "args": list(args)})

    def url(self):
        return self.call("GET", "/url")

    # Elements, driven the way a user would: WebDriver finds, clicks and types into them.

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def find_all(self, css):
        found = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [element[ELEMENT_KEY] for element in found or []]

    def click(self, element):
        self.call("POST", f"/element/{element}/click", {})

    def send_keys(self, element, text):
        """Focuses the element and sends the text as key presses."""
        self.call("POST", f"/element/{element}/value", {"text": text})

    def clear(self, element):
        self.call("POST", f"/element/{element}/clear", {})

    def text(self, element):
        """The element's text as rendered."""
        return self.call("GET", f"/element/{element}/text")

    def property(self, element, name):
        return self.call("GET", f"/element/{element}/property/{name}")

    def window_handles(self):
        return self.call("GET", "/window/handles")

    def close(self):
        """Ends the session, the driver and the program it started. The program is gone when
        this returns: a next start would otherwise hand over to it as to a running copy."""
        programs = _children(self.driver.pid) if self.driver.poll() is None else []
        if self.id:
            try:
                self._request("DELETE", f"/session/{self.id}", timeout=10)
            except (OSError, WebDriverError):
                pass
            self.id = None
        ended = [_wait_until_ended(pid, 10) for pid in programs]
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait(10)
        for pid, gone in zip(programs, ended):
            if not gone:
                _end(pid)


def _state(pid):
    """The process's state letter, or None once it no longer exists."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def _children(parent):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == parent:
            found.append(int(entry))
    return found


def _wait_until_ended(pid, timeout):
    deadline = time.monotonic() + timeout
    while _state(pid) not in (None, "Z"):  # a zombie has ended; only its parent is late
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def _end(pid):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        if _wait_until_ended(pid, 5):
            return


def driver_available():
    return any(os.access(os.path.join(p, "WebKitWebDriver"), os.X_OK)
               for p in os.environ.get("PATH", "").split(os.pathsep))
