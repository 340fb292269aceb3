"""The humanoid body through the library: joints, poses, blocking moves, jogs, torque."""

from __future__ import annotations

import dataclasses
import math
import time

import pytest

import tovak
from tovak._body import ARRIVED_POSITION, ARRIVED_VELOCITY, JOG_PERIOD


def wait_at_rest(body: tovak.Body, joint: str, seconds: float = 10.0) -> tovak.Joint:
    """Polls until the joint is at rest; the state then."""
    deadline = time.monotonic() + seconds
    while True:
        j = body.joints()[joint]
        if abs(j.velocity) <= ARRIVED_VELOCITY or time.monotonic() > deadline:
            return j
        time.sleep(0.01)


@pytest.fixture()
def body(robot: tovak.Robot) -> tovak.Body:
    b = robot.body("humanoid")
    b.move_j({"L_SHOULDER_P": 0.0, "L_SHOULDER_R": 0.0, "L_ELBOW_P": 0.0, "HEAD_Y": 0.0}, vel=2.0, acc=10.0)
    return b


def test_joints_and_pose_at_start(body: tovak.Body) -> None:
    joints = body.joints()
    assert len(joints) == 16 and "WAIST_P" not in joints and "WAIST_Y" not in joints
    assert all(isinstance(j, tovak.Joint) and j.sample_time is not None for j in joints.values())
    assert abs(joints["L_SHOULDER_P"].position) < ARRIVED_POSITION
    # At zero the left hand hangs at (0, 0.24, -0.14) in PELVIS_S.
    pose = body.pose("L_HAND")
    assert (pose.x, pose.y, pose.z) == pytest.approx((0.0, 0.24, -0.14), abs=1e-3)
    # Another base frame: the hand seen from the torso, 0.18 m lower pelvis-to-torso.
    in_torso = body.pose("L_HAND", base="TORSO")
    assert in_torso.z == pytest.approx(pose.z - 0.18, abs=1e-3)


def test_move_j_returns_only_when_arrived(body: tovak.Body) -> None:
    start = time.monotonic()
    body.move_j({"L_ELBOW_P": -1.0}, vel=1.0, acc=5.0)
    elapsed = time.monotonic() - start
    j = body.joints()["L_ELBOW_P"]
    assert abs(j.position + 1.0) <= ARRIVED_POSITION and abs(j.velocity) <= ARRIVED_VELOCITY
    # A 1 rad profile at 1 rad/s and 5 rad/s² lasts 1.2 s: a call that returned
    # before that did not wait for the joint.
    assert elapsed >= 1.2


def test_move_j_without_wait_then_wait(body: tovak.Body) -> None:
    body.move_j({"L_SHOULDER_P": -0.8}, vel=1.0, acc=5.0, wait=False)
    moving = body.joints()["L_SHOULDER_P"]
    assert abs(moving.position + 0.8) > 0.1          # still on its way
    body.wait(timeout=10)
    arrived = body.joints()["L_SHOULDER_P"]
    assert abs(arrived.position + 0.8) <= ARRIVED_POSITION and abs(arrived.velocity) <= ARRIVED_VELOCITY
    body.wait()                                      # nothing pending: returns at once


def test_wait_times_out_naming_the_joint(body: tovak.Body) -> None:
    with pytest.raises(tovak.Timeout, match="L_ELBOW_P") as e:
        body.move_j({"L_ELBOW_P": -2.0}, vel=0.5, acc=1.0, timeout=0.2)
    assert isinstance(e.value, TimeoutError) and e.value.device_id == "humanoid"
    body.move_j({"L_ELBOW_P": -2.0}, vel=2.0, acc=10.0)


