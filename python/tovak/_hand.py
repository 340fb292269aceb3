"""Dexterous hands: per-DOF commands, state and tactile matrices."""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ._link import Link, seconds_of
from .api import dexhand_command_pb2 as pb
from .api.common_pb2 import CommandHeader_Request


@dataclass(frozen=True)
class Dof:
    """Reported state of one degree of freedom, in the hand's own integer units.

    Attributes:
        dof: 0 little, 1 ring, 2 middle, 3 index finger, 4 thumb bend, 5 thumb rotation.
        angle: 0 (closed) to 1000 (open). position: actuator stroke, 0 (open) to 2000.
        speed: current speed, 0 to 1000 (0 at rest). force: contact force [gf].
        current: motor current [mA]. temperature: [°C].
        error: error bits (1 locked rotor, 2 over temperature, 4 over current, 8 motor
            abnormal, 16 communication); error_messages: their texts.
    """

    dof: int
    angle: int
    speed: int
    force: int
    position: int
    current: int
    temperature: int
    error: int
    error_messages: tuple[str, ...]


@dataclass(frozen=True)
class HandStatus:
    """State of a hand: ``initialized`` and one :class:`Dof` per DOF, 0 to 5."""

    initialized: bool
    dofs: tuple[Dof, ...]


class Tactile(dict[str, npt.NDArray[np.uint16]]):
    """The hand's 17 tactile parts by sensor name (``"index_tip"``, ``"thumb_pad"``, ``"palm"``,
    ...), each a ``uint16 (rows, cols)`` matrix of readings (0-4095). A part the hand delivered
    no readings for is ``(0, cols)``.

    Attributes:
        capture_time: when the hand took the readings, seconds since the Unix epoch; None when
            unknown.
    """

    capture_time: float | None = None


def _tactile(message: Any) -> Tactile:
    out = Tactile()
    for part in message.sensor:
        if part.data:
            matrix = np.array([row.values for row in part.data], dtype=np.uint16)
        else:
            matrix = np.zeros((0, part.cols), dtype=np.uint16)
        out[part.sensor_name] = matrix
    out.capture_time = seconds_of(message, "capture_time")
    return out


class Hand:
    """The six-DOF dexterous hand ``device_id``.

    Commands take ``{dof: value}`` with values from 0 to 1 of the quantity's full scale
    (angle 1 = open, 0 = closed); DOFs not named keep their set-point. They return at
    once; the fingers move on the hand and stop on an object.
    """

    def __init__(self, link: Link, device_id: str) -> None:
        self._link = link
        self.device_id = device_id

    def __repr__(self) -> str:
        return f"Hand({self.device_id!r})"

    def _header(self) -> CommandHeader_Request:
        return CommandHeader_Request(device_id=self.device_id)

    def _call(self, rpc: str, request: Any) -> Any:
        return self._link.call(self._link.hand, rpc, request, self.device_id)

    def _values(self, values: Mapping[int, float]) -> list[pb.FreedomValue]:
        return [pb.FreedomValue(id=int(dof), value=float(v)) for dof, v in values.items()]

    def status(self) -> HandStatus:
        """Per-DOF state in the hand's units (see :class:`Dof`)."""
        s = self._call("GetStatus", pb.GetDexHandStateCommand_Request(header=self._header())).state
        return HandStatus(s.is_initialized, tuple(
            Dof(d.dof_id, d.angle, d.speed, d.force, d.position, d.current, d.temperature, d.error,
                tuple(d.error_message)) for d in s.hands))

    def set_angles(self, values: Mapping[int, float]) -> None:
        """Target angles, 0 (closed) to 1 (open) per DOF: ``hand.set_angles({3: 0.5})``."""
        self._call("SetDexHandAngle", pb.SetDexHandAnglesCommand_Request(header=self._header(),
                                                                         values=self._values(values)))

    def set_positions(self, values: Mapping[int, float]) -> None:
        """Target actuator strokes, 0 (open) to 1 (closed) per DOF."""
        self._call("SetDexHandPos", pb.SetDexHandPositionsCommand_Request(header=self._header(),
                                                                          values=self._values(values)))

    def set_speeds(self, values: Mapping[int, float]) -> None:
        """Speeds, 0 (hold) to 1 (the whole stroke in 0.8 s) per DOF."""
        self._call("SetDexHandSpeed", pb.SetDexHandSpeedCommand_Request(header=self._header(),
                                                                        values=self._values(values)))

    def set_forces(self, values: Mapping[int, float]) -> None:
        """Force limits, 0 to 1 of 3000 gf per DOF: a finger stops where its contact force reaches it."""
        self._call("SetDexHandForce", pb.SetDexHandForceCommand_Request(header=self._header(),
                                                                        values=self._values(values)))

    def preset(self, number: int) -> None:
        """Runs a preset action: 1 open, 2 fist, 3 pinch, 4 point, 5 OK sign, 6 thumb up."""
        self._call("SetDexHandPresetAct", pb.SetDexHandPresetActCommand_Request(header=self._header(),
                                                                                presetactid=number))

    def tactile(self) -> Tactile:
        """The 17 tactile matrices once (see :class:`Tactile`)."""
        return _tactile(self._call("GetSensorData", pb.GetSensorDataCommand_Request(header=self._header())))

    def tactile_stream(self, *, seconds: float | None = None, frames: int | None = None) -> Iterator[Tactile]:
        """Yields the tactile matrices about 30 times a second, for ``seconds`` or ``frames`` or
        until the loop ends."""
        messages = self._link.stream(self._link.hand, "GetSensorDataStream",
                                     pb.GetSensorDataStreamCommand_Request(header=self._header()), self.device_id,
                                     seconds=seconds, count=frames, check_header=False)
        return self._readings(messages)

    def _readings(self, messages: Iterator[Any]) -> Iterator[Tactile]:
        received = 0
        for m in messages:
            received += 1
            yield _tactile(m)
        if received == 0:
            # The stream ends without a word for an unknown hand or failed readings:
            # a status call names the reason.
            self.status()
            self.tactile()
