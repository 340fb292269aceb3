"""tovak — the robot's devices from Python.

A client of the ``tovak_es`` device server's gRPC API, with numpy images, blocking
moves and exceptions for failures::

    import tovak
    robot = tovak.connect("localhost:50051")
    robot.devices()                        # {"humanoid": "Robot", "chest_camera": "Camera", ...}
    body = robot.body("humanoid")
    body.move_j({"L_ELBOW_P": -0.5}, vel=1.0, acc=5.0)   # returns when the joint has arrived
    cam = robot.camera("chest_camera"); cam.start()
    img = cam.rgb()                        # numpy uint8 (480, 640, 3), BGR

Units: radians, metres, seconds; Cartesian poses in the robot's ``PELVIS_S`` frame
(x forward, y left, z up). Errors: :class:`DeviceError` (and :class:`NotFound`),
:class:`Refused`, :class:`Unavailable`, all :class:`Error`. The generated gRPC modules are
``tovak.api`` (``tovak.api.camera_service_pb2_grpc``, ...), for calls the library does not wrap.
"""

from __future__ import annotations

try:
    from .api import common_pb2 as _generated
except ImportError as _e:  # pragma: no cover - only without a build
    raise ImportError(
        "tovak: the generated gRPC modules (tovak.api) are missing: build the project (cmake) and "
        "use PYTHONPATH=build/python, or install with pip install --no-build-isolation ./python") from _e
del _generated

from ._audio import Microphone, MicrophoneStatus, Speaker, SpeakerStatus
from ._body import Body, Jog, Joint, Pose
from ._camera import Camera, CameraStatus, Frame, Image, Intrinsics
from ._errors import DeviceError, Error, NotFound, Refused, Timeout, Unavailable
from ._hand import Dof, Hand, HandStatus, Tactile
from ._head import Head
from ._robot import Robot, SystemInfo, SystemStatus, connect

__version__ = "1.0.0"

__all__ = [
    "connect", "Robot", "SystemInfo", "SystemStatus",
    "Body", "Joint", "Pose", "Jog",
    "Camera", "CameraStatus", "Image", "Intrinsics", "Frame",
    "Hand", "HandStatus", "Dof", "Tactile",
    "Head", "Speaker", "SpeakerStatus", "Microphone", "MicrophoneStatus",
    "Error", "DeviceError", "NotFound", "Refused", "Unavailable", "Timeout",
]
