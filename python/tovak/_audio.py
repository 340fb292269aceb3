"""Speaker and microphone: files on the robot, volumes, states."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any

from ._errors import Timeout
from ._link import Link
from .api import microphone_command_pb2 as mic_pb
from .api import speaker_command_pb2 as spk_pb
from .api.common_pb2 import CommandHeader_Request

_POLL = 0.05


@dataclass(frozen=True)
class SpeakerStatus:
    """State of a speaker; ``playing`` is true from a successful play until the file's end or a
    stop, ``volume`` is 0-100 (percent of the file's level)."""

    initialized: bool
    running: bool
    playing: bool
    paused: bool
    volume: int


@dataclass(frozen=True)
class MicrophoneStatus:
    """State of a microphone; ``volume`` is the input gain, 0-100 percent."""

    initialized: bool
    running: bool
    recording: bool
    volume: int
    error_message: str


class _Device:
    _service = ""

    def __init__(self, link: Link, device_id: str) -> None:
        self._link = link
        self.device_id = device_id

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.device_id!r})"

    def _header(self) -> CommandHeader_Request:
        return CommandHeader_Request(device_id=self.device_id)

    def _call(self, rpc: str, request: Any) -> Any:
        return self._link.call(getattr(self._link, self._service), rpc, request, self.device_id)


class Speaker(_Device):
    """The speaker ``device_id``. Paths name files on the robot (the machine running the server)."""

    _service = "speaker"

    def play(self, path: str, *, wait: bool = False, timeout: float | None = None) -> None:
        """Plays the audio file ``path`` on the robot (WAV, FLAC, Ogg, Opus, MP3, ...), replacing
        what plays. Returns at once, or with ``wait`` when the file has been played (``timeout``
        [s] bounds that wait, default none)."""
        self._call("PlayAudio", spk_pb.PlayAudioCommand_Request(header=self._header(), audio_path=path))
        if not wait:
            return
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.status().playing:
            if deadline is not None and time.monotonic() >= deadline:
                raise Timeout(f"{path} still playing after {timeout:g} s", device_id=self.device_id)
            time.sleep(_POLL)

    def stop(self) -> None:
        """Ends the playback."""
        self._call("StopPlayback", spk_pb.StopSpeakerCommand_Request(header=self._header()))

    def pause(self) -> None:
        """Holds the playback where it is."""
        self._call("PausePlayback", spk_pb.PauseSpeakerCommand_Request(header=self._header()))

    def resume(self) -> None:
        """Continues a paused playback."""
        self._call("ResumePlayback", spk_pb.ResumeSpeakerCommand_Request(header=self._header()))

    def set_volume(self, volume: int) -> None:
        """Output volume, 0 (silence) to 100 (the file's own level); applies at once."""
        self._call("SetVolume", spk_pb.SetSpeakerVolumeCommand_Request(header=self._header(), volume=volume))

    def volume(self) -> int:
        """The output volume, 0-100."""
        return int(self._call("GetVolume", spk_pb.GetSpeakerVolumeCommand_Request(header=self._header())).volume)

    def status(self) -> SpeakerStatus:
        """The speaker's state."""
        s = self._call("GetStatus", spk_pb.GetSpeakerStateCommand_Request(header=self._header())).state
        return SpeakerStatus(s.is_initialized, s.is_running, s.is_decoding, s.is_paused, s.volume)


class Microphone(_Device):
    """The microphone ``device_id``. Recordings are files on the robot."""

    _service = "mic"

    def record(self, path: str, seconds: float | None = None) -> None:
        """Records into ``path`` on the robot; the extension picks the format (``.wav``,
        ``.flac``, ``.ogg``, ``.opus``, ``.mp3``). With ``seconds`` blocks that long and stops
        (the file is then complete); without, returns at once: call :meth:`stop`."""
        self._call("StartRecord", mic_pb.StartMicRecordingCommand_Request(header=self._header(), file_path=path))
        if seconds is not None:
            time.sleep(seconds)
            self.stop()

    def stop(self) -> None:
        """Ends the recording; its file is complete once this returns."""
        self._call("StopRecord", mic_pb.StopMicRecordingCommand_Request(header=self._header()))

    def pause(self) -> None:
        """Pauses the recording (the paused time is left out of the file)."""
        self._call("PauseRecord", mic_pb.PauseMicRecordingCommand_Request(header=self._header()))

    def resume(self) -> None:
        """Resumes a paused recording."""
        self._call("ResumeRecord", mic_pb.ResumeMicRecordingCommand_Request(header=self._header()))

    def set_volume(self, volume: int) -> None:
        """Input gain, 0-100 percent."""
        self._call("SetVolume", mic_pb.SetMicPhoneVolumeCommand_Request(header=self._header(), volume=volume))

    def volume(self) -> int:
        """The input gain, 0-100."""
        return int(self._call("GetVolume", mic_pb.GetMicPhoneVolumeCommand_Request(header=self._header())).volume)

    def status(self) -> MicrophoneStatus:
        """The microphone's state."""
        s = self._call("GetStatus", mic_pb.GetMicStateCommand_Request(header=self._header())).state
        return MicrophoneStatus(s.is_initialized, s.is_running, s.is_recording, s.volume, s.error_message)
