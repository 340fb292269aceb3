"""The exceptions of the library and the mapping from gRPC's failures to them."""

from __future__ import annotations

import re

import grpc


class Error(Exception):
    """Base of every error the library raises.

    Attributes:
        message: the server's own text (or the library's, for local failures).
        device_id: the device the call addressed, or None for robot-wide calls.
        rpc: the name of the gRPC method ("GetRGBImage", "moveJ", ...), or None.
    """

    def __init__(self, message: str, *, device_id: str | None = None, rpc: str | None = None) -> None:
        self.message = message
        self.device_id = device_id
        self.rpc = rpc
        where = rpc or ""
        if device_id:
            where = f"{where} on {device_id}" if where else device_id
        super().__init__(f"{where}: {message}" if where else message)


class DeviceError(Error):
    """A device refused or failed the call; ``message`` is the server's ``error_message``."""


class NotFound(DeviceError):
    """The server has no device of that id (or the id names a device of another kind)."""


class Refused(Error):
    """The server refused the call: no or unknown token (UNAUTHENTICATED), or a token whose
    role may not make this call (PERMISSION_DENIED, ``code``)."""

    def __init__(self, message: str, *, code: str, device_id: str | None = None, rpc: str | None = None) -> None:
        self.code = code
        super().__init__(message, device_id=device_id, rpc=rpc)


class Unavailable(Error):
    """The server cannot be reached, went away, or did not answer within the timeout."""


class Timeout(Error, TimeoutError):
    """A blocking wait (a move's arrival, the end of a playback) did not end in time.

    Raised by the library's own waits; a gRPC call that runs past its deadline raises
    :class:`Unavailable` instead.
    """


# The registry's fixed texts for an id it does not hold (or holds as another kind),
# and the head service's own.
_NOT_FOUND = re.compile(r"\[DeviceManager\]: Device ID .* (not found|type mismatch)\.|Biohead device not found", re.S)


def from_text(text: str, device_id: str | None, rpc: str) -> DeviceError:
    """The exception for a failure the server described in words."""
    cls = NotFound if _NOT_FOUND.fullmatch(text) else DeviceError
    return cls(text, device_id=device_id, rpc=rpc)


def from_rpc_error(err: grpc.RpcError, device_id: str | None, rpc: str, address: str) -> Error:
    """The exception for a call that ended with a non-OK gRPC status."""
    code = err.code() if isinstance(err, grpc.Call) else grpc.StatusCode.UNKNOWN
    details = (err.details() if isinstance(err, grpc.Call) else None) or str(code)
    if code in (grpc.StatusCode.UNAUTHENTICATED, grpc.StatusCode.PERMISSION_DENIED):
        return Refused(details, code=code.name, device_id=device_id, rpc=rpc)
    # A unary call is cancelled only when its channel is closed under it.
    if code in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.CANCELLED):
        return Unavailable(f"server {address} unavailable: {details}", device_id=device_id, rpc=rpc)
    if code == grpc.StatusCode.DEADLINE_EXCEEDED:
        return Unavailable(f"no answer from {address} within the timeout ({details})", device_id=device_id,
                           rpc=rpc)
    # The robot service reports its failures as INTERNAL with the driver's text.
    return from_text(details, device_id, rpc)
