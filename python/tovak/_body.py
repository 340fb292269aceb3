"""The humanoid body: joints, link poses, blocking moves and jogs."""

from __future__ import annotations

import math
import threading
import time
from collections.abc import Mapping
from dataclasses import dataclass
from types import TracebackType
from typing import Any

import numpy as np
import numpy.typing as npt

from ._errors import Error, Timeout
from ._link import Link, seconds_of
from .api import humanoid_robot_command_pb2 as pb
from .api.common_pb2 import CommandHeader_Request

# When a move has arrived: every joint it drives is within this distance of its
# target and moves slower than ARRIVED_VELOCITY. The drive settles within 1 mrad
# of a joint target; a Cartesian move ends within 1e-5 m of its goal.
ARRIVED_POSITION = 2e-3
"""Largest distance from a joint target [rad] at which a joint counts as arrived."""
ARRIVED_VELOCITY = 1e-2
"""Largest joint speed [rad/s] at which a joint counts as at rest."""
ARRIVED_LINEAR = 1e-3
"""Largest distance [m] of a link from a Cartesian target at which it counts as arrived."""
ARRIVED_ANGULAR = 1e-2
"""Largest rotation [rad] of a link from a Cartesian target at which it counts as arrived."""
POLL_PERIOD = 0.02
"""Seconds between two joint-state reads while a blocking move waits."""
JOG_PERIOD = 0.05
"""Seconds between two jog calls while a ``jog`` block runs (the dead-man window is 0.2 s)."""

_AXES = {"x": pb.X, "y": pb.Y, "z": pb.Z, "rx": pb.RX, "ry": pb.RY, "rz": pb.RZ}
_POSITIVE = {"x": pb.X_POSITIVE, "y": pb.Y_POSITIVE, "z": pb.Z_POSITIVE, "rx": pb.ROTATE_X, "ry": pb.ROTATE_Y,
             "rz": pb.ROTATE_Z}


@dataclass(frozen=True)
class Joint:
    """The measured state of one joint.

    Attributes:
        position: joint angle [rad].
        velocity: joint speed [rad/s].
        sample_time: when both were sampled, seconds since the Unix epoch (the robot's
            system clock); None when the robot does not say.
    """

    position: float
    velocity: float
    sample_time: float | None = None


@dataclass(frozen=True)
class Pose:
    """A link pose: position [m] and roll-pitch-yaw angles [rad] in a base frame
    (``PELVIS_S`` unless said otherwise; x forward, y to the robot's left, z up).

    The rotation is ``R = Rz(rz) · Ry(ry) · Rx(rx)`` about the base frame's fixed axes.
    """

    x: float
    y: float
    z: float
    rx: float = 0.0
    ry: float = 0.0
    rz: float = 0.0

    def moved(self, x: float = 0.0, y: float = 0.0, z: float = 0.0, rx: float = 0.0, ry: float = 0.0,
              rz: float = 0.0) -> Pose:
        """This pose with the given amounts added to its numbers: metres along the base
        frame's axes, radians to the roll-pitch-yaw angles. ``pose.moved(z=0.05)`` is 5 cm
        higher with the same orientation. For absolute values use ``dataclasses.replace``."""
        return Pose(self.x + x, self.y + y, self.z + z, self.rx + rx, self.ry + ry, self.rz + rz)

    def rotation(self) -> npt.NDArray[np.float64]:
        """The 3x3 rotation matrix of the orientation."""
        cx, sx = math.cos(self.rx), math.sin(self.rx)
        cy, sy = math.cos(self.ry), math.sin(self.ry)
        cz, sz = math.cos(self.rz), math.sin(self.rz)
        rot_x = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
        rot_y = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
        rot_z = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
        rotation: npt.NDArray[np.float64] = rot_z @ rot_y @ rot_x
        return rotation

    def distance(self, other: Pose) -> tuple[float, float]:
        """(metres between the two positions, radians of the rotation between the two orientations)."""
        linear = math.dist((self.x, self.y, self.z), (other.x, other.y, other.z))
        cos = (float(np.trace(self.rotation().T @ other.rotation())) - 1.0) / 2.0
        return linear, math.acos(max(-1.0, min(1.0, cos)))


def _profile_seconds(distance: float, vel: float, acc: float) -> float:
    """Duration of a trapezoidal (or triangular) profile over `distance` from rest to rest."""
    if distance <= 0 or vel <= 0 or acc <= 0:
        return 0.0
    if distance >= vel * vel / acc:
        return distance / vel + vel / acc
    return 2.0 * math.sqrt(distance / acc)


@dataclass
class _Move:
    joints: dict[str, float]       # joint targets [rad] of a moveJ
    link: str | None               # the link of a moveL ...
    target: Pose | None            # ... and its goal in PELVIS_S
    deadline: float                # time.monotonic() by which it must have arrived
    what: str


