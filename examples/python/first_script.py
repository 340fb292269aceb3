#!/usr/bin/env python3
"""A first script: list the devices, wave the left arm, save a picture with numpy.

    PYTHONPATH=build/python python3 examples/python/first_script.py [--address HOST:PORT]

The picture is written as a binary PPM (any image viewer opens it), made with numpy alone.
"""

from __future__ import annotations

import argparse

import numpy as np
import numpy.typing as npt

import tovak


def save_ppm(path: str, bgr: npt.NDArray[np.uint8]) -> None:
    """Writes a colour image (height, width, 3, BGR) as a binary PPM, which stores RGB."""
    height, width, _ = bgr.shape
    with open(path, "wb") as f:
        f.write(f"P6\n{width} {height}\n255\n".encode())
        f.write(np.ascontiguousarray(bgr[..., ::-1]).tobytes())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="localhost:50051")
    parser.add_argument("--camera", default="chest_camera")
    parser.add_argument("--out", default="picture.ppm")
    args = parser.parse_args()

    with tovak.connect(args.address) as robot:
        for device_id, kind in robot.devices().items():
            print(f"{device_id:14} {kind}")

        body = robot.body("humanoid")
        body.move_j({"L_SHOULDER_R": 1.2, "L_ELBOW_P": -1.2}, vel=1.5, acc=8.0)  # arm out, forearm up
        for _ in range(2):                                                        # wave
            body.move_j({"L_WRIST_R": 0.6}, vel=2.0, acc=10.0)
            body.move_j({"L_WRIST_R": -0.6}, vel=2.0, acc=10.0)
        hand = body.pose("L_HAND")
        print(f"L_HAND at x {hand.x:.3f}  y {hand.y:.3f}  z {hand.z:.3f} m in PELVIS_S")
        body.move_j({"L_SHOULDER_R": 0.0, "L_ELBOW_P": 0.0, "L_WRIST_R": 0.0}, vel=1.5, acc=8.0)

        camera = robot.camera(args.camera)
        camera.start()
        image = camera.rgb()
        save_ppm(args.out, image)
        print(f"saved {args.out}: {image.shape[1]}x{image.shape[0]}, mean BGR "
              f"{', '.join(f'{v:.0f}' for v in image.reshape(-1, 3).mean(axis=0))}")


if __name__ == "__main__":
    main()
