"""How failures reach a Python user: NotFound, DeviceError, Refused, Unavailable; TLS and
tokens."""

from __future__ import annotations

import subprocess
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import tovak
from tovak_server import Server, free_port

UNKNOWN: list[tuple[str, Callable[[tovak.Robot], Any], str]] = [
    ("body", lambda r: r.body("nobody").joints(), "getJointState"),
    ("camera", lambda r: r.camera("cam9").rgb(), "GetRGBImage"),
    ("hand", lambda r: r.hand("hand9").status(), "GetStatus"),
    ("hand stream", lambda r: list(r.hand("hand9").tactile_stream(frames=1)), "GetStatus"),
    ("camera stream", lambda r: list(r.camera("cam9").stream("rgb", frames=1)), "GetRGBImageStream"),
    ("head", lambda r: r.head("face9").expression("happy"), "Happy"),
    ("speaker", lambda r: r.speaker("spk9").volume(), "GetVolume"),
    ("microphone", lambda r: r.microphone("mic9").status(), "GetStatus"),
    ("parameters", lambda r: r.update_params("dev9", {"fps": 5}), "UpdateParams"),
    # An id of another kind is no camera either.
    ("wrong kind", lambda r: r.camera("humanoid").start(), "StartCamera"),
]


@pytest.mark.parametrize("name, call, rpc", UNKNOWN, ids=[u[0] for u in UNKNOWN])
def test_unknown_device_raises_not_found(robot: tovak.Robot, name: str, call: Callable[[tovak.Robot], Any],
                                         rpc: str) -> None:
    with pytest.raises(tovak.NotFound) as e:
        call(robot)
    assert isinstance(e.value, tovak.DeviceError) and e.value.rpc == rpc
    assert "Device ID" in e.value.message or "not found" in e.value.message
    assert e.value.device_id in str(e.value) and e.value.message in str(e.value)


def test_device_failures_are_device_errors_with_the_servers_text(robot: tovak.Robot) -> None:
    # The robot's failures come as status INTERNAL, the others in the feedback header.
    robot.update_params("humanoid", {"fault": "fk:encoder lost"})
    with pytest.raises(tovak.DeviceError) as robot_error:
        robot.body().pose("L_HAND")
    robot.update_params("speaker", {"fault": "getVolume:amplifier overheated"})
    with pytest.raises(tovak.DeviceError) as speaker_error:
        robot.speaker().volume()
    for e, rpc, device in ((robot_error, "getPose", "humanoid"), (speaker_error, "GetVolume", "speaker")):
        assert type(e.value) is tovak.DeviceError
        assert (e.value.rpc, e.value.device_id) == (rpc, device)
    assert "encoder lost" in robot_error.value.message
    assert speaker_error.value.message == "amplifier overheated"


def test_unreachable_server_is_unavailable() -> None:
    port = free_port()                       # nobody listens there
    with pytest.raises(tovak.Unavailable, match=f"cannot reach 127.0.0.1:{port} over plain text"):
        tovak.connect(f"127.0.0.1:{port}", timeout=1.0)


def test_server_gone_is_unavailable() -> None:
    with Server() as server:
        robot = tovak.connect(server.address)
        assert robot.devices()
        server.stop()
        with pytest.raises(tovak.Unavailable) as e:
            robot.body().joints()
        assert e.value.rpc == "getJointState"
        robot.close()
        with pytest.raises(tovak.Unavailable, match="closed"):
            robot.info()


def openssl(folder: Path, *args: str) -> None:
    subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)


@pytest.fixture(scope="module")
def secured(tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[Server, Path]]:
    """A server that speaks TLS and wants tokens: viewer (observe) and operator (control)."""
    pki = tmp_path_factory.mktemp("pki")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(pki, "req", "-x509", *ec, "-days", "2", "-subj", "/CN=test-ca", "-keyout", "ca.key", "-out", "ca.crt")
    openssl(pki, "req", *ec, "-subj", "/CN=robot", "-keyout", "server.key", "-out", "server.csr")
    (pki / "server.ext").write_text("subjectAltName=DNS:robot.local,IP:127.0.0.1\n")
    openssl(pki, "x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-extfile", "server.ext", "-out", "server.crt")
    files = {"server.crt": (pki / "server.crt").read_text(), "server.key": (pki / "server.key").read_text(),
             "tokens.txt": "viewer observe viewer-token-0123456789abcdef\noperator control operator-token-0123456789abcdef\n"}
    server = Server(files=files, grpc_children='<TLS cert="server.crt" key="server.key"/><Auth tokens="tokens.txt"/>')
    with server:
        yield server, pki / "ca.crt"


def test_tokens_and_roles(secured: tuple[Server, Path]) -> None:
    server, ca = secured
    with tovak.connect(server.address, tls_ca=str(ca), token="operator-token-0123456789abcdef") as operator:
        assert "humanoid" in operator.devices()
        operator.speaker().set_volume(60)
    with tovak.connect(server.address, tls_ca=str(ca), token="viewer-token-0123456789abcdef") as viewer:
        assert viewer.speaker().volume() == 60             # a read
        with pytest.raises(tovak.Refused) as denied:
            viewer.speaker().set_volume(50)                 # a control call
        assert denied.value.code == "PERMISSION_DENIED" and "observe" in denied.value.message
        viewer.head().emergency_stop()                      # emergency stops are open to every token
    with tovak.connect(server.address, tls_ca=str(ca), token="") as anonymous:
        with pytest.raises(tovak.Refused) as missing:
            anonymous.devices()
        assert missing.value.code == "UNAUTHENTICATED" and "missing bearer token" in missing.value.message
    with tovak.connect(server.address, tls_ca=str(ca), token="wrong") as stranger:
        with pytest.raises(tovak.Refused, match="unknown token"):
            stranger.info()


def test_token_from_the_environment(secured: tuple[Server, Path], monkeypatch: pytest.MonkeyPatch) -> None:
    server, ca = secured
    monkeypatch.setenv("TOVAK_TOKEN", "viewer-token-0123456789abcdef")
    with tovak.connect(server.address, tls_ca=str(ca)) as robot:
        assert robot.info().system_name


def test_tls_server_name_and_refused_handshakes(secured: tuple[Server, Path], tmp_path: Path) -> None:
    server, ca = secured
    token = "viewer-token-0123456789abcdef"
    with tovak.connect(f"localhost:{server.port}", tls_ca=str(ca), tls_server_name="robot.local",
                       token=token) as robot:
        assert robot.info().system_name
    # Plain text to a TLS server, and TLS trusting another CA, are both turned away.
    with pytest.raises(tovak.Unavailable, match="over plain text"):
        tovak.connect(server.address, token=token, timeout=1.0)
    openssl(tmp_path, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "2", "-subj", "/CN=other-ca", "-keyout", "other.key", "-out", "other.crt")
    with pytest.raises(tovak.Unavailable, match="over TLS"):
        tovak.connect(server.address, tls_ca=str(tmp_path / "other.crt"), token=token, timeout=1.0)
    with pytest.raises(tovak.Error, match="cannot read tls_ca file"):
        tovak.connect(server.address, tls_ca=str(tmp_path / "missing.crt"))
