#!/usr/bin/env python3
"""The recorder's cost, measured against a running tovak_es.

Two phases of SECONDS each, with both cameras started:
  baseline   record_baseline reads the same streams and polls (two colour
             streams, the chest camera's depth, both hands' tactile streams,
             getJointState at 100 Hz) and throws them away;
  recording  `tovakctl record` records exactly those devices (--no-poses,
             unless --poses) to an MCAP file.
Prints the server's CPU in each phase (from /proc/PID/stat), the recorder's
CPU (its rusage), the file size per minute, the messages recorded and dropped,
and `tovakctl inspect` of the file. Figures only: nothing passes or fails.
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server-pid", type=int, required=True)
    p.add_argument("--address", required=True)
    p.add_argument("--bin", required=True, help="folder of tovakctl")
    p.add_argument("--baseline", required=True, help="the record_baseline binary")
    p.add_argument("--work", required=True)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--poses", action="store_true", help="record the link poses too (30 Hz)")
    a = p.parse_args()
    ctl = os.path.join(a.bin, "tovakctl")
    base = [ctl, "--address", a.address]
    for cam in ("head_camera", "chest_camera"):
        subprocess.run(base + ["camera", "start", cam], check=True, stdout=subprocess.DEVNULL)

    # Baseline: the same streams without the recorder.
    s0, t0 = cpu_seconds(a.server_pid), time.monotonic()
    out = subprocess.run([a.baseline, a.address, str(a.seconds), "100"], check=True, capture_output=True, text=True)
    s1, t1 = cpu_seconds(a.server_pid), time.monotonic()
    server_base = (s1 - s0) / (t1 - t0) * 100
    baseline_counts = out.stdout.strip()

    # Recording.
    mcap = os.path.join(a.work, "session.mcap")
    cmd = base + ["record", "-o", mcap, "--seconds", str(a.seconds),
                  "--devices", "head_camera,chest_camera,left_hand,right_hand,humanoid", "--rate-joints", "100"]
    if not a.poses:
        cmd.append("--no-poses")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    s0, t0 = cpu_seconds(a.server_pid), time.monotonic()
    rec = subprocess.run(cmd, capture_output=True, text=True)
    s1, t1 = cpu_seconds(a.server_pid), time.monotonic()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if rec.returncode != 0:
        print(rec.stderr, file=sys.stderr)
        sys.exit(f"bench-record: tovakctl record exited {rec.returncode}")
    wall = t1 - t0
    rec_cpu = (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) / wall * 100
    server_rec = (s1 - s0) / wall * 100
    size = os.path.getsize(mcap)
    m = re.search(r"(\d+) messages, (\d+) dropped, ([\d.]+) s", rec.stderr)
    messages, dropped, took = (int(m.group(1)), int(m.group(2)), float(m.group(3))) if m else (0, 0, wall)
    inspect = subprocess.run([ctl, "inspect", mcap], capture_output=True, text=True).stdout

    rows = [
        ("recorded", f"{a.seconds:g} s: 2 cameras (colour, + chest depth), 2 tactile streams, joints at 100 Hz"
                     + (", link poses at 30 Hz" if a.poses else "")),
        ("recorder CPU (tovakctl record)", f"{rec_cpu:.1f} % of one core"),
        ("server CPU, same streams without the recorder", f"{server_base:.1f} % of one core"),
        ("server CPU while recording", f"{server_rec:.1f} % of one core"),
        ("server's extra CPU", f"{server_rec - server_base:+.1f} % of one core"),
        ("file size", f"{size / 2**20:.1f} MiB, {size / 2**20 / (took / 60):.1f} MiB per minute"),
        ("messages recorded / dropped", f"{messages} / {dropped}"),
        ("baseline received", baseline_counts),
    ]
    w = max(len(r[0]) for r in rows)
    for k, v in rows:
        print(f"{k:<{w}}  {v}")
    print()
    print(inspect)


if __name__ == "__main__":
    main()
