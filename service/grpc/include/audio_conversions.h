#pragma once

// Conversions between the audio devices' state records and the messages of
// SpeakerService and MicroPhoneService.

#include "devices/state_define.h"
#include "tovak/api/microphone_command.pb.h"
#include "tovak/api/speaker_command.pb.h"

namespace tovak::service {

inline void toProto(const tovak::device::SpeakerState& s, tovak::api::SpeakerState* out) {
  out->set_is_initialized(s.is_initialized);
  out->set_is_running(s.is_running);
  out->set_is_decoding(s.is_decoding);
  out->set_is_paused(s.is_paused);
  out->set_volume(s.volume);
}

// is_error has no field on the wire.
inline void toProto(const tovak::device::MicrophoneState& s, tovak::api::MicState* out) {
  out->set_is_initialized(s.is_initialized);
  out->set_is_running(s.is_running);
  out->set_is_recording(s.is_recording);
  out->set_volume(s.volume);
  out->set_error_message(s.error_message);
}

}  // namespace tovak::service
