"""Whole-process figures of the real program (the end-to-end test build) beside a GIO-only tray
floor measured in the same run, and what the built-in trust roots cost: the first transfer's CPU
(velmora_bench), a one-shot update's CPU and the tray's idle memory, each with the roots a
release build carries beside one root. Printed, never asserted. Run through process-figures.sh,
which gives it a D-Bus session and an X server.

    process_figures.py RUNS IDLE_SECONDS [roots]
"""
import collections
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

import psutil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from velmora_e2e import (BINARY, Home, Program, StandIn, TrayHost,  # noqa: E402
                         close_settings_window, end_process, maps_library, process_tree, pump,
                         session_bus, wait_until, window_viewable)

FLOOR = os.environ["VELMORA_TRAY_FLOOR"]
BENCH = os.environ["VELMORA_BENCH_DIR"]
# The same programs built with the roots of a release build (and the test CA) and with the test
# CA alone; the tray with one root is the end-to-end test build.
DEFAULT_ROOTS_TRAY = os.path.join(BENCH, "velmora-client-default-roots")
ONESHOT = {"default roots": os.path.join(BENCH, "velmora-oneshot-default-roots"),
           "one root": os.path.join(BENCH, "velmora-oneshot-one-root")}
ONESHOT_NAMES = [f"host-{i}.velmora.test" for i in range(10)]
KEPT_ALIVE_S = 10  # the client closes an idle connection after this long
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


def memory_mib(pid):
    """(PSS, USS, private dirty) in MiB. USS counts a library's pages that no other process
    happens to map at that moment, so it and PSS move with what else runs on the machine;
    private dirty (heap, stacks, relocated data) is the process's own whatever else runs."""
    kib = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            field, _, rest = line.partition(":")
            if field in ("Pss", "Private_Clean", "Private_Dirty"):
                kib[field] = int(rest.split()[0])
    return (kib["Pss"] / 1024, (kib["Private_Clean"] + kib["Private_Dirty"]) / 1024,
            kib["Private_Dirty"] / 1024)


def by_mapping(pid):
    """{mapping: [PSS KiB, private KiB]} from smaps: a file by its name, anonymous memory as
    [heap], [anon] (thread stacks and mmap'd blocks), [stack] and the like."""
    totals = collections.defaultdict(lambda: [0, 0])
    name = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            field, _, rest = line.partition(":")
            if " " in field or "-" in field:  # a mapping's header line
                parts = line.split(None, 5)
                path = parts[5].strip() if len(parts) > 5 else ""
                name = os.path.basename(path) if path.startswith("/") else (path or "[anon]")
            elif field == "Pss":
                totals[name][0] += int(rest.split()[0])
            elif field in ("Private_Clean", "Private_Dirty"):
                totals[name][1] += int(rest.split()[0])
    return totals


def stand_in_reply(request):
    """One good line per name, so that the one-shot program ends with status 0."""
    names = request.query.get("hostname", [""])[0].split(",")
    return "\n".join("good 203.0.113.7" for _ in names)


