#!/usr/bin/env python3
"""What the Python library adds to a camera image: GetRGBImage of a 1280x720 colour image
through ``Camera.rgb()`` (numpy array with intrinsics and capture time) against the raw
generated stub's call on the same channel, alternating call by call (the order swapping
every round, so both see the same load); prints the medians.

    PYTHONPATH=build/python python3 bench/python/image_bench.py [--bin build/bin] [--calls 300]

Starts its own tovak_es (head camera at 1280x720) on a free loopback port and stops it.
Figures only: nothing here passes or fails on a number.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import tovak  # noqa: E402
import tovak_server  # noqa: E402
from tovak.api import camera_command_pb2, camera_service_pb2_grpc  # noqa: E402
from tovak.api.common_pb2 import CommandHeader_Request  # noqa: E402

BLOCK = 1           # calls of one kind in a row


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", type=Path, default=ROOT / "build" / "bin", help="folder of tovak_es")
    parser.add_argument("--calls", type=int, default=300, help="calls of each kind")
    args = parser.parse_args()
    tovak_server.BIN_DIR = args.bin
    cameras = 'uvc_cameras { id: "head_camera" width: 1280 height: 720 }\n'
    with tovak_server.Server(cameras=cameras) as server, tovak.connect(server.address) as robot:
        camera = robot.camera("head_camera")
        camera.start()
        stub = camera_service_pb2_grpc.CameraServiceStub(robot._link.channel)
        request = camera_command_pb2.GetRGBImageCommand_Request(header=CommandHeader_Request(device_id="head_camera"))

        def raw() -> None:
            stub.GetRGBImage(request, timeout=robot.timeout)

        def library() -> None:
            camera.rgb()

        image = camera.rgb()
        assert image.shape == (720, 1280, 3), image.shape
        for _ in range(20):                      # warm up both paths
            raw()
            library()
        times: dict[str, list[float]] = {"raw": [], "library": []}
        rounds = max(1, args.calls // BLOCK)
        for r in range(rounds):
            order = (("raw", raw), ("library", library)) if r % 2 == 0 else (("library", library), ("raw", raw))
            for name, call in order:
                for _ in range(BLOCK):
                    start = time.perf_counter()
                    call()
                    times[name].append(time.perf_counter() - start)
        raw_ms = statistics.median(times["raw"]) * 1e3
        lib_ms = statistics.median(times["library"]) * 1e3
        print(f"Python client, GetRGBImage 1280x720 U8C3 ({image.nbytes / 2**20:.1f} MiB), "
              f"median of {len(times['raw'])} calls each, alternating:")
        print(f"  raw generated stub (message only)           {raw_ms:7.2f} ms")
        print(f"  tovak library (numpy image with metadata)   {lib_ms:7.2f} ms   ratio {lib_ms / raw_ms:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
