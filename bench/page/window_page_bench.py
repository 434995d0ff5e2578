#!/usr/bin/python3
"""Page benchmark in the real window: measure.js runs inside depthpane's own web
view (WebKitGTK, with the window's settings: no accelerated compositing
without a GPU), driven through WebKitWebDriver, and the JSON result is printed.
The program runs disconnected, so only the benchmark's updates reach the page.

  xvfb-run -a -s "-screen 0 1280x800x24" bench/page/window_page_bench.py \\
      --build build/release [--updates N] [--trades-per-update N] [--depth N]
      [--program PATH] [--highlight shares:N|median:M] [--summary]

--program runs another build of the window program (default: the build's
depthpane-automation), e.g. a copy kept from before a change of the page;
--summary prints the percentiles alone instead of the whole JSON result;
--highlight marks large size while it runs (levels of at least N shares, or
of at least M times the median level).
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


def summary(result):
    if "error" in result:
        return f"error: {result['error']}"
    lines = [result["user_agent"], f"ladder rows {result['ladder_rows']}, "
             f"time-and-sales rows {result['tas_rows']}, run {result['elapsed_ms'] / 1000:.1f} s"]
    for key, label in (("depth_update_script_ms", "depth-update, script only"),
                       ("depth_update_with_layout_ms", "depth-update, with style+layout"),
                       ("trade_script_ms", "one trade, script only")):
        s = result[key]
        lines.append(f"{label + ':':34s} p50 {s['p50']:.3f}  p95 {s['p95']:.3f}  p99 {s['p99']:.3f}"
                     f"  max {s['max']:.3f}  mean {s['mean']:.3f} ms  (n={s['count']})")
    for c in result["checkpoints"]:
        lines.append(f"after {c['updates']:6d} updates: {c['dom_elements']} DOM elements")
    return "\n".join(lines)


def highlight_of(option):
    if not option:
        return None
    mode, value = option.split(":")
    if mode == "shares":
        return {"mode": "shares", "shares": int(value), "median_multiple": 5}
    if mode == "median":
        return {"mode": "median_multiple", "shares": 10000, "median_multiple": float(value)}
    raise SystemExit(f"--highlight: expected shares:N or median:M, got {option}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--updates", type=int, default=2000)
    parser.add_argument("--trades-per-update", type=int, default=10)
    parser.add_argument("--depth", type=int, default=50)
    parser.add_argument("--exchanges", type=int, default=3)
    parser.add_argument("--checkpoint-every", type=int, default=500)
    parser.add_argument("--program")
    parser.add_argument("--summary", action="store_true")
    parser.add_argument("--highlight", default="")
    options = parser.parse_args()

    program = os.path.abspath(options.program or
                              f"{options.build}/tests/window/depthpane-automation")
    home, wrapper = isolated_program(program, "depthpane-page-bench-")

    driver = Driver()
    try:
        session = driver.start(wrapper, ["--remote", "ws://127.0.0.1:9/api/ws/l2"])
        session.wait_for("return document.readyState === 'complete' && "
                         "window.depthpane !== undefined;")
        config = {"updates": options.updates, "tradesPerUpdate": options.trades_per_update,
                  "depth": options.depth, "exchangesPerLevel": options.exchanges,
                  "checkpointEvery": options.checkpoint_every,
                  "highlight": highlight_of(options.highlight)}
        measure = (HERE / "measure.js").read_text()
        session.call("POST", "/timeouts", {"script": 3_600_000})
        result = session.async_script(
            f"({measure})(arguments[0]).then(done, e => done({{error: String(e)}}));", config)
        print(summary(result) if options.summary else json.dumps(result, indent=2))
        session.end()
    finally:
        driver.stop()
        home.cleanup()


if __name__ == "__main__":
    main()
