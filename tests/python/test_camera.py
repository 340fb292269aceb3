"""Cameras through the library: numpy images against tovakctl's PNG of the same frame,
pixel types, streams, recordings."""

from __future__ import annotations

import calendar
import json
import os
import struct
import subprocess
import time
import zlib
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import tovak
from tovak_server import BIN_DIR, Server

# The depth camera at 1 frame per second: an image fetched by the library and one
# fetched by tovakctl a moment later are often the same frame (same capture time).
CAMERAS = ('uvc_cameras { id: "head_camera" }\n'
           'realsense_cameras { id: "chest_camera" fps: 1 }\n')


@pytest.fixture(scope="module")
def server() -> Iterator[Server]:
    with Server(cameras=CAMERAS) as s:
        yield s


@pytest.fixture(scope="module")
def chest(robot: tovak.Robot) -> tovak.Camera:
    cam = robot.camera("chest_camera")
    cam.start()
    return cam


@pytest.fixture(scope="module")
def head_cam(robot: tovak.Robot) -> tovak.Camera:
    cam = robot.camera("head_camera")
    cam.start()
    return cam


def read_png(path: Path) -> np.ndarray:
    """The pixels of a PNG as tovakctl writes it: 8-bit RGB or 16-bit grey, every row of
    filter type 0. Returns (h, w, 3) uint8 in RGB order, or (h, w) uint16."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", header[:10])
    channels = {0: 1, 2: 3}[colour]
    itemsize = depth // 8
    rows = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(height, 1 + width * channels * itemsize)
    assert not rows[:, 0].any(), "a row with a filter other than none"
    samples = rows[:, 1:].copy()
    if itemsize == 2:
        return samples.view(">u2").astype(np.uint16).reshape(height, width)
    return samples.reshape(height, width, channels)


def stamp_seconds(text: str) -> float:
    """An RFC 3339 time of protobuf's JSON ("2026-01-02T03:04:05.123456789Z") in seconds."""
    whole, _, fraction = text.rstrip("Z").partition(".")
    base = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S"))
    return base + (int(fraction.ljust(9, "0")) * 1e-9 if fraction else 0.0)