def test_move_l_reaches_the_pose(body: tovak.Body) -> None:
    # Bend the elbow first: the straight arm is a singularity for a linear move.
    body.move_j({"L_SHOULDER_P": -0.6, "L_ELBOW_P": -1.2}, vel=2.0, acc=10.0)
    start = body.pose("L_HAND")
    target = start.moved(z=0.05)
    body.move_l("L_HAND", target, vel=0.1, acc=0.5)
    reached = body.pose("L_HAND")
    linear, angular = reached.distance(target)
    assert linear < 1e-3 and angular < 1e-2
    # move_l returned on a state read with every joint under ARRIVED_VELOCITY; on a loaded
    # machine the simulated drives, stepping late, may read a little over it once more
    # (seen at load ~10): the arm must come to rest within a second without leaving the pose.
    deadline = time.monotonic() + 1.0
    while not all(abs(j.velocity) <= ARRIVED_VELOCITY for j in body.joints().values()):
        assert time.monotonic() < deadline, "the arm did not come to rest after move_l"
        time.sleep(0.01)
    assert body.pose("L_HAND").distance(target)[0] < 1e-3
    # dataclasses.replace sets absolute values.
    assert dataclasses.replace(start, z=0.0).z == 0.0 and dataclasses.replace(start, z=0.0).x == start.x


def test_jog_moves_during_the_block_and_stops_after_it(body: tovak.Body) -> None:
    vel = 0.5
    with body.jog("L_ELBOW_P", vel=-vel, acc=5.0) as jog:
        time.sleep(0.6)
        inside = body.joints()["L_ELBOW_P"]
    # The thread repeated the call (about 10 times in 0.6 s on an idle machine; fewer when
    # the machine is overloaded and the thread waits for a core).
    assert jog.calls >= 3
    assert inside.position < -0.05              # it moved, backwards (about -0.27 rad when idle)
    stopped = wait_at_rest(body, "L_ELBOW_P")
    assert abs(stopped.velocity) <= ARRIVED_VELOCITY
    # After the block the joint runs on for at most the dead-man window (0.2 s) after the
    # last call — which came at most one jog period after `inside` was read — plus its
    # braking distance at 20 rad/s² and the drive's lag: far short of the joint limit
    # (-2.5 rad) that a jog kept alive would reach.
    bound = vel * (0.2 + JOG_PERIOD + 0.1) + vel * vel / (2 * 20.0) + 0.02
    assert inside.position - stopped.position <= bound


def test_jog_l_moves_the_link(body: tovak.Body) -> None:
    body.move_j({"L_SHOULDER_P": -0.6, "L_ELBOW_P": -1.2}, vel=2.0, acc=10.0)
    # "Arrived" allows 0.01 rad/s, but the server refuses a jog while a set-point of the
    # chain still creeps towards its target; the simulated drives read exactly zero once
    # every set-point rests.
    deadline = time.monotonic() + 5.0
    while any(j.velocity != 0.0 for j in body.joints().values()) and time.monotonic() < deadline:
        time.sleep(0.01)
    before = body.pose("L_HAND")
    with body.jog_l("L_HAND", "z", 0.05):
        time.sleep(0.5)
    wait_at_rest(body, "L_ELBOW_P")
    assert body.pose("L_HAND").z > before.z + 0.01
    with pytest.raises(ValueError, match="axis"):
        body.jog_l("L_HAND", "w", 0.05)


def test_refused_jog_raises_on_entry(body: tovak.Body) -> None:
    with pytest.raises(tovak.DeviceError, match="NO_SUCH_JOINT") as e:
        with body.jog("NO_SUCH_JOINT", vel=0.3):
            pytest.fail("the block must not run")
    assert e.value.rpc == "speedJ" and not isinstance(e.value, tovak.NotFound)


def test_refused_move_names_the_joint_and_limit(body: tovak.Body) -> None:
    with pytest.raises(tovak.DeviceError, match="L_ELBOW_P") as e:
        body.move_j({"L_ELBOW_P": 1.0})          # above the elbow's limit of 0.1 rad
    assert e.value.rpc == "moveJ" and e.value.device_id == "humanoid"


def test_torque_off_refuses_moves_until_torque_on(body: tovak.Body) -> None:
    body.torque_off()
    try:
        with pytest.raises(tovak.DeviceError, match="torque is off"):
            body.move_j({"L_ELBOW_P": -0.3})
    finally:
        body.torque_on()
    body.move_j({"L_ELBOW_P": -0.3}, vel=2.0, acc=10.0)
    assert math.isclose(body.joints()["L_ELBOW_P"].position, -0.3, abs_tol=ARRIVED_POSITION)
