#!/usr/bin/python3
"""The window's cost beside a minimal WebKitGTK program (one 760 x 450 window,
one web view on a custom scheme, a 100 x 6 table rebuilt at 10 Hz from C++):

- start-up: from launch to the page's first script (minimal program) and to
  the page's first command, get_state (depthpane), median of --starts runs;
- memory: PSS summed over every process of the program (the UI process and
  WebKit's web and network processes), at minute 1 and at the end of a run of
  --minutes with a live book from the relay simulator;
- the web process's footprint as WebKit counts it (private anonymous memory)
  at each minute;
- CPU of all those processes over the run, in percent of one core;
- wake-ups a second of WebKit's display refresh clock (its VBlankMonitor
  threads), which runs only while the page asks for display refreshes.

Run under a display, e.g.:
  xvfb-run -a -s "-screen 0 1280x800x24" bench/shell/window_bench.py --build build/release

--depthpane PATH measures another build of depthpane_timed beside the build's
own (as "depthpane (PATH)"), e.g. one kept from before a change of the page,
so that both run side by side under the same load; --only depthpane leaves the
minimal programs out.
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, stack = [], [pid]
    while stack:
        current = stack.pop()
        found.append(current)
        stack.extend(children.get(current, []))
    return found


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += int(re.search(r"^Pss:\s+(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            continue
    return total


def footprint_kib(pid):
    """The private dirty memory of pid's anonymous mappings (unnamed, [heap] and
    [stack]): what WebKit's memory-pressure handler counts as a web process's
    footprint. Unlike PSS it does not move when another program starts or ends
    sharing the same libraries."""
    total, anonymous = 0, False
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if re.match(r"^[0-9a-f]+-[0-9a-f]+$", fields[0]):
                    anonymous = len(fields) < 6 or fields[5] in ("[heap]", "[stack]")
                elif anonymous and fields[0] == "Private_Dirty:":
                    total += int(fields[1])
    except OSError:
        return 0
    return total


def cpu_seconds(pids):
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            continue
    return total / ticks


def refresh_clock_switches(pids):
    """Context switches so far of each VBlankMonitor thread, by thread id."""
    found = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() != "VBlankMonitor":
                        continue
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    found[tid] = sum(int(line.split()[1]) for line in f
                                     if line.startswith(("voluntary_ctxt", "nonvoluntary_ctxt")))
            except OSError:
                continue
    return found


def process_names(pids):
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


class Program:
    def __init__(self, argv, marker, env=None):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.started = time.monotonic()
        self.process = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT,
                                        env=env)
        self.marker = marker

    def ready_time(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.log.seek(0)
            match = re.search(self.marker + r" ([0-9.]+)", self.log.read())
            if match:
                return float(match.group(1)) - self.started
            time.sleep(0.01)
        raise RuntimeError("the program never got ready")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def start_relay(build):
    log = tempfile.TemporaryFile(mode="w+")
    relay = subprocess.Popen([f"{build}/tools/relay/depthpane-relay", "--address", "127.0.0.1",
                              "--port", "0"], stdout=log, stderr=subprocess.STDOUT)
    for _ in range(200):
        log.seek(0)
        match = re.search(r"listening on (ws://[0-9.:]+)", log.read())
        if match:
            return relay, match.group(1) + "/api/ws/l2"
        time.sleep(0.05)
    raise RuntimeError("the relay did not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--only", choices=["minimal", "depthpane"],
                        help="measure only the programs whose name starts with this")
    parser.add_argument("--depthpane", action="append", default=[],
                        help="another depthpane_timed to measure beside the build's")
    options = parser.parse_args()
    build = options.build

    relay, l2_url = start_relay(build)
    try:
        programs = {
            "minimal (default compositing)": ([f"{build}/bench/shell/minimal_webview"],
                                              "first-script"),
            "minimal (no compositing)": ([f"{build}/bench/shell/minimal_webview",
                                          "--no-compositing"], "first-script"),
            "depthpane": ([f"{build}/bench/shell/depthpane_timed", "ABAT", "--remote", l2_url],
                          "first-command get_state"),
        }
        for other in options.depthpane:
            programs[f"depthpane ({other})"] = ([other, "ABAT", "--remote", l2_url],
                                                "first-command get_state")
        if options.only:
            programs = {name: p for name, p in programs.items() if name.startswith(options.only)}
        print("start-up, seconds from launch (median of %d; min..max):" % options.starts)
        for name, (argv, marker) in programs.items():
            times = []
            for _ in range(options.starts):
                program = Program(argv, marker)
                times.append(program.ready_time())
                program.stop()
            print(f"  {name:32s} {statistics.median(times):.3f}  ({min(times):.3f}..{max(times):.3f})")
        sys.stdout.flush()

        # The long runs happen side by side, so they share the machine alike.
        print(f"\nmemory and CPU over {options.minutes:g} minutes, all processes of each program:")
        running = {name: Program(argv, marker) for name, (argv, marker) in programs.items()}
        for program in running.values():
            program.ready_time()
        start = time.monotonic()
        first = {}
        cpu_start = {name: cpu_seconds(descendants(p.process.pid)) for name, p in running.items()}
        cpu_start_by_process = {name: {pid: cpu_seconds([pid]) for pid in descendants(p.process.pid)}
                                for name, p in running.items()}
        samples = {name: [] for name in running}
        refresh_start = {name: refresh_clock_switches(descendants(p.process.pid))
                         for name, p in running.items()}
        refresh_seen = {name: dict(counts) for name, counts in refresh_start.items()}
        by_process = {name: [] for name in running}
        footprints = {name: [] for name in running}
        while time.monotonic() - start < options.minutes * 60:
            time.sleep(5)
            for name, program in running.items():
                pids = descendants(program.process.pid)
                names = {pid: (process_names([pid]) or [str(pid)])[0] for pid in pids}
                samples[name].append(pss_kib(pids))
                refresh_seen[name].update(refresh_clock_switches(pids))
                footprints[name].append(sum(footprint_kib(pid) for pid in pids
                                            if names[pid] == "WebKitWebProces"))
                by_process[name].append({names[pid]: pss_kib([pid]) for pid in pids})
            if not first and time.monotonic() - start >= 60:
                first = {name: samples[name][-1] for name in running}
        elapsed = time.monotonic() - start
        for name, program in running.items():
            pids = descendants(program.process.pid)
            end_pss = pss_kib(pids)
            cpu = (cpu_seconds(pids) - cpu_start[name]) / elapsed * 100
            at_minute_1 = first.get(name, samples[name][0])
            print(f"  {name:32s} PSS minute 1 {at_minute_1 / 1024:7.1f} MB, end {end_pss / 1024:7.1f} MB "
                  f"(growth {(end_pss - at_minute_1) / 1024:+.1f} MB, peak {max(samples[name]) / 1024:.1f} MB), "
                  f"CPU {cpu:5.1f} %  [{', '.join(process_names(pids))}]")
            by_pid = [(process_names([pid]) or [str(pid)])[0] + " " +
                      f"{(cpu_seconds([pid]) - cpu_start_by_process[name].get(pid, 0)) / elapsed * 100:.1f} %"
                      for pid in pids]
            print(f"    CPU by process: {', '.join(by_pid)}")
            refresh_seen[name].update(refresh_clock_switches(pids))
            woken = sum(count - refresh_start[name].get(tid, 0)
                        for tid, count in refresh_seen[name].items())
            print(f"    display refresh clock: {woken / elapsed:.1f} wake-ups a second")
            per_minute = samples[name][11::12]
            print(f"    PSS at each minute, MB: {' '.join(f'{kib / 1024:.1f}' for kib in per_minute)}")
            print("    web process footprint at each minute, MB: " +
                  " ".join(f"{kib / 1024:.1f}" for kib in footprints[name][11::12]))
            for process in by_process[name][-1]:
                series = [sample.get(process, 0) for sample in by_process[name][11::12]]
                print(f"      {process:16s} {' '.join(f'{kib / 1024:.1f}' for kib in series)}")
        for program in running.values():
            program.stop()
    finally:
        relay.terminate()
        relay.wait()


if __name__ == "__main__":
    main()
