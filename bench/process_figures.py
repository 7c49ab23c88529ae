"""Whole-process figures of the real program (the end-to-end test build), printed, never
asserted. Run through process-figures.sh, which gives it a D-Bus session and an X server."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from gi.repository import GLib  # noqa: E402
from velmora_e2e import Home, Program, StandIn, TrayHost, pump, session_bus, wait_until  # noqa: E402

APP_NAME = "test.velmora.Client"  # the test build's service domain is velmora.test
APP_PATH = "/test/velmora/Client"


def page_loaded(bus):
    try:
        reply = bus.call_sync(APP_NAME, APP_PATH, "org.gtk.Actions", "Describe",
                              GLib.Variant("(s)", ("page-loaded",)), None, 0, 2000, None)
    except GLib.Error:
        return False
    _, _, state = reply.unpack()[0]
    return bool(state and state[0])


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def status_field(path, field):
    with open(path) as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split()[1]
    return None


def process_name(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return os.path.basename(f.read().split(b"\0")[0].decode())


def switches(pid):
    """Context switches of each thread of the process: {thread id: (name, count)}."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/comm") as f:
                name = f.read().strip()
            count = sum(int(status_field(base + "/status", field)) for field in
                        ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))
        except (OSError, TypeError):
            continue
        counts[tid] = (name, count)
    return counts


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    bus = session_bus()
    host = TrayHost(bus)
    stand_in = StandIn()
    home = Home()
    try:
        home.write_settings(["a.velmora.test"], interval=60)  # hidden window, one early cycle
        start = time.monotonic()
        program = Program(home.environment(stand_in))
        item = host.wait_for_item(program.pid, timeout=30)
        registered = time.monotonic() - start
        wait_until(lambda: page_loaded(bus), 30, "the page to load", step=0.01)
        loaded = time.monotonic() - start
        wait_until(lambda: item.picture() == "green", 30, "the first cycle to end")
        pump(3)  # let start-up work settle before measuring the idle state

        print(f"exec -> tray registered: {registered * 1000:.0f} ms")
        print(f"exec -> page loaded:     {loaded * 1000:.0f} ms")
        print("resident memory with the window hidden:")
        for pid in [program.pid] + children(program.pid):
            rss = int(status_field(f"/proc/{pid}/status", "VmRSS")) / 1024
            print(f"  {process_name(pid):<24} {rss:8.1f} MiB")

        before = switches(program.pid)
        pump(window)
        after = switches(program.pid)
        per_minute = 60.0 / window
        total = sum(after[t][1] - before[t][1] for t in after if t in before)
        print(f"wake-ups of the program's threads while idle ({window:.0f} s sample): "
              f"{total * per_minute:.1f} per minute")
        for tid in sorted(after, key=int):
            if tid in before:
                name, count = after[tid]
                rate = (count - before[tid][1]) * per_minute
                print(f"  {tid:>7} {name:<18} {rate:8.1f} per minute")
        program.stop()
    finally:
        stand_in.close()
        host.close()
        home.close()


if __name__ == "__main__":
    main()