class Body:
    """The humanoid body ``device_id``: joints, link poses, moves, jogs and torque.

    Units: radians, metres, seconds (rad/s and rad/s² for joints, m/s and m/s² for
    Cartesian moves). Cartesian poses are in the frame ``PELVIS_S``.

    Moves block until the joints have arrived (see :meth:`wait`) unless called with
    ``wait=False``. A Body remembers the last move issued through it; use one Body
    per thread that moves the robot.
    """

    def __init__(self, link: Link, device_id: str) -> None:
        self._link = link
        self.device_id = device_id
        self._move: _Move | None = None

    def __repr__(self) -> str:
        return f"Body({self.device_id!r})"

    def _header(self) -> CommandHeader_Request:
        return CommandHeader_Request(device_id=self.device_id)

    def _call(self, rpc: str, request: Any) -> Any:
        return self._link.call(self._link.robot, rpc, request, self.device_id)

    def joints(self) -> dict[str, Joint]:
        """Measured position [rad] and velocity [rad/s] of every joint, by name, in the robot's
        order. The waist joints (``WAIST_P``, ``WAIST_Y``) are not reported."""
        response = self._call("getJointState", pb.JointRequest(header=self._header()))
        joints: dict[str, Joint] = {}
        for state in response.state:
            if state.name and state.position and state.velocity:
                joints[state.name[0]] = Joint(state.position[0], state.velocity[0], seconds_of(state, "sample_time"))
        return joints

    def pose(self, link: str, base: str = "PELVIS_S") -> Pose:
        """Pose of ``link`` in the frame of ``base`` (metres, radians), from the measured joints."""
        response = self._call("getPose", pb.GetPose_Request(header=self._header(), base_link=base, ee_link=link))
        p = response.pose
        return Pose(p.x, p.y, p.z, p.rx, p.ry, p.rz)

    def torque_on(self) -> None:
        """Drives every joint again, holding it where it is (needed after :meth:`torque_off`)."""
        self._call("torqueOn", self._header())

    def torque_off(self) -> None:
        """Leaves every joint without drive: the arms sag, and moves are refused until torque_on."""
        self._call("torqueOff", self._header())

    def move_j(self, targets: Mapping[str, float], vel: float = 0.5, acc: float = 1.0, *, wait: bool = True,
               timeout: float | None = None) -> None:
        """Joint-space move: each named joint goes to its target [rad] on a trapezoidal profile
        at ``vel`` [rad/s] and ``acc`` [rad/s²]; the others hold.

        With ``wait`` (the default) returns once every named joint has arrived (see :meth:`wait`);
        ``timeout`` [s] bounds that wait (default: the move's planned duration plus the
        connection's timeout). The robot refuses bad moves before anything moves
        (:class:`DeviceError` naming the joint and the limit).
        """
        if not targets:
            raise ValueError("move_j needs at least one joint target")
        now = self.joints()
        cmds = [pb.JointCmd(joint_name=name, rad=float(rad)) for name, rad in targets.items()]
        self._call("moveJ", pb.MoveJ_Request(header=self._header(), cmds=cmds, vel=vel, acc=acc))
        planned = max((_profile_seconds(abs(float(rad) - now[name].position), vel, acc) if name in now else 0.0)
                      for name, rad in targets.items())
        self._start(_Move({k: float(v) for k, v in targets.items()}, None, None, 0.0, "move_j"), planned, timeout)
        if wait:
            self.wait()

    def move_l(self, link: str, target: Pose, vel: float = 0.1, acc: float = 0.5, *, wait: bool = True,
               timeout: float | None = None) -> None:
        """Straight-line move of ``link`` to ``target`` (a pose in ``PELVIS_S``): ``vel`` [m/s] and
        ``acc`` [m/s²] for the translation, the same numbers in rad/s and rad/s² for the rotation.

        Blocks like :meth:`move_j` until the link is within 1 mm and 0.01 rad of the target with
        every joint at rest. Unreachable goals and paths are refused before anything moves.
        """
        start = self.pose(link)
        request = pb.MoveL_Request(header=self._header(), ee_link=link, vel=vel, acc=acc,
                                   targetpose=pb.Pose3D(x=target.x, y=target.y, z=target.z, rx=target.rx,
                                                        ry=target.ry, rz=target.rz))
        self._call("moveL", request)
        linear, angular = start.distance(target)
        planned = max(_profile_seconds(linear, vel, acc), _profile_seconds(angular, vel, acc))
        self._start(_Move({}, link, target, 0.0, f"move_l of {link}"), planned, timeout)
        if wait:
            self.wait()

    def _start(self, move: _Move, planned: float, timeout: float | None) -> None:
        # The margin covers braking a running motion first and the drive settling.
        limit = timeout if timeout is not None else planned + self._link.timeout
        move.deadline = time.monotonic() + limit
        self._move = move

    def wait(self, timeout: float | None = None) -> None:
        """Blocks until the last move issued through this Body has arrived.

        Arrived means: every joint the move drives is within ``ARRIVED_POSITION`` (2 mrad) of its
        target — for ``move_l``, the link is within ``ARRIVED_LINEAR`` (1 mm) and
        ``ARRIVED_ANGULAR`` (0.01 rad) of its goal — and every joint concerned moves slower than
        ``ARRIVED_VELOCITY`` (0.01 rad/s). The joint state is read every ``POLL_PERIOD`` (20 ms).

        ``timeout`` [s] replaces the move's own bound. Raises :class:`Timeout` naming what has not
        arrived (another client took the joints over, torque went off, ...). Returns at once
        when no move is pending.
        """
        move = self._move
        if move is None:
            return
        deadline = move.deadline if timeout is None else time.monotonic() + timeout
        while True:
            missing = self._not_arrived(move)
            if not missing:
                self._move = None
                return
            if time.monotonic() >= deadline:
                self._move = None
                raise Timeout(f"{move.what} has not arrived in time: {missing}", device_id=self.device_id)
            time.sleep(POLL_PERIOD)

    def _not_arrived(self, move: _Move) -> str:
        joints = self.joints()
        if move.link is not None and move.target is not None:
            linear, angular = self.pose(move.link).distance(move.target)
            if linear > ARRIVED_LINEAR or angular > ARRIVED_ANGULAR:
                return f"{move.link} is {linear:.4f} m and {angular:.4f} rad from the target"
            moving = [n for n, j in joints.items() if abs(j.velocity) > ARRIVED_VELOCITY]
            return f"{', '.join(moving)} still moving" if moving else ""
        for name, target in move.joints.items():
            j = joints.get(name)
            if j is None:
                return f"{name} is not reported"
            if abs(j.position - target) > ARRIVED_POSITION or abs(j.velocity) > ARRIVED_VELOCITY:
                return f"{name} at {j.position:.4f} rad moving at {j.velocity:.4f} rad/s (target {target:.4f})"
        return ""

    def jog(self, joint: str, vel: float, acc: float = 1.0) -> Jog:
        """Jogs one joint at ``vel`` [rad/s] (negative: backwards) with ``acc`` [rad/s²] for as long
        as the ``with`` block runs::

            with body.jog("L_ELBOW_P", vel=-0.3):
                time.sleep(1.0)

        A thread repeats the call every ``JOG_PERIOD`` (50 ms), inside the robot's dead-man window
        (200 ms by default); after the block the calls stop and the joint brakes by itself
        (about 0.27 s to rest from 1 rad/s). The first call is made on entry, so a refused jog
        raises there.
        """
        direction = pb.FORWARD if vel >= 0 else pb.BACKWARD
        request = pb.SpeedJ_Request(header=self._header(), joint_name=joint, vel=abs(vel), acc=acc, dir=direction)
        return Jog(self, "speedJ", request)

    def jog_l(self, link: str, axis: str, vel: float, acc: float = 0.5) -> Jog:
        """Jogs ``link`` along (``"x"``, ``"y"``, ``"z"``, [m/s]) or about (``"rx"``, ``"ry"``,
        ``"rz"``, [rad/s]) an axis of ``PELVIS_S``; negative ``vel`` goes the other way. A context
        manager like :meth:`jog`; the link becomes the robot's tool frame."""
        key = axis.lower()
        if key not in _AXES:
            raise ValueError(f"axis {axis!r} is not one of {', '.join(_AXES)}")
        direction = _POSITIVE[key] if vel >= 0 else pb.BACKWARD
        request = pb.SpeedL_Request(header=self._header(), ee_link=link, vel=abs(vel), acc=acc, dir=direction,
                                    cart=_AXES[key])
        return Jog(self, "speedL", request)


class Jog:
    """A running jog (see :meth:`Body.jog`): a context manager that keeps the dead-man alive."""

    def __init__(self, body: Body, rpc: str, request: Any) -> None:
        self._body = body
        self._rpc = rpc
        self._request = request
        self._stop = threading.Event()
        self._error: Error | None = None
        self._thread: threading.Thread | None = None
        self.calls = 0
        """Jog calls made so far."""

    def __enter__(self) -> Jog:
        self._body._call(self._rpc, self._request)
        self.calls = 1
        self._thread = threading.Thread(target=self._repeat, name="tovak-jog", daemon=True)
        self._thread.start()
        return self

    def _repeat(self) -> None:
        while not self._stop.wait(JOG_PERIOD):
            try:
                self._body._call(self._rpc, self._request)
                self.calls += 1
            except Error as e:
                self._error = e
                return

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        if self._error is not None and exc_type is None:
            raise self._error
