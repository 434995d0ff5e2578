#!/usr/bin/python3
"""History chart benchmark in the real window: chart_measure.js runs inside
depthpane's own web view (WebKitGTK, software rendering as the window draws
without a GPU), driven through WebKitWebDriver. It prints the time of the
chart's part of a new column (drawn in the same task as a depth-50 ladder
update), of a full repaint after a zoom over hours, and the web process's
memory over an hour of columns (36,000, added as fast as they are drawn).
The program runs disconnected, so only the benchmark's data reaches the page.

  xvfb-run -a -s "-screen 0 1280x800x24" bench/page/window_chart_bench.py \\
      --build build/release [--columns N] [--soak-minutes M]
      [--soak both|ladder|chart] [--soak-pause-ms MS]
"""

import argparse
import json
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "window"))
from webdriver import Driver  # noqa: E402

from isolated_program import isolated_program  # noqa: E402


def web_process_rss_kib(program_pid):
    """The resident memory of the WebKit web process that the program started."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if status.get("Name", "").strip() == "WebKitWebProces" and \
                int(status["PPid"]) == program_pid:
            return int(status["VmRSS"].split()[0])
    return None


def program_pid(binary, home):
    """The program this benchmark started: its binary, run with its home (another
    benchmark's copy may run beside it)."""
    wanted = f"HOME={home}".encode()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") != binary:
                    continue
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if wanted in f.read().split(b"\0"):
                        return int(entry)
            except OSError:
                pass
    return None


def line(label, s):
    return (f"{label + ':':34s} p50 {s['p50']:.3f}  p95 {s['p95']:.3f}  p99 {s['p99']:.3f}"
            f"  max {s['max']:.3f} ms  (n={s['count']})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--columns", type=int, default=3000)
    parser.add_argument("--soak-minutes", type=int, default=60,
                        help="minutes of columns (600 a minute) for the memory figures")
    parser.add_argument("--soak", choices=["both", "ladder", "chart"], default="both",
                        help="what the soak updates: the chart with the ladder (as the "
                             "window does), the ladder alone (chart closed), the chart alone")
    parser.add_argument("--soak-pause-ms", type=int, default=0,
                        help="pause between the soak's columns (100: the core's own pace, "
                             "so the soak lasts as long as its minutes)")
    options = parser.parse_args()

    program = os.path.realpath(f"{options.build}/tests/window/depthpane-automation")
    home, wrapper = isolated_program(program, "depthpane-chart-bench-")

    measure = (HERE / "chart_measure.js").read_text()
    driver = Driver()
    try:
        session = driver.start(wrapper, ["--remote", "ws://127.0.0.1:9/api/ws/l2"])
        session.wait_for("return document.readyState === 'complete' && "
                         "window.depthpane !== undefined;")
        session.call("POST", "/window/rect", {"x": 0, "y": 0, "width": 1280, "height": 800})
        session.call("POST", "/timeouts", {"script": 3_600_000})
        run = lambda config: session.async_script(  # noqa: E731
            f"({measure})(arguments[0]).then(done, e => done({{error: String(e)}}));", config)
        result = run({"columns": options.columns})
        if "error" in result:
            print(json.dumps(result, indent=2))
            return 1
        print(result["user_agent"])
        print(f"canvas {result['canvas'][0]} x {result['canvas'][1]} px, "
              f"{result['config']['levels']} prices a side, ladder at depth {result['config']['depth']}")
        print(line("new column (script)", result["add_column_ms"]))
        print(line("new column (drawn)", result["add_column_drawn_ms"]))
        print(line(f"zoom to {result['config']['zoomHours']} h, "
                   f"{result['config']['zoomColumns']} columns", result["zoom_redraw_ms"]))

        pid = program_pid(program, home.name)
        print(f"web process memory, {options.soak_minutes} min of columns ({options.soak}, "
              f"{options.soak_pause_ms} ms apart) in 10-minute steps:")
        for step in range(0, options.soak_minutes, 10):
            result = run({"columns": 6000, "warmup": 0, "zoom": False,
                          "ladder": options.soak != "chart", "chart": options.soak != "ladder",
                          "pauseMs": options.soak_pause_ms})
            if "error" in result:
                print(json.dumps(result, indent=2))
                return 1
            print(f"  after {step + 10:3d} min: {web_process_rss_kib(pid)} KiB resident")
        session.end()
    finally:
        driver.stop()
        home.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
