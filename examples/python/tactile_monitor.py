#!/usr/bin/env python3
"""Tactile monitor: prints the hand's most pressed sensor part, about 30 times a second.

    PYTHONPATH=build/python python3 examples/python/tactile_monitor.py [--hand left_hand] [--close]
        [--seconds S]

--close closes the fingers first (they stop on the simulated object and press on it) and opens
them again at the end. Without --seconds it runs until Ctrl-C.
"""

from __future__ import annotations

import argparse

import numpy as np

import tovak


def hottest(tactile: tovak.Tactile) -> tuple[str, int, tuple[int, int]]:
    """The part with the largest reading: its name, the reading and its (row, column)."""
    name = max(tactile, key=lambda part: int(tactile[part].max(initial=0)))
    matrix = tactile[name]
    if matrix.size == 0:
        return name, 0, (0, 0)
    row, col = np.unravel_index(int(matrix.argmax()), matrix.shape)
    return name, int(matrix[row, col]), (int(row), int(col))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="localhost:50051")
    parser.add_argument("--hand", default="left_hand")
    parser.add_argument("--close", action="store_true", help="close the fingers first, open them at the end")
    parser.add_argument("--seconds", type=float, help="stop after this many seconds")
    args = parser.parse_args()

    with tovak.connect(args.address) as robot:
        hand = robot.hand(args.hand)
        if args.close:
            hand.set_angles({0: 0.0, 1: 0.0, 2: 0.0, 3: 0.0, 4: 0.0})
        try:
            for tactile in hand.tactile_stream(seconds=args.seconds):
                name, value, (row, col) = hottest(tactile)
                print(f"hottest {name:13} {value:5d} at row {row:2d} col {col:2d}", flush=True)
        except KeyboardInterrupt:
            pass
        finally:
            if args.close:
                hand.set_angles({0: 1.0, 1: 1.0, 2: 1.0, 3: 1.0, 4: 1.0})


if __name__ == "__main__":
    main()
