#!/usr/bin/env python3
"""Jog the robot from the keyboard: a joint moves while its key is held down.

    PYTHONPATH=build/python python3 examples/python/keyboard_jog.py [--address HOST:PORT]

Keys (hold them; the terminal's key repeat keeps the jog alive):
    w / s   left shoulder pitch (arm forward / back)     a / d   left shoulder roll (out / in)
    q / e   left elbow (bend / stretch)                  j / l   head yaw (left / right)
    i / k   head pitch (down / up)                       x       quit

When the key is released the jog calls stop and the joint brakes by itself within the robot's
dead-man window. Without a terminal (or for a test), --keys plays a sequence instead: each
character is held for --hold seconds ("." holds nothing), e.g. --keys "ww.qq".
"""

from __future__ import annotations

import argparse
import contextlib
import select
import sys
import termios
import time
import tty
from collections.abc import Iterator

import tovak

KEYS: dict[str, tuple[str, float]] = {
    "w": ("L_SHOULDER_P", -1.0), "s": ("L_SHOULDER_P", 1.0),
    "a": ("L_SHOULDER_R", 1.0), "d": ("L_SHOULDER_R", -1.0),
    "q": ("L_ELBOW_P", -1.0), "e": ("L_ELBOW_P", 1.0),
    "j": ("HEAD_Y", 1.0), "l": ("HEAD_Y", -1.0),
    "i": ("HEAD_P", 1.0), "k": ("HEAD_P", -1.0),
}
TICK = 0.05        # seconds between two looks at the keyboard
RELEASED = 0.25    # a key not repeated for this long counts as released


def terminal_keys() -> Iterator[str | None]:
    """Keys from the terminal in raw mode, one look every TICK (None: nothing typed)."""
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    tty.setcbreak(fd)
    try:
        while True:
            ready, _, _ = select.select([sys.stdin], [], [], TICK)
            yield sys.stdin.read(1) if ready else None
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


def scripted_keys(keys: str, hold: float) -> Iterator[str | None]:
    """The same from a string: each character repeated for `hold` seconds, as key repeat would."""
    for key in keys:
        end = time.monotonic() + hold
        while time.monotonic() < end:
            yield None if key == "." else key
            time.sleep(TICK)
    yield "x"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="localhost:50051")
    parser.add_argument("--speed", type=float, default=0.4, help="joint speed, rad/s")
    parser.add_argument("--keys", help="play these keys instead of reading the terminal")
    parser.add_argument("--hold", type=float, default=0.5, help="seconds each --keys key is held")
    args = parser.parse_args()
    if args.keys is None and not sys.stdin.isatty():
        parser.error("no terminal to read keys from: pass --keys")

    with tovak.connect(args.address) as robot:
        body = robot.body("humanoid")
        print(__doc__.split("\n\n")[2], flush=True)
        keys = scripted_keys(args.keys, args.hold) if args.keys is not None else terminal_keys()
        held: str | None = None
        last_seen = 0.0
        with contextlib.ExitStack() as jog:

            def release(key: str) -> None:
                jog.close()          # the jog calls stop: the joint brakes by itself
                joint = KEYS[key][0]
                print(f"{joint} released at {body.joints()[joint].position:+.3f} rad", flush=True)

            for key in keys:
                now = time.monotonic()
                if key == "x":
                    break
                if key in KEYS:
                    last_seen = now
                    if key != held:
                        if held is not None:
                            release(held)
                        joint, sign = KEYS[key]
                        jog.enter_context(body.jog(joint, vel=sign * args.speed))
                        held = key
                elif held is not None and now - last_seen > RELEASED:
                    release(held)
                    held = None
            if held is not None:
                release(held)
        time.sleep(0.5)  # let the last jog brake before the final reading
        joints = body.joints()
        print("final:", "  ".join(f"{name} {joints[name].position:+.3f}" for name in sorted({j for j, _ in
                                                                                         KEYS.values()})))


if __name__ == "__main__":
    main()
