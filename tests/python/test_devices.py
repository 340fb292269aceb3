"""The system calls, hands, head, speaker and microphone through the library."""

from __future__ import annotations

import time
from pathlib import Path

import numpy as np
import pytest

import tovak
from tovak._head import EXPRESSIONS

# Tactile parts and their matrix sizes (rows, cols).
TACTILE_SHAPES = {
    **{f"{f}_tip": (3, 3) for f in ("pinky", "ring", "middle", "index", "thumb")},
    **{f"{f}_finger": (12, 8) for f in ("pinky", "ring", "middle", "index", "thumb")},
    **{f"{f}_pad": (10, 8) for f in ("pinky", "ring", "middle", "index")},
    "thumb_middle": (3, 3), "thumb_pad": (12, 8), "palm": (8, 14),
}


def until(check: object, seconds: float = 10.0) -> None:
    deadline = time.monotonic() + seconds
    while not check() and time.monotonic() < deadline:  # type: ignore[operator]
        time.sleep(0.05)


def test_devices_and_system_calls(robot: tovak.Robot) -> None:
    assert robot.devices() == {
        "humanoid": "Robot", "chest_camera": "Camera", "head_camera": "Camera", "left_hand": "DexHand",
        "right_hand": "DexHand", "head": "BioHead", "speaker": "Speaker", "microphone": "Microphone",
    }
    info = robot.info()
    assert info.system_name == "tovak_es" and info.architecture and info.kernel_version
    status = robot.status()
    assert 0 < status.memory_used_mib <= status.memory_total_mib and status.disk_total_gib > 0
    assert 0 <= status.cpu_percent <= 100
    assert 0 < robot.ping() < robot.timeout
    assert robot.address.startswith("127.0.0.1:") and repr(robot).startswith("<tovak.Robot")


def test_update_params_types_and_refusal(robot: tovak.Robot) -> None:
    robot.update_params("humanoid", {"deadman_ms": 200, "limits_scale": 1.0, "tool_frame": "L_HAND"})
    robot.update_params("left_hand", {"object": True})
    with pytest.raises(tovak.DeviceError, match="deadman_ms") as e:
        robot.update_params("humanoid", {"deadman_ms": 5})
    assert e.value.rpc == "UpdateParams" and e.value.device_id == "humanoid"
    with pytest.raises(TypeError):
        robot.update_params("humanoid", {"deadman_ms": [200]})  # type: ignore[dict-item]


def test_hand_commands_status_and_tactile(robot: tovak.Robot) -> None:
    hand = robot.hand("left_hand")
    open_hand = hand.tactile()
    assert {k: v.shape for k, v in open_hand.items()} == TACTILE_SHAPES
    assert all(v.dtype == np.uint16 for v in open_hand.values()) and open_hand.capture_time is not None
    assert not any(v.any() for v in open_hand.values())       # an open hand feels nothing

    hand.set_speeds({i: 1.0 for i in range(6)})
    hand.set_forces({i: 1000 / 3000 for i in range(6)})
    hand.set_angles({0: 0.0, 1: 0.0, 2: 0.0, 3: 0.0, 4: 0.0})
    until(lambda: all(d.speed == 0 and d.angle < 1000 for d in hand.status().dofs[:5]))
    status = hand.status()
    assert status.initialized and [d.dof for d in status.dofs] == list(range(6))
    # A fist stops on the object at angle 475 with 1000 gf on each finger.
    assert [d.angle for d in status.dofs[:5]] == pytest.approx([475] * 5, abs=5)
    assert all(d.force == pytest.approx(1000, abs=30) for d in status.dofs[:5])
    pressed = hand.tactile()
    assert pressed["index_finger"].max() == pytest.approx(1000, abs=40)

    frames = list(hand.tactile_stream(frames=5))
    assert len(frames) == 5 and all(f["palm"].shape == (8, 14) and f["palm"].any() for f in frames)
    assert [f.capture_time for f in frames] == sorted(f.capture_time for f in frames)  # type: ignore[type-var]

    hand.set_positions({3: 0.0})                               # index back open
    hand.preset(1)                                             # open hand
    until(lambda: all(d.angle == 1000 for d in hand.status().dofs))
    assert [d.angle for d in hand.status().dofs] == [1000] * 6
    with pytest.raises(tovak.DeviceError, match="DOF 2: value -0.5 is outside"):
        hand.set_angles({2: -0.5})
    with pytest.raises(tovak.DeviceError, match="preset action 9"):
        hand.preset(9)


def test_head(robot: tovak.Robot) -> None:
    head = robot.head()
    head.check()
    for name in EXPRESSIONS:
        head.expression(name)
    with pytest.raises(ValueError, match="happy"):
        head.expression("grin")
    head.set_pose({"eyebrow.left_outside_y": 0.3, "mouth.upper_lip_y": -0.2})
    with pytest.raises(tovak.DeviceError, match=r"left_eyebrow_outside_y = 1.5 is outside its range"):
        head.set_pose({"eyebrow.left_outside_y": 1.5})
    for bad in ("eyebrow.nose", "nose", "chin.y"):
        with pytest.raises(ValueError, match="not a field"):
            head.set_pose({bad: 0.1})
    head.speak_start()
    head.speak_stop()
    head.emergency_stop()


def test_microphone_then_speaker(robot: tovak.Robot, tmp_path: Path) -> None:
    mic, speaker = robot.microphone(), robot.speaker()
    take = tmp_path / "take.wav"
    mic.set_volume(90)
    assert mic.volume() == 90
    mic.record(str(take), seconds=0.6)
    assert take.stat().st_size > 48000 * 2 * 0.5 and not mic.status().recording

    paused = tmp_path / "paused.ogg"
    mic.record(str(paused))
    assert mic.status().recording and mic.status().running
    mic.pause()
    mic.resume()
    mic.stop()
    assert paused.stat().st_size > 0
    with pytest.raises(tovak.DeviceError, match="is not recording"):
        mic.stop()

    speaker.set_volume(70)
    assert speaker.volume() == 70 and speaker.status().volume == 70
    start = time.monotonic()
    speaker.play(str(take), wait=True, timeout=10)
    assert time.monotonic() - start >= 0.5 and not speaker.status().playing
    speaker.play(str(take))
    assert speaker.status().playing
    speaker.pause()
    assert speaker.status().paused
    speaker.resume()
    speaker.stop()
    assert not speaker.status().playing
    with pytest.raises(tovak.DeviceError, match="is not playing"):
        speaker.pause()
    with pytest.raises(tovak.DeviceError, match="No such file"):
        speaker.play(str(tmp_path / "missing.wav"))
    with pytest.raises(tovak.Timeout):
        speaker.play(str(take), wait=True, timeout=0.1)


def test_stop_all_halts_the_body(robot: tovak.Robot) -> None:
    body = robot.body()
    body.move_j({"L_SHOULDER_P": -2.0}, vel=0.3, acc=1.0, wait=False)
    time.sleep(0.3)
    robot.stop_all()
    until(lambda: abs(body.joints()["L_SHOULDER_P"].velocity) < 0.01)
    halted = body.joints()["L_SHOULDER_P"].position
    assert -1.0 < halted < -0.01                 # stopped on the way, far from -2
    body.torque_on()
