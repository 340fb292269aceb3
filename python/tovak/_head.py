"""The bionic head: face poses, built-in expressions, speaking motion, emergency stop."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from ._link import Link
from .api import biohead_command_pb2 as pb
from .api.common_pb2 import CommandHeader_Request

EXPRESSIONS: dict[str, tuple[str, Any]] = {
    "happy": ("Happy", pb.Happy_Request),
    "surprise": ("Surprise", pb.Surprise_Request),
    "tired": ("ExpressionTired", pb.ExpressionTired_Request),
    "angry": ("ExpressionAngry", pb.ExpressionAngry_Request),
    "sadness": ("ExpressionSadness", pb.ExpressionSadness_Request),
    "yawn": ("ExpressionYawn", pb.ExpressionYawn_Request),
}
"""The built-in expressions by name, with the RPC that plays each."""


class Head:
    """The animatronic face ``device_id``. Every call returns at once; the face moves in real time."""

    def __init__(self, link: Link, device_id: str) -> None:
        self._link = link
        self.device_id = device_id

    def __repr__(self) -> str:
        return f"Head({self.device_id!r})"

    def _header(self) -> CommandHeader_Request:
        return CommandHeader_Request(device_id=self.device_id)

    def _call(self, rpc: str, request: Any) -> Any:
        return self._link.call(self._link.head, rpc, request, self.device_id)

    def expression(self, name: str) -> None:
        """Plays a built-in expression: ``"happy"``, ``"surprise"``, ``"tired"``, ``"angry"``,
        ``"sadness"`` or ``"yawn"`` (2 to 4 s, then back to the last pose)."""
        if name not in EXPRESSIONS:
            raise ValueError(f"expression {name!r} is not one of {', '.join(EXPRESSIONS)}")
        rpc, request = EXPRESSIONS[name]
        self._call(rpc, request(header=self._header()))

    def set_pose(self, fields: Mapping[str, float]) -> None:
        """Sets face actuators by their field path in the face message, values in the head's
        normalised units (-1 to 1 around the neutral face; ``y`` up)::

            head.set_pose({"eyebrow.left_outside_y": 0.3, "mouth.upper_lip_y": -0.2})

        Fields not named keep their set-points; this call does not move the jaw or the lip
        corners (see docs/head.md)."""
        expression = pb.FacialExpression()
        for path, value in fields.items():
            *parents, leaf = path.split(".")
            target: Any = expression
            try:
                for name in parents:
                    target = getattr(target, name)
                if not isinstance(getattr(target, leaf), float):
                    raise AttributeError(leaf)
                setattr(target, leaf, float(value))
            except AttributeError:
                raise ValueError(f"{path!r} is not a field of the face pose (e.g. eyebrow.left_outside_y)") from None
        self._call("SetExpression", pb.SetFacialExpression_Request(header=self._header(), expression=expression))

    def speak_start(self) -> None:
        """Starts the speaking motion of the mouth."""
        self._call("SpeakStart", pb.SpeakStart_Request(header=self._header()))

    def speak_stop(self) -> None:
        """Stops the speaking motion; the mouth returns to its set-points."""
        self._call("SpeakStop", pb.SpeakStop_Request(header=self._header()))

    def emergency_stop(self) -> None:
        """Freezes every actuator and ends running face-pose streams; the next motion command
        clears it."""
        self._call("EmergencyStop", pb.EmergencyStop_Request(header=self._header()))

    def check(self) -> None:
        """Raises :class:`NotFound` unless the server has this head (the face is not contacted)."""
        self._call("GetSystemStatus", pb.GetStatus_Request(header=self._header()))
