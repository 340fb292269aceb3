#!/usr/bin/env python3
"""Figures of the console under the floods it must survive, through the real
tovak_es and tovak_web on free loopback ports:
  - 2000 watch requests for unknown devices on one socket (each stream ends
    at once): the console's threads, RSS and virtual size after them;
  - 100 idle connections: threads and RSS while they are open, how long a
    new page (GET / and a hello) takes, and Stop all's answer time;
  - Stop all while the same page's control lane is busy (40 pose requests of
    64 links each queued before it).
Prints one table; asserts nothing (the tests do).
  TOVAK_BIN_DIR=build/bin python3 tests/browser/measure_floods.py"""

import json
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from console_test import BIN, Proc, Ws, free_port  # noqa: E402


def usage(pid):
    with open(f"/proc/{pid}/status") as f:
        st = f.read()
    g = lambda k: int(re.search(rf"^{k}:\s+(\d+)", st, re.M).group(1))
    return {"threads": g("Threads"), "rss_mb": g("VmRSS") / 1024, "vm_mb": g("VmSize") / 1024}


def main():
    tmp = tempfile.mkdtemp(prefix="tovak_web_measure_")
    procs = []
    try:
        port = free_port()
        with open(os.path.join(BIN, "config", "pelmo_robot.xml")) as f:
            xml = f.read()
        xml = re.sub(r'port="\d+"', f'port="{port}"', xml)
        xml = re.sub(r'<Logger dir="[^"]*"', f'<Logger dir="{tmp}/logs"', xml)
        cfg = os.path.join(tmp, "robot.xml")
        with open(cfg, "w") as f:
            f.write(xml)
        procs.append(Proc([os.path.join(BIN, "tovak_es"), cfg], "Server listening on"))
        web_port = free_port()
        env = dict(os.environ)
        env.pop("TOVAK_TOKEN", None)
        web = Proc([os.path.join(BIN, "tovak_web"), "--address", f"127.0.0.1:{port}", "--listen",
                    f"127.0.0.1:{web_port}"], "console on http", env=env)
        procs.append(web)
        pid = web.p.pid
        rows = [("idle, no page", usage(pid))]

        # One page, 2000 watches of devices the robot does not have.
        w = Ws(web_port)
        w.hello()
        rows.append(("one page open", usage(pid)))
        ids = [w.call("watch", stream="tactile", device=f"nobody-{i}") for i in range(2000)]
        left, ended, refused = set(ids), 0, 0
        while left:
            op, p = w.frame()
            m = json.loads(p)
            if m.get("re") in left:
                left.discard(m["re"])
                refused += 0 if m["ok"] else 1
            ended += m.get("ev") == "stream_end"
        time.sleep(2)
        rows.append((f"after 2000 watches at once ({refused} refused: 16 streams at most)", usage(pid)))
        # The same, each watch sent after the previous one's reply: every one
        # starts a stream that the robot ends at once.
        started = 0
        for i in range(2000):
            started += w.reply(w.call("watch", stream="tactile", device=f"paced-{i}"))["ok"]
        time.sleep(2)
        rows.append((f"after 2000 paced watches ({started} streams started and ended)", usage(pid)))

        # Stop all behind a busy control lane of the same page.
        for _ in range(40):
            w.call("robot.poses", device="humanoid", links=["L_HAND"] * 64)
        t0 = time.monotonic()
        stop = w.call("system.stopall", lane="stop")
        stop_ms = None
        last_pose = None
        pending = 41
        while pending:
            op, p = w.frame()
            m = json.loads(p) if op == 1 else {}
            if m.get("re") == stop:
                stop_ms = (time.monotonic() - t0) * 1000
                pending -= 1
            elif m.get("call") == "robot.poses":
                last_pose = (time.monotonic() - t0) * 1000
                pending -= 1

        # 100 idle connections, then a new page and Stop all.
        idle = [socket.create_connection(("127.0.0.1", web_port)) for _ in range(100)]
        time.sleep(0.5)
        rows.append(("100 idle connections open", usage(pid)))
        t0 = time.monotonic()
        urllib.request.urlopen(f"http://127.0.0.1:{web_port}/", timeout=30).read()
        w2 = Ws(web_port)
        w2.hello()
        page_ms = (time.monotonic() - t0) * 1000
        t0 = time.monotonic()
        w2.reply(w2.call("system.stopall", lane="stop"))
        stop_idle_ms = (time.monotonic() - t0) * 1000
        t0 = time.monotonic()
        for s in idle:
            s.settimeout(30)
            s.recv(1)
        closed_s = time.monotonic() - t0
        w2.close()
        w.close()
        time.sleep(1)
        rows.append(("idle connections closed by the console, pages closed", usage(pid)))

        print(f"{'tovak_web':<62} {'threads':>7} {'RSS MB':>7} {'VM MB':>8}")
        for name, u in rows:
            print(f"{name:<62} {u['threads']:>7} {u['rss_mb']:>7.1f} {u['vm_mb']:>8.0f}")
        print(f"stream_end events for the 2000 watches: {ended}")
        print(f"Stop all answered in {stop_ms:.0f} ms while 40 pose requests of 64 links were queued "
              f"(the last of them answered after {last_pose:.0f} ms)")
        print(f"with 100 idle connections open: a new page (GET / and hello) in {page_ms:.0f} ms, "
              f"Stop all in {stop_idle_ms:.0f} ms; the idle ones closed {closed_s:.1f} s later")
    finally:
        for p in reversed(procs):
            p.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
