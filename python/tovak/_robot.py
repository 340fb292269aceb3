"""connect() and the Robot: the server as a whole and the way to its devices."""

from __future__ import annotations

import os
import time
from collections.abc import Mapping
from dataclasses import dataclass
from types import TracebackType
from typing import Union

import grpc

from ._audio import Microphone, Speaker
from ._body import Body
from ._camera import Camera
from ._errors import Error, Unavailable
from ._hand import Hand
from ._head import Head
from ._link import MAX_RECEIVE_BYTES, Link
from .api import biohead_command_pb2, hlc_command_pb2
from .api import system_command_pb2 as pb
from .api.common_pb2 import CommandHeader_Request, ConfigParam

ParamValue = Union[bool, int, float, str, bytes, None]
"""A device parameter's value; ``None`` sends the parameter without a value."""


@dataclass(frozen=True)
class SystemInfo:
    """Static facts of the robot's computer and server."""

    system_name: str
    version: str
    os: str
    kernel_version: str
    architecture: str


@dataclass(frozen=True)
class SystemStatus:
    """Resource figures, sampled at the call: CPU use [%] since the previous status call of any
    client, memory [MiB], root file system [GiB, 2^30 bytes]."""

    cpu_percent: float
    memory_total_mib: float
    memory_used_mib: float
    disk_total_gib: float
    disk_used_gib: float