def oneshot_cpu_ms(binary, stand_in):
    """CPU time (user and system) of one `velmora-update --once` updating ten names."""
    home = Home()
    try:
        home.write_settings(ONESHOT_NAMES)
        process = subprocess.Popen([binary, "--once"], env=home.environment(stand_in),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        watchdog = threading.Timer(60, lambda: os.kill(process.pid, signal.SIGKILL))
        watchdog.start()
        try:
            _, status, usage = os.wait4(process.pid, 0)
        finally:
            watchdog.cancel()
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise RuntimeError(f"{binary} ended with {process.returncode}")
        return (usage.ru_utime + usage.ru_stime) * 1000
    finally:
        home.close()


def first_transfer():
    """The core benchmark of a new client's first transfer, default roots beside one root."""
    result = subprocess.run(
        [os.path.join(BENCH, "velmora_bench"),
         "--benchmark_filter=BM_FirstTransferDefaultRootsOverOneRoot",
         "--benchmark_format=json"],
        capture_output=True, text=True, timeout=300, check=True)
    return json.loads(result.stdout)["benchmarks"][0]


def tray_memory(host, stand_in, binary, figures, label):
    """PSS and USS of the tray alone 2 s after its first update (its connection still kept
    alive) and once the connection has closed; the mappings' memory at the second point."""
    home = Home()
    program = None
    try:
        home.write_settings(["a.velmora.test"], interval=60)
        program = Program(home.environment(stand_in), binary=binary)
        item = host.wait_for_item(program.pid, timeout=30)
        wait_until(lambda: item.picture() == "green", 30, "the first cycle to end")
        pump(2)
        figures[label + " after update"].append(memory_mib(program.pid))
        pump(KEPT_ALIVE_S)
        figures[label + " idle"].append(memory_mib(program.pid))
        figures[label + " mappings"] = by_mapping(program.pid)
    finally:
        if program:
            program.stop()
        home.close()


def floor_memory(host, figures):
    floor = Floor(host)
    try:
        pump(2)
        figures["floor idle"].append(memory_mib(floor.pid))
        figures["floor mappings"] = by_mapping(floor.pid)
    finally:
        floor.stop()


def roots_figures(host, stand_in, runs):
    figures = collections.defaultdict(list)
    # A program file not yet written back counts its pages as dirty: a fresh build's would.
    os.sync()
    bench = first_transfer()
    stand_in.update_reply = stand_in_reply
    try:
        for _ in range(6 * runs):  # alternated, so both see the same conditions
            for label, binary in ONESHOT.items():
                figures["oneshot " + label].append(oneshot_cpu_ms(binary, stand_in))
    finally:
        stand_in.update_reply = "good 203.0.113.7"
    for _ in range(runs):  # one process at a time: shared pages are not split with another
        tray_memory(host, stand_in, DEFAULT_ROOTS_TRAY, figures, "default roots")
        tray_memory(host, stand_in, BINARY, figures, "one root")
        floor_memory(host, figures)
    return bench, figures


def print_roots_figures(runs, bench, figures):
    median = statistics.median

    def memory(key):
        samples = figures[key]
        pss = [sample[0] for sample in samples]
        return (f"PSS {median(pss):.1f} MiB ({min(pss):.1f}-{max(pss):.1f}), "
                f"USS {median(sample[1] for sample in samples):.1f}, "
                f"private dirty {median(sample[2] for sample in samples):.1f}")

    print(f"trust roots: {bench['default_roots']:.0f} built in (a release build's and the test CA)"
          f" beside the test CA alone")
    print(f"(a) first transfer of a new client, CPU: {bench['default_roots_first_transfer_cpu_ms']:6.2f} ms"
          f"   (one root {bench['one_root_first_transfer_cpu_ms']:.2f} ms, ratio {bench['ratio']:.2f};"
          f" roots parsed {bench['roots_parsed_per_first_transfer']:.0f}; the whole bundle parsed:"
          f" {bench['whole_bundle_parse_cpu_ms']:.1f} ms; mean of {bench['iterations']})")
    default_ms, one_ms = median(figures["oneshot default roots"]), median(figures["oneshot one root"])
    default_min, one_min = min(figures["oneshot default roots"]), min(figures["oneshot one root"])
    print(f"(b) one-shot update of {len(ONESHOT_NAMES)} names, CPU:  {default_ms:6.1f} ms"
          f"   (one root {one_ms:.1f} ms, ratio {default_ms / one_ms:.2f}; median of"
          f" {len(figures['oneshot one root'])}; fastest {default_min:.1f} and {one_min:.1f} ms,"
          f" ratio {default_min / one_min:.2f})")
    print(f"(c) the tray alone, idle (median of {runs}; PSS range):")
    for point, what in (("after update", "2 s after its first update"),
                        ("idle", f"{KEPT_ALIVE_S + 2} s after, its connection closed")):
        print(f"    {what}:")
        print(f"      default roots  {memory('default roots ' + point)}")
        print(f"      one root       {memory('one root ' + point)}")
    print(f"    floor            {memory('floor idle')}")
    tray, floor = figures["default roots mappings"], figures["floor mappings"]
    print("    where the idle tray's memory is (last run; PSS / private KiB, floor beside):")
    for name, (pss, private) in sorted(tray.items(), key=lambda item: -item[1][0])[:14]:
        floor_pss, floor_private = floor.get(name, (0, 0))
        print(f"      {name:32s} {pss:6d} / {private:6d}   floor {floor_pss:6d} / {floor_private:6d}")
    rest = sorted(tray.items(), key=lambda item: -item[1][0])[14:]
    print(f"      {len(rest)} more mappings          {sum(v[0] for _, v in rest):6d} / "
          f"{sum(v[1] for _, v in rest):6d}")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    idle_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    bus = session_bus()
    host = TrayHost(bus)
    stand_in = StandIn()
    if sys.argv[3:] == ["roots"]:
        try:
            bench, roots = roots_figures(host, stand_in, runs)
        finally:
            stand_in.close()
            host.close()
        print_roots_figures(runs, bench, roots)
        return
    figures = {key: [] for key in (
        "registered", "floor registered", "idle pss", "floor pss", "processes",
        "web engine mapped", "cold show", "shown pss", "warm show", "pss after idle end")}
    try:
        for _ in range(runs):
            one_run(host, stand_in, figures)
        wakeups, floor_wakeups = idle_wakeups(host, stand_in, idle_seconds)
        bench, roots = roots_figures(host, stand_in, runs)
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
    print_roots_figures(runs, bench, roots)


if __name__ == "__main__":
    main()
