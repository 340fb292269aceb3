"""The connection every device object shares: channel, token, timeout, stubs, calls."""

from __future__ import annotations

import threading
import time
from collections.abc import Iterator
from typing import Any

import grpc

from ._errors import DeviceError, Unavailable, from_rpc_error, from_text
from .api import (biohead_service_pb2_grpc, camera_service_pb2_grpc, dexhand_service_pb2_grpc, hlc_service_pb2_grpc,
                  humanoid_robot_service_pb2_grpc, microphone_service_pb2_grpc, speaker_service_pb2_grpc,
                  system_service_pb2_grpc)

# Raw colour images are sent uncompressed: a 1920x1080 one (6.2 MB) is above
# gRPC's default receive limit of 4 MiB.
MAX_RECEIVE_BYTES = 256 * 1024 * 1024


def _make_stub(module: Any, name: str, channel: grpc.Channel) -> Any:
    return getattr(module, name)(channel)


class Link:
    """One channel to the server with the credentials and the timeout of every call."""

    def __init__(self, address: str, channel: grpc.Channel, token: str | None, timeout: float) -> None:
        self.address = address
        self.channel = channel
        self.timeout = timeout
        self.metadata: tuple[tuple[str, str], ...] = (("authorization", f"Bearer {token}"),) if token else ()
        self.system = _make_stub(system_service_pb2_grpc, "SystemServiceStub", channel)
        self.robot = _make_stub(humanoid_robot_service_pb2_grpc, "HumanoidRobotServiceStub", channel)
        self.camera = _make_stub(camera_service_pb2_grpc, "CameraServiceStub", channel)
        self.hand = _make_stub(dexhand_service_pb2_grpc, "DexHandServiceStub", channel)
        self.head = _make_stub(biohead_service_pb2_grpc, "BioHeadServiceStub", channel)
        self.speaker = _make_stub(speaker_service_pb2_grpc, "SpeakerServiceStub", channel)
        self.mic = _make_stub(microphone_service_pb2_grpc, "MicPhoneServiceStub", channel)
        self.hlc = _make_stub(hlc_service_pb2_grpc, "HlcServiceStub", channel)

    def call(self, stub: Any, rpc: str, request: Any, device_id: str | None) -> Any:
        """Runs one unary call and returns its response; failures become exceptions.

        A non-OK status is mapped by :func:`from_rpc_error`; a response whose
        feedback header says ``success = false`` raises :class:`DeviceError`
        (or :class:`NotFound`) with the server's ``error_message``.
        """
        try:
            response = getattr(stub, rpc)(request, timeout=self.timeout, metadata=self.metadata)
        except grpc.RpcError as e:
            raise from_rpc_error(e, device_id, rpc, self.address) from None
        except ValueError as e:
            if "closed channel" not in str(e):
                raise
            raise Unavailable(f"the connection to {self.address} is closed ({e})", device_id=device_id,
                              rpc=rpc) from None
        header = getattr(response, "header", None)
        if header is not None and not header.success:
            raise from_text(header.error_message, device_id, rpc)
        return response

    def stream(self, stub: Any, rpc: str, request: Any, device_id: str, *, seconds: float | None,
               count: int | None, check_header: bool) -> Iterator[Any]:
        """Opens a server stream with one request and yields its messages.

        Ends after ``seconds`` (the call's deadline) or ``count`` messages, or
        when the server ends the stream; the call is cancelled whenever the
        caller stops iterating. While the library waits for a message, at
        most ``timeout`` seconds may pass between two messages, else
        :class:`Unavailable` is raised.
        """
        if seconds is not None and seconds <= 0:
            raise ValueError(f"seconds must be more than 0, not {seconds}")
        if count is not None and count <= 0:
            raise ValueError(f"frames must be more than 0, not {count}")
        return self._messages(stub, rpc, request, device_id, seconds, count, check_header)

    def _messages(self, stub: Any, rpc: str, request: Any, device_id: str, seconds: float | None,
                  count: int | None, check_header: bool) -> Iterator[Any]:
        call = getattr(stub, rpc)(iter((request,)), timeout=seconds, metadata=self.metadata)
        watchdog = _Watchdog(call, self.timeout)
        received = 0
        try:
            while count is None or received < count:
                watchdog.arm()
                try:
                    message = next(call)
                except StopIteration:
                    return
                finally:
                    watchdog.disarm()
                if check_header and not message.header.success:
                    raise from_text(message.header.error_message, device_id, rpc)
                received += 1
                yield message
        except grpc.RpcError as e:
            code = e.code() if isinstance(e, grpc.Call) else None
            if watchdog.fired:
                raise Unavailable(f"no message from {self.address} within {self.timeout:g} s", device_id=device_id,
                                  rpc=rpc) from None
            if seconds is not None and code == grpc.StatusCode.DEADLINE_EXCEEDED:
                return
            raise from_rpc_error(e, device_id, rpc, self.address) from None
        finally:
            watchdog.stop()
            call.cancel()


class _Watchdog:
    """Cancels a stream when a message takes longer than `limit` seconds to come."""

    def __init__(self, call: Any, limit: float) -> None:
        self._call = call
        self._limit = limit
        self._since: float | None = None
        self._stopped = False
        self.fired = False
        self._cv = threading.Condition()
        self._thread = threading.Thread(target=self._run, name="tovak-stream-watchdog", daemon=True)
        self._thread.start()

    def arm(self) -> None:
        with self._cv:
            self._since = time.monotonic()
            self._cv.notify()

    def disarm(self) -> None:
        with self._cv:
            self._since = None

    def stop(self) -> None:
        with self._cv:
            self._stopped = True
            self._cv.notify()
        self._thread.join()

    def _run(self) -> None:
        with self._cv:
            while not self._stopped:
                if self._since is None:
                    self._cv.wait()
                    continue
                left = self._since + self._limit - time.monotonic()
                if left > 0:
                    self._cv.wait(left)
                    continue
                self.fired = True
                self._call.cancel()
                return


def check_size(data: bytes, expected: int, what: str, device_id: str, rpc: str) -> None:
    """Refuses a reply whose byte count does not match the size it declares."""
    if len(data) != expected:
        raise DeviceError(f"{what} should hold {expected} bytes but holds {len(data)}", device_id=device_id, rpc=rpc)


def seconds_of(message: Any, field: str) -> float | None:
    """A Timestamp field as seconds since the Unix epoch (system clock); None when unset."""
    if not message.HasField(field):
        return None
    stamp = getattr(message, field)
    return float(stamp.seconds) + float(stamp.nanos) * 1e-9
