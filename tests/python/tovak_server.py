"""A real tovak_es for the Python tests: a copy of the binary in a temporary folder with
its own config/ beside it, on a free loopback port, stopped at the end."""

from __future__ import annotations

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

BIN_DIR = Path(os.environ.get("TOVAK_BIN_DIR", Path(__file__).resolve().parents[2] / "build" / "bin"))

DEFAULT_CAMERAS = 'uvc_cameras { id: "head_camera" }\nrealsense_cameras { id: "chest_camera" }\n'
DEFAULT_HANDS = ('rh56dftp_dexhands { id: "left_hand" side: "left" }\n'
                 'rh56dftp_dexhands { id: "right_hand" side: "right" }\n')


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _die_with_parent() -> None:
    # A test process that dies must not leave its server running.
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Server:
    """tovak_es with the shipped devices (or the ones given), listening on 127.0.0.1."""

    def __init__(self, *, cameras: str = DEFAULT_CAMERAS, hands: str = DEFAULT_HANDS,
                 robot: str = '<Humanoid id="humanoid"/>', grpc_children: str = "",
                 files: dict[str, str] | None = None) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="tovak_py_test_"))
        (self.dir / "config").mkdir()
        shutil.copy2(BIN_DIR / "tovak_es", self.dir / "tovak_es")
        for name, text in (files or {}).items():
            path = self.dir / "config" / name
            path.write_text(text)
            path.chmod(0o600)
        self._cameras, self._hands, self._robot, self._grpc = cameras, hands, robot, grpc_children
        self.port = 0
        self.process: subprocess.Popen[bytes] | None = None

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def _xml(self) -> str:
        return f"""<?xml version="1.0"?>
<TovakES>
  <Logger dir="{self.dir}/logs"/>
  <DeviceManager>
    <Devices>
      <Battery/><AGV/>
      <Robot>{self._robot}</Robot>
      <Microphone><ffmpegMicPhone id="microphone"/></Microphone>
      <Speaker><ffmpegSpeaker id="speaker"/></Speaker>
      <BioHead><esp32 id="head"/></BioHead>
    </Devices>
  </DeviceManager>
  <MonitorManager/>
  <gRPCServer port="{self.port}">{self._grpc}</gRPCServer>
</TovakES>
"""

    def start(self) -> Server:
        # The port was free a moment ago; another process may take it first.
        for _ in range(3):
            self.port = free_port()
            (self.dir / "config" / "pelmo_robot.xml").write_text(self._xml())
            (self.dir / "config" / "camera_config.pb.txt").write_text(self._cameras)
            (self.dir / "config" / "dexhand_config.pb.txt").write_text(self._hands)
            with open(self.dir / "stdout.txt", "wb") as out, open(self.dir / "stderr.txt", "wb") as err:
                self.process = subprocess.Popen([str(self.dir / "tovak_es")], cwd=self.dir, stdout=out, stderr=err,
                                                stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
            if self._wait_listening(30.0):
                return self
            self.stop()
        raise RuntimeError(f"tovak_es did not start:\n{self.stderr()[-3000:]}")

    def _wait_listening(self, seconds: float) -> bool:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if "Server listening on" in (self.dir / "stdout.txt").read_text(errors="replace"):
                return True
            if self.process is not None and self.process.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def stderr(self) -> str:
        return (self.dir / "stderr.txt").read_text(errors="replace")

    def stop(self) -> None:
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.process = None

    def remove(self) -> None:
        self.stop()
        if not os.environ.get("TOVAK_KEEP_TEST_DIRS"):
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> Server:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.remove()