def tovakctl(server: Server, *args: str) -> dict[str, Any]:
    out = subprocess.run([str(BIN_DIR / "tovakctl"), "--address", server.address, "--json", *args],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    return dict(json.loads(out.splitlines()[0]))


def same_frame(server: Server, cam: tovak.Camera, call: str, tmp_path: Path) -> tuple[tovak.Image, np.ndarray,
                                                                                     dict[str, Any]]:
    """An image from the library and tovakctl's PNG of the same frame (same capture time)."""
    fetch = {"rgb": cam.rgb, "depth": cam.depth}[call]
    for attempt in range(20):
        image = fetch()
        png = tmp_path / f"{call}{attempt}.png"
        reply = tovakctl(server, "camera", call, cam.device_id, "-o", str(png))
        assert image.capture_time is not None
        if abs(stamp_seconds(reply["capture_time"]) - image.capture_time) < 1e-6:
            return image, read_png(png), reply
    pytest.fail("no two calls returned the same frame")


def test_rgb_equals_tovakctl_png_of_the_same_frame(server: Server, chest: tovak.Camera, tmp_path: Path) -> None:
    image, png, reply = same_frame(server, chest, "rgb", tmp_path)
    assert isinstance(image, tovak.Image) and isinstance(image, np.ndarray)
    assert image.shape == (480, 640, 3) and image.dtype == np.uint8 and image.pixel_type == "U8C3"
    # The wire (and the library) hold blue, green, red; the PNG holds red, green, blue.
    assert np.array_equal(image[..., ::-1], png)
    assert image.std() > 10                         # a rendered scene, not a blank
    intr = reply["intrinsics"]
    assert image.intrinsics is not None
    got = image.intrinsics
    assert (got.fx, got.fy, got.cx, got.cy) == pytest.approx((intr["fx"], intr["fy"], intr["cx"], intr["cy"]))
    assert got.coeffs == tuple(intr["coeffs"]) and got.matrix()[0, 2] == pytest.approx(319.5)
    # A view of the reply's bytes, not a copy.
    assert not image.flags.writeable and image.base is not None


def test_depth_equals_tovakctl_png_of_the_same_frame(server: Server, chest: tovak.Camera, tmp_path: Path) -> None:
    image, png, _ = same_frame(server, chest, "depth", tmp_path)
    assert image.shape == (480, 640) and image.dtype == np.uint16 and image.pixel_type == "U16C1"
    assert np.array_equal(image, png)
    valid = image[image > 0]
    assert 500 < valid.min() and valid.max() <= 8000   # millimetres: walls 6 m away, floor nearer


def test_rgbd_pairs_colour_and_depth(chest: tovak.Camera) -> None:
    colour, depth = chest.rgbd()
    assert colour.shape == (480, 640, 3) and depth.shape == (480, 640) and depth.dtype == np.uint16
    assert colour.capture_time == depth.capture_time and colour.intrinsics == depth.intrinsics


@pytest.mark.parametrize("setting, call, shape, dtype", [
    ("color_pixel_type=CV_16UC3", "rgb", (480, 640, 3), np.uint16),
    ("color_pixel_type=CV_8UC1", "rgb", (480, 640), np.uint8),
    ("depth_pixel_type=CV_32FC1", "depth", (480, 640), np.float32),
    ("depth_pixel_type=CV_16FC1", "depth", (480, 640), np.float16),
    ("depth_pixel_type=CV_8UC1", "depth", (480, 640), np.uint8),
])
def test_pixel_types(robot: tovak.Robot, chest: tovak.Camera, setting: str, call: str,
                     shape: tuple[int, ...], dtype: type) -> None:
    name, value = setting.split("=")
    robot.update_params("chest_camera", {name: value})
    try:
        image = chest.rgb() if call == "rgb" else chest.depth()
    finally:
        robot.update_params("chest_camera", {name: "native"})
    assert image.shape == shape and image.dtype == dtype
    if dtype == np.float32:                            # metres
        assert 0.5 < float(image[image > 0].min()) and float(image.max()) < 8.5
    if dtype == np.uint16:                             # 16-bit colour is 8-bit x 257
        assert not (image % 257).any()


def test_unsupported_pixel_type_is_a_device_error(robot: tovak.Robot, chest: tovak.Camera) -> None:
    robot.update_params("chest_camera", {"color_pixel_type": "CV_16UC1"})
    try:
        with pytest.raises(tovak.DeviceError, match="unsupported image type") as e:
            chest.rgb()
    finally:
        robot.update_params("chest_camera", {"color_pixel_type": "native"})
    assert e.value.rpc == "GetRGBImage" and e.value.device_id == "chest_camera"


def test_status_start_stop(robot: tovak.Robot, head_cam: tovak.Camera) -> None:
    status = head_cam.status()
    assert status.opened and (status.width, status.height, status.fps) == (640, 480, 30)
    cam = robot.camera("head_camera")
    cam.stop()
    assert not cam.status().opened
    with pytest.raises(tovak.DeviceError, match="not started"):
        cam.rgb()
    cam.start()
    assert cam.status().opened and cam.rgb().shape == (480, 640, 3)


def test_rgb_stream_of_two_seconds(head_cam: tovak.Camera) -> None:
    frames = list(head_cam.stream("rgb", seconds=2))
    # At 30 frames per second two seconds give about 60; a loaded machine gives fewer.
    assert 30 <= len(frames) <= 62
    assert [f.seq for f in frames] == list(range(len(frames)))
    assert frames[0].key and frames[0].codec == ".h264" and (frames[0].width, frames[0].height) == (640, 480)
    times = [f.capture_time for f in frames]
    assert None not in times and times == sorted(times)
    picture = frames[-1].to_ndarray()
    assert picture.shape == (480, 640, 3) and picture.dtype == np.uint8
    # The decoded picture and a raw image of a moment later show the same room (balls move).
    raw = head_cam.rgb().astype(np.int16)
    assert np.median(np.abs(picture.astype(np.int16) - raw)) < 8


def test_depth_stream_decodes_to_millimetres(chest: tovak.Camera) -> None:
    frames = list(chest.stream("depth", frames=3))
    assert [f.seq for f in frames] == [0, 1, 2] and frames[0].kind == "depth"
    decoded = frames[2].to_ndarray()       # decodes frames 0 and 1 on the way
    assert decoded.shape == (480, 640) and decoded.dtype == np.uint16
    assert frames[0].to_ndarray() is not None
    raw = chest.depth().astype(np.int32)
    both = (raw > 0) & (decoded > 0)
    assert both.mean() > 0.9
    assert np.median(np.abs(decoded.astype(np.int32)[both] - raw[both])) <= 32


def test_rgbd_stream_and_early_exit(chest: tovak.Camera) -> None:
    count = 0
    for frame in chest.stream("rgbd"):
        assert frame.kind == "rgb" and frame.depth is not None and frame.depth.seq == frame.seq
        count += 1
        if count == 2:
            break                          # cancels the call
    assert count == 2
    deadline = time.monotonic() + 5
    while chest.status().streaming and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not chest.status().streaming
    # Bad arguments are refused when the stream is asked for, before anything is sent.
    with pytest.raises(ValueError, match="stream kind"):
        chest.stream("ir")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="seconds"):
        chest.stream(seconds=0)


def test_recording(head_cam: tovak.Camera, tmp_path: Path) -> None:
    path = tmp_path / "clip.mp4"
    head_cam.start_recording(str(path))
    assert head_cam.status().recording
    time.sleep(0.5)
    head_cam.stop_recording()
    assert path.stat().st_size > 1000 and not head_cam.status().recording
    os.remove(path)
