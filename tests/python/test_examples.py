"""The scripts of examples/python, each run against a real server as a user would."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

from tovak_server import Server

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"


def run(server: Server, script: str, *args: str, cwd: Path) -> str:
    done = subprocess.run([sys.executable, str(EXAMPLES / script), "--address", server.address, *args],
                          cwd=cwd, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL,
                          env=os.environ)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_first_script(server: Server, tmp_path: Path) -> None:
    out = run(server, "first_script.py", "--out", "room.ppm", cwd=tmp_path)
    assert re.search(r"^humanoid\s+Robot$", out, re.M) and re.search(r"^head\s+BioHead$", out, re.M)
    assert re.search(r"L_HAND at x .* m in PELVIS_S", out)
    data = (tmp_path / "room.ppm").read_bytes()
    header = b"P6\n640 480\n255\n"
    assert data.startswith(header) and len(data) == len(header) + 640 * 480 * 3
    pixels = np.frombuffer(data[len(header):], np.uint8)
    assert pixels.std() > 10


def test_tactile_monitor(server: Server, tmp_path: Path) -> None:
    out = run(server, "tactile_monitor.py", "--hand", "right_hand", "--close", "--seconds", "2", cwd=tmp_path)
    lines = [line.split() for line in out.splitlines() if line.startswith("hottest")]
    assert len(lines) >= 20                   # about 30 a second
    # Closed on the object with 1000 gf on each of five fingers, the palm reads the most:
    # 0.25 x the sum of the contact forces (a finger section reads 1000 x gain 1.0).
    name, value = lines[-1][1], int(lines[-1][2])
    assert name == "palm" and 1200 <= value <= 1300


def test_keyboard_jog(server: Server, tmp_path: Path) -> None:
    out = run(server, "keyboard_jog.py", "--keys", "w.q", "--hold", "0.6", "--speed", "0.4", cwd=tmp_path)
    released = dict(re.findall(r"^(\w+) released at ([-+.\d]+) rad$", out, re.M))
    assert set(released) == {"L_SHOULDER_P", "L_ELBOW_P"}
    final = dict(re.findall(r"(\w+) ([-+]\d\.\d+)", out.splitlines()[-1]))
    # w raises the arm forward (negative pitch), q bends the elbow (negative).
    assert float(final["L_SHOULDER_P"]) < -0.1 and float(final["L_ELBOW_P"]) < -0.1
    assert abs(float(final["HEAD_Y"])) < 0.01   # keys not pressed leave their joints alone
    # Once released, a joint brakes within the dead-man window: it ends close to where
    # it was released.
    for joint, at in released.items():
        assert abs(float(final[joint]) - float(at)) < 0.15