def _read(path: str, what: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise Error(f"cannot read {what} file '{path}': {e.strerror}") from None


def connect(address: str = "localhost:50051", *, token: str | None = None, tls_ca: str | None = None,
            tls_cert: str | None = None, tls_key: str | None = None, tls_server_name: str | None = None,
            timeout: float = 5.0) -> Robot:
    """Connects to the device server at ``address`` (``host:port``) and returns the :class:`Robot`.

    Args:
        token: sent as ``authorization: Bearer <token>`` with every call; default: the
            ``TOVAK_TOKEN`` environment variable (``""`` sends none).
        tls_ca: PEM file of the CA that signed the server's certificate: talks TLS. Any
            ``tls_`` argument turns TLS on (without ``tls_ca``, the system's CAs are trusted).
        tls_cert, tls_key: PEM files of a client certificate and its key, for mutual TLS.
        tls_server_name: the name the server's certificate carries, when it differs from the
            host in ``address`` (connecting by IP address).
        timeout: seconds to wait for the connection, and for every call's answer.

    Raises :class:`Unavailable` when the server cannot be reached within ``timeout``.
    """
    if token is None:
        token = os.environ.get("TOVAK_TOKEN") or None
    if (tls_cert is None) != (tls_key is None):
        raise ValueError("tls_cert and tls_key go together (both or neither)")
    options: list[tuple[str, int | str]] = [("grpc.max_receive_message_length", MAX_RECEIVE_BYTES)]
    tls = tls_ca is not None or tls_cert is not None or tls_server_name is not None
    if tls:
        credentials = grpc.ssl_channel_credentials(
            root_certificates=_read(tls_ca, "tls_ca") if tls_ca else None,
            private_key=_read(tls_key, "tls_key") if tls_key else None,
            certificate_chain=_read(tls_cert, "tls_cert") if tls_cert else None)
        if tls_server_name:
            options.append(("grpc.ssl_target_name_override", tls_server_name))
        channel = grpc.secure_channel(address, credentials, options)
        transport = "mutual TLS" if tls_cert else "TLS"
    else:
        channel = grpc.insecure_channel(address, options)
        transport = "plain text"
    link = Link(address, channel, token, timeout)
    try:
        grpc.channel_ready_future(channel).result(timeout=timeout)
    except grpc.FutureTimeoutError:
        reason = _why_unreachable(link)
        channel.close()
        raise Unavailable(f"cannot reach {address} over {transport}: {reason}") from None
    return Robot(link)


def _why_unreachable(link: Link) -> str:
    """gRPC keeps the cause of a failed connection in the status of a call that does not wait
    for the channel: one short probe fetches it."""
    try:
        link.hlc.touch(hlc_command_pb2.Touch_Request(), timeout=0.25, wait_for_ready=False, metadata=link.metadata)
    except grpc.RpcError as e:
        details = e.details() if isinstance(e, grpc.Call) else None
        if details:
            return str(details)
    return f"no connection within {link.timeout:g} s"


class Robot:
    """The robot behind one connection: the device list, system calls, and one object per device.

    Device objects (:meth:`body`, :meth:`camera`, ...) share the connection; they are cheap
    and check nothing until used (an unknown id raises :class:`NotFound` at the first call).
    The connection may be used from several threads at once. ``with tovak.connect() as
    robot:`` closes it at the end.
    """

    def __init__(self, link: Link) -> None:
        self._link = link

    @property
    def address(self) -> str:
        """The server's ``host:port``."""
        return self._link.address

    @property
    def timeout(self) -> float:
        """Seconds every call may wait for its answer."""
        return self._link.timeout

    def __repr__(self) -> str:
        return f"<tovak.Robot at {self._link.address}>"

    def close(self) -> None:
        """Closes the connection; calls in flight end with :class:`Unavailable`."""
        self._link.channel.close()

    def __enter__(self) -> Robot:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def _system(self, rpc: str, request: object, device_id: str | None = None) -> object:
        return self._link.call(self._link.system, rpc, request, device_id)

    def devices(self) -> dict[str, str]:
        """Every registered device: id -> kind (``"Robot"``, ``"Camera"``, ``"DexHand"``,
        ``"Speaker"``, ``"Microphone"``, ``"BioHead"``; ``"Unknown"`` for other kinds)."""
        response = self._link.call(self._link.system, "GetSystemStatus", pb.GetSystemStatusCommand_Request(), None)
        devices: dict[str, str] = {}
        for d in response.device_list:
            kind = pb.DeviceType.Name(d.device_type)
            # The device list has no kind for the head: its service's probe names it.
            if d.device_type == pb.Unknown and self._is_head(d.device_id):
                kind = "BioHead"
            devices[d.device_id] = kind
        return devices

    def _is_head(self, device_id: str) -> bool:
        try:
            self._link.call(self._link.head, "GetSystemStatus",
                            biohead_command_pb2.GetStatus_Request(header=CommandHeader_Request(device_id=device_id)),
                            device_id)
            return True
        except Error:
            return False

    def info(self) -> SystemInfo:
        """The system's name and version, operating system, kernel and architecture."""
        r = self._link.call(self._link.system, "GetSystemInfo", pb.GetSystemInfoCommand_Request(), None)
        return SystemInfo(r.system_name, r.version, r.os, r.kernel_version, r.architecture)

    def status(self) -> SystemStatus:
        """CPU, memory and disk figures of the robot's computer."""
        r = self._link.call(self._link.system, "GetSystemStatus", pb.GetSystemStatusCommand_Request(), None)
        return SystemStatus(r.cpu_usage, r.mem_total_mb, r.mem_used_mb, r.disk_total_gb, r.disk_used_gb)

    def update_params(self, device_id: str, params: Mapping[str, ParamValue]) -> None:
        """Hands named parameters to a device, in order (settings such as a camera's ``fps``, or
        ``fault`` for testing; see the device's page in docs/). Python types pick the value
        kind: bool, int, float, str, bytes; None sends the name without a value. The first
        refused parameter raises :class:`DeviceError`; those before it stay applied."""
        request = pb.UpdateParamsCommand_Request(header=CommandHeader_Request(device_id=device_id))
        for name, value in params.items():
            p = ConfigParam(param_name=name)
            if isinstance(value, bool):
                p.bool_value = value
            elif isinstance(value, int):
                p.int_value = value
            elif isinstance(value, float):
                p.double_value = value
            elif isinstance(value, str):
                p.string_value = value
            elif isinstance(value, bytes):
                p.bytes_value = value
            elif value is not None:
                raise TypeError(f"parameter {name}: {type(value).__name__} is not bool, int, float, str or bytes")
            request.params.append(p)
        self._link.call(self._link.system, "UpdateParams", request, device_id)

    def stop_all(self) -> None:
        """Stops every device: the body halts, hands and head stop, recordings are finalised.
        Allowed to every valid token."""
        self._link.call(self._link.system, "StopAll", pb.StopAllCommand_Request(), None)

    def ping(self) -> float:
        """Round-trip time of the server's liveness probe, in seconds."""
        start = time.perf_counter()
        self._link.call(self._link.hlc, "touch", hlc_command_pb2.Touch_Request(), None)
        return time.perf_counter() - start

    def body(self, device_id: str = "humanoid") -> Body:
        """The humanoid body (joints, poses, moves, jogs)."""
        return Body(self._link, device_id)

    def camera(self, device_id: str) -> Camera:
        """A colour or depth camera (``"head_camera"``, ``"chest_camera"`` by default)."""
        return Camera(self._link, device_id)

    def hand(self, device_id: str) -> Hand:
        """A dexterous hand (``"left_hand"``, ``"right_hand"`` by default)."""
        return Hand(self._link, device_id)

    def head(self, device_id: str = "head") -> Head:
        """The animatronic face."""
        return Head(self._link, device_id)

    def speaker(self, device_id: str = "speaker") -> Speaker:
        """The speaker."""
        return Speaker(self._link, device_id)

    def microphone(self, device_id: str = "microphone") -> Microphone:
        """The microphone."""
        return Microphone(self._link, device_id)
