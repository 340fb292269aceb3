#!/usr/bin/env python3
"""Measures tovak_web's CPU time per viewer from /proc: both cameras started,
then 0, 1 and 2 open pages (every panel live), each for a fixed interval.
Prints one line per step. Not a test: figures for docs/performance.md."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import console_test as c  # noqa: E402

INTERVAL_S = float(os.environ.get("INTERVAL_S", "10"))
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def main():
    t = c.ConsoleTest("test_page_lists_every_device")
    t.setUp()
    try:
        for cam in ["head_camera", "chest_camera"]:
            t.ctl("camera", "start", cam)
        pid = t.console.p.pid
        handles = [t.driver.current_window_handle]
        for viewers in range(3):
            if viewers:
                t.driver.switch_to.new_window("tab")
                handles.append(t.driver.current_window_handle)
                t.open_page()
                c.wait_for("video", lambda: int(t.js("return document.getElementById('cam-chest_camera-depth').dataset.frames || 0")) > 10)
            c0, w0 = cpu_seconds(pid), time.monotonic()
            time.sleep(INTERVAL_S)
            c1, w1 = cpu_seconds(pid), time.monotonic()
            fps = ""
            if viewers:
                fps = t.js("return document.getElementById('cam-head_camera-info').textContent")
            print(f"{viewers} viewer(s): tovak_web {100 * (c1 - c0) / (w1 - w0):.1f} % of one core  {fps}", flush=True)
    finally:
        t.doCleanups()


if __name__ == "__main__":
    main()
