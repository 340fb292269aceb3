"""The package itself: installable with pip from the checkout, readable with help()."""

from __future__ import annotations

import os
import pydoc
import shutil
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any

import grpc
import pytest

import tovak
from tovak._link import Link

SOURCE = Path(__file__).resolve().parents[2]


def test_pip_install_builds_the_generated_modules(tmp_path: Path) -> None:
    # Build from a copy of python/ so the checkout stays clean; the .proto files are
    # found through TOVAK_PROTO_ROOT as they would be beside python/ in a checkout.
    shutil.copytree(SOURCE / "python", tmp_path / "src", ignore=shutil.ignore_patterns("build", "*.egg-info"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["TOVAK_PROTO_ROOT"] = str(SOURCE)
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--no-build-isolation", "--no-index",
                    "--no-cache-dir", "--disable-pip-version-check", "--quiet", "--target", str(tmp_path / "site"), str(tmp_path / "src")],
                   check=True, env=env, cwd=tmp_path, timeout=300)
    env["PYTHONPATH"] = str(tmp_path / "site")
    out = subprocess.run([sys.executable, "-c", "import tovak, tovak.api.camera_service_pb2_grpc as g; "
                          "print(tovak.__file__); print(g.CameraServiceStub.__name__)"],
                         check=True, env=env, cwd=tmp_path, capture_output=True, text=True).stdout.split()
    assert out == [str(tmp_path / "site" / "tovak" / "__init__.py"), "CameraServiceStub"]
    assert (tmp_path / "site" / "tovak" / "py.typed").exists()


def test_help_is_readable() -> None:
    text = pydoc.render_doc(tovak, renderer=pydoc.plaintext)
    for needed in ("connect(address: 'str' = 'localhost:50051'", "class Body", "move_j(", "class Image",
                   "class NotFound", "BGR", "PELVIS_S"):
        assert needed in text, needed
    assert set(tovak.__all__) <= set(dir(tovak))


class SilentCall:
    """A server stream that never sends: blocks until cancelled, then fails as gRPC would."""

    def __init__(self) -> None:
        self.cancelled = threading.Event()

    def __iter__(self) -> SilentCall:
        return self

    def __next__(self) -> Any:
        self.cancelled.wait(30)
        raise grpc.RpcError()

    def cancel(self) -> None:
        self.cancelled.set()


def test_a_stream_that_goes_silent_ends_after_the_timeout() -> None:
    call = SilentCall()

    class Stub:
        def GetRGBImageStream(self, requests: Any, timeout: Any, metadata: Any) -> SilentCall:
            return call

    link = Link("robot:50051", grpc.insecure_channel("127.0.0.1:1"), None, 0.2)
    with pytest.raises(tovak.Unavailable, match="no message from robot:50051 within 0.2 s") as e:
        list(link.stream(Stub(), "GetRGBImageStream", None, "cam", seconds=None, count=None, check_header=True))
    assert call.cancelled.is_set() and e.value.device_id == "cam"
    link.channel.close()
