"""Cameras: numpy images, encoded streams, recordings."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from ._errors import Error
from ._link import Link, check_size, seconds_of
from .api import camera_command_pb2 as pb
from .api.common_pb2 import CommandHeader_Request

_FT = pb.FrameData.FrameType
# Pixel type -> (numpy dtype, channels). Multi-byte samples are little-endian.
_PIXELS: dict[int, tuple[str, int]] = {
    _FT.U8C1: ("u1", 1),
    _FT.U16C1: ("<u2", 1),
    _FT.U8C3: ("u1", 3),
    _FT.U16C3: ("<u2", 3),
    _FT.F16C1: ("<f2", 1),
    _FT.F32C1: ("<f4", 1),
}


@dataclass(frozen=True)
class Intrinsics:
    """Pinhole intrinsics of an image, in pixels: focal lengths ``fx``, ``fy`` and principal
    point ``cx``, ``cy``; ``coeffs`` are the five lens-distortion coefficients."""

    fx: float
    fy: float
    cx: float
    cy: float
    coeffs: tuple[float, ...] = ()

    def matrix(self) -> npt.NDArray[np.float64]:
        """The 3x3 camera matrix ``[[fx, 0, cx], [0, fy, cy], [0, 0, 1]]``."""
        return np.array([[self.fx, 0.0, self.cx], [0.0, self.fy, self.cy], [0.0, 0.0, 1.0]])


class Image(np.ndarray[Any, np.dtype[Any]]):
    """A numpy array holding one image, with where and when it was taken.

    Shape ``(height, width)`` for one channel, ``(height, width, 3)`` for three; colour
    channels in the order the camera sends them — blue, green, red on the simulated cameras
    (OpenCV's order: ``img[..., ::-1]`` gives RGB). Depth images are ``uint16`` millimetres
    along the optical axis (0 = no depth). The array is a read-only view of the reply's bytes
    (no copy); ``img.copy()`` gives a writable one.

    Attributes:
        intrinsics: the camera's :class:`Intrinsics` for this image (None if not sent).
        capture_time: when the camera captured it, seconds since the Unix epoch (the robot's
            system clock); None when the camera does not know.
        pixel_type: the wire's pixel type: ``"U8C3"``, ``"U16C1"``, ...
    """

    intrinsics: Intrinsics | None
    capture_time: float | None
    pixel_type: str

    def __array_finalize__(self, obj: Any) -> None:
        self.intrinsics = getattr(obj, "intrinsics", None)
        self.capture_time = getattr(obj, "capture_time", None)
        self.pixel_type = getattr(obj, "pixel_type", "")


def _intrinsics(message: Any) -> Intrinsics:
    return Intrinsics(message.fx, message.fy, message.cx, message.cy, tuple(message.coeffs))


def _image(frame: Any, intrinsics: Intrinsics, capture_time: float | None, device_id: str, rpc: str) -> Image:
    """Wraps a raw FrameData's bytes in an Image, without copying them."""
    if frame.type not in _PIXELS:
        raise Error(f"pixel type {frame.type} is not known to this library", device_id=device_id, rpc=rpc)
    dtype, channels = _PIXELS[frame.type]
    type_name = _FT.Name(frame.type)
    height, width = frame.height, frame.width
    data = frame.data
    check_size(data, height * width * channels * np.dtype(dtype).itemsize,
               f"a {width}x{height} {type_name} image", device_id, rpc)
    shape = (height, width) if channels == 1 else (height, width, channels)
    image = np.frombuffer(data, dtype=dtype).reshape(shape).view(Image)
    image.intrinsics = intrinsics
    image.capture_time = capture_time
    image.pixel_type = type_name
    return image


@dataclass
class CameraStatus:
    """State of a camera: lifecycle flags, the last error, and the size [px] and rate [fps]."""

    initialized: bool
    opened: bool
    streaming: bool
    recording: bool
    error: bool
    error_message: str
    fps: int
    width: int
    height: int


@dataclass(eq=False)
class Frame:
    """One encoded frame of a stream: an H.264 access unit (Annex B) as the camera encoded it.

    Attributes:
        data: the encoded bytes.
        seq: the frame's sequence number within the stream: 0, 1, 2, ... without gaps.
        key: the frame is a key frame (the stream's first always is, with SPS and PPS).
        capture_time: seconds since the Unix epoch (the robot's clock); None when unknown.
        width, height: size [px]; codec: ``".h264"``; kind: ``"rgb"`` or ``"depth"``.
        intrinsics: the camera's intrinsics for the frame.
        depth: in an ``"rgbd"`` stream, the depth frame taken with this colour frame.
    """

    data: bytes
    seq: int
    key: bool
    capture_time: float | None
    width: int
    height: int
    codec: str
    kind: str
    intrinsics: Intrinsics | None = None
    depth: Frame | None = None
    _decoder: _Decoder | None = field(default=None, init=False, repr=False)
    _array: npt.NDArray[Any] | None = field(default=None, init=False, repr=False)

    def to_ndarray(self) -> npt.NDArray[Any]:
        """The decoded picture (needs python3-av): colour frames as ``uint8 (height, width, 3)``
        in BGR order; depth frames as ``uint16 (height, width)`` millimetres, ``32 × Y`` of the
        decoded luma (0 = no depth; about 13 mm off on average, the stream being lossy).

        The stream's frames are decoded in order, each once: call it on a frame while the
        iteration is still within that frame's group of pictures (up to the next key frame)."""
        if self._array is None:
            if self._decoder is None:
                raise Error("this frame does not belong to a stream that can decode it")
            if not self._decoder.decode_until(self):
                raise Error(f"frame {self.seq} cannot be decoded any more: decode frames before the next key "
                            "frame arrives")
        if self._array is None:
            raise Error(f"the H.264 decoder gave no picture for frame {self.seq}")
        return self._array


class _Decoder:
    """Decodes one stream's frames in order with PyAV, keeping the frames since the last key
    frame so that any of them can still be decoded when asked for."""

    def __init__(self, kind: str) -> None:
        self._kind = kind
        self._context: Any = None
        self._pending: list[Frame] = []   # frames since the last key frame, not yet decoded

    def add(self, frame: Frame) -> None:
        # A key frame resets the decoder: the frames before it that nobody asked for are
        # skipped, so at most one group of pictures waits here.
        if frame.key:
            self._pending.clear()
        self._pending.append(frame)
        frame._decoder = self

    def decode_until(self, target: Frame) -> bool:
        """Decodes the waiting frames up to `target`; False when `target` is no longer waiting."""
        if target not in self._pending:
            return False
        if self._context is None:
            try:
                import av
            except ImportError as e:
                raise Error("decoding a stream needs PyAV (Debian package python3-av)") from e
            self._context = av.CodecContext.create("h264", "r")
        while self._pending:
            frame = self._pending.pop(0)
            frame._array = self._decode(frame)
            if frame is target:
                break
        return True

    def _decode(self, frame: Frame) -> npt.NDArray[Any] | None:
        import av
        pictures = self._context.decode(av.Packet(frame.data))
        if not pictures:
            return None
        picture = pictures[-1]
        if self._kind == "depth":
            plane = picture.planes[0]
            luma = np.frombuffer(plane, dtype=np.uint8).reshape(picture.height, plane.line_size)
            return luma[:, :picture.width].astype(np.uint16) * np.uint16(32)
        return picture.to_ndarray(format="bgr24")  # type: ignore[no-any-return]


class Camera:
    """The colour or depth camera ``device_id``.

    A camera must be started (:meth:`start`) before images, streams or recordings. Single
    images (:meth:`rgb`, :meth:`depth`, :meth:`rgbd`) are raw numpy :class:`Image` arrays;
    continuous video comes from :meth:`stream` as H.264 frames.
    """

    def __init__(self, link: Link, device_id: str) -> None:
        self._link = link
        self.device_id = device_id

    def __repr__(self) -> str:
        return f"Camera({self.device_id!r})"

    def _header(self) -> CommandHeader_Request:
        return CommandHeader_Request(device_id=self.device_id)

    def _call(self, rpc: str, request: Any) -> Any:
        return self._link.call(self._link.camera, rpc, request, self.device_id)

    def start(self) -> None:
        """Opens the camera (idempotent)."""
        self._call("StartCamera", pb.StartCameraCommand_Request(header=self._header()))

    def stop(self) -> None:
        """Closes the camera, ending its streams and finalising a recording (idempotent)."""
        self._call("StopCamera", pb.StopCameraCommand_Request(header=self._header()))

    def status(self) -> CameraStatus:
        """The camera's state, size and rate."""
        s = self._call("GetStatus", pb.GetCameraStateCommand_Request(header=self._header())).state
        return CameraStatus(s.is_initialized, s.is_opened, s.is_streaming, s.is_recording, s.is_error,
                            s.error_message, s.fps, s.width, s.height)

    def rgb(self) -> Image:
        """One colour image: ``uint8 (height, width, 3)`` in BGR order on the simulated cameras
        (``U8C1`` gives ``(height, width)``, ``U16C3`` gives ``uint16``)."""
        r = self._call("GetRGBImage", pb.GetRGBImageCommand_Request(header=self._header()))
        return _image(r.color_frame, _intrinsics(r.intrinsics), seconds_of(r, "capture_time"), self.device_id,
                      "GetRGBImage")

    def depth(self) -> Image:
        """One depth image: ``uint16 (height, width)`` in millimetres along the optical axis
        (0 = no depth) on the simulated depth camera; float types are metres."""
        r = self._call("GetDepthImage", pb.GetDepthImageCommand_Request(header=self._header()))
        return _image(r.depth_frame, _intrinsics(r.intrinsics), seconds_of(r, "capture_time"), self.device_id,
                      "GetDepthImage")

    def rgbd(self) -> tuple[Image, Image]:
        """A colour and a depth image taken together (same instant, same intrinsics; the depth
        camera aligns them pixel for pixel)."""
        r = self._call("GetRGBDImages", pb.GetRGBDImagesCommand_Request(header=self._header()))
        intrinsics, when = _intrinsics(r.intrinsics), seconds_of(r, "capture_time")
        return (_image(r.color_frame, intrinsics, when, self.device_id, "GetRGBDImages"),
                _image(r.depth_frame, intrinsics, when, self.device_id, "GetRGBDImages"))

    def start_recording(self, path: str) -> None:
        """Records H.264 video into ``path`` on the robot; the extension picks the container
        (``.mp4``, ``.mkv``, ...). The file appears whole when the recording ends."""
        self._call("StartRecording", pb.StartCameraRecordingCommand_Request(header=self._header(), video_path=path))

    def stop_recording(self) -> None:
        """Ends the recording and finalises its file."""
        self._call("StopRecording", pb.StopCameraRecordingCommand_Request(header=self._header()))

    def stream(self, kind: Literal["rgb", "depth", "rgbd"] = "rgb", *, seconds: float | None = None,
               frames: int | None = None) -> Iterator[Frame]:
        """Yields the camera's encoded frames as they come (at most ``fps`` per second), for
        ``seconds`` or ``frames`` or until the loop ends; the call is cancelled when iteration
        stops. The first frame is a key frame.

        ``"rgbd"`` yields colour frames whose ``depth`` holds the depth frame of the same set.
        Depth frames carry ``Y = depth_mm / 32`` in their luma (see :meth:`Frame.to_ndarray`).
        """
        if kind not in ("rgb", "depth", "rgbd"):
            raise ValueError(f"stream kind {kind!r} is not one of rgb, depth, rgbd")
        rpc, request, colour_field, depth_field = {
            "rgb": ("GetRGBImageStream", pb.GetRGBImageStreamCommand_Request, "color_frame", None),
            "depth": ("GetDepthImageStream", pb.GetDepthImageStreamCommand_Request, None, "depth_frame"),
            "rgbd": ("GetRGBDImagesStream", pb.GetRGBDImagesStreamCommand_Request, "color_frame", "depth_frame"),
        }[kind]
        messages = self._link.stream(self._link.camera, rpc, request(header=self._header()), self.device_id,
                                     seconds=seconds, count=frames, check_header=True)
        return self._frames(messages, colour_field, depth_field)

    def _frames(self, messages: Iterator[Any], colour_field: str | None, depth_field: str | None) -> Iterator[Frame]:
        colour_decoder, depth_decoder = _Decoder("rgb"), _Decoder("depth")
        for m in messages:
            intrinsics, when = _intrinsics(m.intrinsics), seconds_of(m, "capture_time")

            def frame(f: Any, frame_kind: str, decoder: _Decoder) -> Frame:
                out = Frame(f.data, m.seq_no, f.is_key_frame, when, f.width, f.height, f.codec, frame_kind,
                            intrinsics)
                decoder.add(out)
                return out

            depth = frame(getattr(m, depth_field), "depth", depth_decoder) if depth_field else None
            if colour_field is None:
                assert depth is not None
                yield depth
            else:
                colour = frame(getattr(m, colour_field), "rgb", colour_decoder)
                colour.depth = depth
                yield colour
