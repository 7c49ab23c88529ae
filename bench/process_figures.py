"""Whole-process figures of the real program (the end-to-end test build) beside a GIO-only tray
floor measured in the same run; printed, never asserted. Run through process-figures.sh, which
gives it a D-Bus session and an X server.

    process_figures.py RUNS IDLE_SECONDS
"""
import os
import statistics
import subprocess
import sys
import time

import psutil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from velmora_e2e import (Home, Program, StandIn, TrayHost, close_settings_window,  # noqa: E402
                         end_process, maps_library, process_tree, pump, session_bus, wait_until,
                         window_viewable)

FLOOR = os.environ["VELMORA_TRAY_FLOOR"]
IDLE_END_MS = 3000  # the test build's shortened stand-in for the 10 minutes
WEB_ENGINE = ("libwebkit2gtk", "libgtk-3")


def pss_mib(pids):
    total = 0
    for pid in pids:
        try:
            total += psutil.Process(pid).memory_full_info().pss
        except psutil.Error:
            pass
    return total / (1024 * 1024)


def switches(pids):
    """Context switches of every thread of the processes: {thread id: count}. A process's own
    count is its main thread's only, so each thread is read as a process of its own."""
    counts = {}
    for pid in pids:
        try:
            threads = psutil.Process(pid).threads()
        except psutil.Error:
            continue
        for thread in threads:
            try:
                counts[thread.id] = sum(psutil.Process(thread.id).num_ctx_switches())
            except psutil.Error:
                pass
    return counts


def wakeups(before, after):
    """Switches between two samples; a thread born meanwhile counts whole, one that ended
    counts what it did before it ended as unknown (nothing)."""
    return sum(count - before.get(tid, 0) for tid, count in after.items())


def timed(action, condition, timeout, what):
    start = time.monotonic()
    action()
    wait_until(condition, timeout, what, step=0.005)
    return time.monotonic() - start


class Floor:
    def __init__(self, host):
        start = time.monotonic()
        self.process = subprocess.Popen([FLOOR])
        self.pid = self.process.pid
        host.wait_for_item(self.pid, timeout=30, step=0.001)
        self.registered = host.registered_at[f"org.kde.StatusNotifierItem-{self.pid}-1"] - start

    def stop(self):
        end_process(self.process)


def one_run(host, stand_in, figures):
    floor = Floor(host)
    home = Home()
    try:
        home.write_settings(["a.velmora.test"], interval=60)  # hidden window, one early cycle
        start = time.monotonic()
        program = Program(home.environment(stand_in, VELMORA_TEST_SETTINGS_IDLE_MS=str(IDLE_END_MS)))
        item = host.wait_for_item(program.pid, timeout=30, step=0.001)
        figures["registered"].append(host.registered_at[item.service] - start)
        figures["floor registered"].append(floor.registered)
        wait_until(lambda: item.picture() == "green", 30, "the first cycle to end")
        pump(2)  # let start-up work settle before measuring the idle state
        tree = process_tree(program.pid)
        figures["idle pss"].append(pss_mib(tree))
        figures["floor pss"].append(pss_mib([floor.pid]))
        figures["processes"].append(len(tree))
        figures["web engine mapped"].append(
            any(maps_library(pid, lib) for pid in tree for lib in WEB_ENGINE))

        figures["cold show"].append(
            timed(lambda: item.click("settings"), window_viewable, 30, "the window (cold)"))
        figures["shown pss"].append(pss_mib(process_tree(program.pid)))
        close_settings_window()
        wait_until(lambda: not window_viewable(), 10, "the window to hide")
        figures["warm show"].append(
            timed(lambda: item.click("settings"), window_viewable, 30, "the window (warm)"))
        close_settings_window()
        wait_until(lambda: process_tree(program.pid) == [program.pid], 30,
                   "the hidden settings process to end")
        pump(2)
        figures["pss after idle end"].append(pss_mib([program.pid]))
        program.stop()
    finally:
        floor.stop()
        home.close()


def idle_wakeups(host, stand_in, seconds):
    """Wake-ups per process tree over the period, program and floor side by side."""
    floor = Floor(host)
    home = Home()
    try:
        home.write_settings(["a.velmora.test"], interval=60)
        program = Program(home.environment(stand_in))
        item = host.wait_for_item(program.pid, timeout=30)
        wait_until(lambda: item.picture() == "green", 30, "the first cycle to end")
        pump(12)  # past the kept-alive connection's 10 s
        tree = process_tree(program.pid)
        before, floor_before = switches(tree), switches([floor.pid])
        time.sleep(seconds)  # no tray-host traffic meanwhile
        return (wakeups(before, switches(process_tree(program.pid))),
                wakeups(floor_before, switches([floor.pid])))
    finally:
        program.stop()
        floor.stop()
        home.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    idle_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    bus = session_bus()
    host = TrayHost(bus)
    stand_in = StandIn()
    figures = {key: [] for key in (
        "registered", "floor registered", "idle pss", "floor pss", "processes",
        "web engine mapped", "cold show", "shown pss", "warm show", "pss after idle end")}
    try:
        for _ in range(runs):
            one_run(host, stand_in, figures)
        wakeups, floor_wakeups = idle_wakeups(host, stand_in, idle_seconds)
    finally:
        stand_in.close()
        host.close()

    median = statistics.median
    ms = lambda key: median(figures[key]) * 1000  # noqa: E731
    print(f"median of {runs} runs; the floor is a GIO-only StatusNotifierItem (bench/tray_floor.c)")
    print(f"exec -> tray item registered:      {ms('registered'):7.1f} ms   "
          f"(floor {ms('floor registered'):.1f} ms, ratio {ms('registered') / ms('floor registered'):.2f})")
    print(f"PSS, window never opened:           {median(figures['idle pss']):7.1f} MiB  "
          f"(floor {median(figures['floor pss']):.1f} MiB; {max(figures['processes'])} process(es); "
          f"web engine or GTK mapped: {'yes' if any(figures['web engine mapped']) else 'no'})")
    print(f"wake-ups in {idle_seconds:.0f} s idle, all processes: {wakeups:7d}      "
          f"(floor {floor_wakeups})")
    print(f"settings item -> window with page:  {ms('cold show'):7.1f} ms   (cold)")
    print(f"settings item -> window with page:  {ms('warm show'):7.1f} ms   (hidden process alive)")
    print(f"PSS with the window shown:          {median(figures['shown pss']):7.1f} MiB")
    print(f"PSS after the hidden window's end:  {median(figures['pss after idle end']):7.1f} MiB  "
          f"(idle end shortened to {IDLE_END_MS / 1000:.0f} s in the test build)")


if __name__ == "__main__":
    main()
