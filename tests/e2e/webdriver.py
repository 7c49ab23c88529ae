"""The real program driven through WebKitWebDriver with Selenium (test builds only).

WebKitWebDriver starts the program named in the capabilities as it would start a browser, and the
program's settings window takes the automation session. Selenium's WebKitGTK driver class would
start WebKitWebDriver with this process's environment; the program must see the test's home and
stand-in, so the session is made from Selenium's parts with the environment given here.
"""
import shutil

import psutil
from selenium.webdriver import WebKitGTKOptions
from selenium.webdriver.common.timeouts import Timeouts
from selenium.webdriver.remote.file_detector import UselessFileDetector
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.remote.webdriver import WebDriver as RemoteWebDriver
from selenium.webdriver.webkitgtk.service import Service

from velmora_e2e import end_process, wait_until_ended

# Every request to the driver is bounded in time; Selenium's default waits for ever.
RemoteConnection.set_timeout(30)


class _Options(WebKitGTKOptions):
    @property
    def default_capabilities(self):
        # Selenium would ask for the browser "MiniBrowser"; the program names no browser, and
        # WebKitWebDriver refuses a session whose browser name does not match.
        return {}


class PageSession(RemoteWebDriver):
    """A WebDriver session with the program: WebKitWebDriver runs with env (the test's home and
    stand-in), so that the program it starts sees them too."""

    def __init__(self, binary, env):
        options = _Options()
        options.binary_location = binary
        self.service = Service(env=env)  # WebKitWebDriver from PATH, on a free port
        self.service.start()
        try:
            super().__init__(command_executor=self.service.service_url, options=options,
                             file_detector=UselessFileDetector())  # typed text is never a file
        except Exception:  # refused, or no answer in time (urllib3's own errors)
            self._end_driver()  # no driver is left behind when the program never connects
            raise
        # First of all: a denied navigation would otherwise hang the session.
        self.timeouts = Timeouts(page_load=10, script=10)

    def run(self, script, *args):
        """Runs an async script in the page; the script calls done(value) with its answer."""
        return self.execute_async_script(
            "const done = arguments[arguments.length - 1];\n" + script, *args)

    def end(self):
        """Ends the session, the driver and the program it started. The program is gone when
        this returns: a next start would otherwise hand over to it as to a running copy."""
        programs = self._programs()
        try:
            self.quit()
        except Exception:  # a session already gone is as good as one ended here
            pass
        self._end_driver(programs)

    def _programs(self):
        driver = self.service.process
        return psutil.Process(driver.pid).children() if driver.poll() is None else []

    def _end_driver(self, programs=None):
        programs = self._programs() if programs is None else programs
        # The programs end on their own once the session is gone; only a late one is ended.
        ended = [wait_until_ended(program.pid, 10) for program in programs]
        end_process(self.service.process)
        for program, gone in zip(programs, ended):
            if not gone:
                end_process(program.pid)


def driver_available():
    return shutil.which("WebKitWebDriver") is not None
