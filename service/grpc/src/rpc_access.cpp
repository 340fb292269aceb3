/*
 * Decides the access level each gRPC method needs, keyed by its full path. kTable has one row per
 * method of the standard health and reflection services and of each robot service. rpcAccessTable
 * exposes the whole table, rpcAccess looks up one path and rpcAccessName gives the text of a
 * level. Health calls are Open, reads and image and sensor streams are Read, and calls that move
 * or change a device are Control. The two stop calls, StopAll and the head's EmergencyStop, are
 * EmergencyStop. A path missing from the table yields no level at all, leaving the caller to
 * decide what that means.
 */
#include "service/grpc/include/rpc_access.h"

#include <array>

namespace tovak::service {

namespace {

using enum RpcAccess;

// A new RPC needs a row here; the table test walks the generated service
// descriptors and fails for any method without one.
constexpr std::array kTable{
    // Standard services beside ours. Reflection reveals nothing a read does
    // not, but it still needs a token when tokens are required.
    RpcAccessRow{"/grpc.health.v1.Health/Check", Open},
    RpcAccessRow{"/grpc.health.v1.Health/Watch", Open},
    RpcAccessRow{"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", Read},

    RpcAccessRow{"/tovak.api.CameraService/GetStatus", Read},
    RpcAccessRow{"/tovak.api.CameraService/StartCamera", Control},
    RpcAccessRow{"/tovak.api.CameraService/StopCamera", Control},
    RpcAccessRow{"/tovak.api.CameraService/GetRGBImage", Read},
    RpcAccessRow{"/tovak.api.CameraService/GetDepthImage", Read},
    RpcAccessRow{"/tovak.api.CameraService/GetRGBDImages", Read},
    RpcAccessRow{"/tovak.api.CameraService/StartRecording", Control},
    RpcAccessRow{"/tovak.api.CameraService/StopRecording", Control},
    RpcAccessRow{"/tovak.api.CameraService/GetRGBImageStream", Read},
    RpcAccessRow{"/tovak.api.CameraService/GetDepthImageStream", Read},
    RpcAccessRow{"/tovak.api.CameraService/GetRGBDImagesStream", Read},

    RpcAccessRow{"/tovak.api.SystemService/GetSystemInfo", Read},
    RpcAccessRow{"/tovak.api.SystemService/GetSystemStatus", Read},
    RpcAccessRow{"/tovak.api.SystemService/UpdateParams", Control},
    RpcAccessRow{"/tovak.api.SystemService/StopAll", EmergencyStop},

    RpcAccessRow{"/tovak.api.SpeakerService/GetStatus", Read},
    RpcAccessRow{"/tovak.api.SpeakerService/PlayAudio", Control},
    RpcAccessRow{"/tovak.api.SpeakerService/StopPlayback", Control},
    RpcAccessRow{"/tovak.api.SpeakerService/PausePlayback", Control},
    RpcAccessRow{"/tovak.api.SpeakerService/ResumePlayback", Control},
    RpcAccessRow{"/tovak.api.SpeakerService/SetVolume", Control},
    RpcAccessRow{"/tovak.api.SpeakerService/GetVolume", Read},

    RpcAccessRow{"/tovak.api.MicPhoneService/GetStatus", Read},
    RpcAccessRow{"/tovak.api.MicPhoneService/StartRecord", Control},
    RpcAccessRow{"/tovak.api.MicPhoneService/StopRecord", Control},
    RpcAccessRow{"/tovak.api.MicPhoneService/PauseRecord", Control},
    RpcAccessRow{"/tovak.api.MicPhoneService/ResumeRecord", Control},
    RpcAccessRow{"/tovak.api.MicPhoneService/SetVolume", Control},
    RpcAccessRow{"/tovak.api.MicPhoneService/GetVolume", Read},

    RpcAccessRow{"/tovak.api.DexHandService/GetStatus", Read},
    RpcAccessRow{"/tovak.api.DexHandService/SetDexHandPos", Control},
    RpcAccessRow{"/tovak.api.DexHandService/SetDexHandAngle", Control},
    RpcAccessRow{"/tovak.api.DexHandService/SetDexHandForce", Control},
    RpcAccessRow{"/tovak.api.DexHandService/SetDexHandSpeed", Control},
    RpcAccessRow{"/tovak.api.DexHandService/SetDexHandPresetAct", Control},
    RpcAccessRow{"/tovak.api.DexHandService/GetSensorData", Read},
    RpcAccessRow{"/tovak.api.DexHandService/GetSensorDataStream", Read},

    RpcAccessRow{"/tovak.api.BioHeadService/SetExpression", Control},
    // The face-pose stream drives the face: it is not a read.
    RpcAccessRow{"/tovak.api.BioHeadService/StreamExpression", Control},
    RpcAccessRow{"/tovak.api.BioHeadService/GetSystemStatus", Read},
    RpcAccessRow{"/tovak.api.BioHeadService/EmergencyStop", EmergencyStop},
    RpcAccessRow{"/tovak.api.BioHeadService/SpeakStart", Control},
    RpcAccessRow{"/tovak.api.BioHeadService/SpeakStop", Control},
    RpcAccessRow{"/tovak.api.BioHeadService/Happy", Control},
    RpcAccessRow{"/tovak.api.BioHeadService/Surprise", Control},
    RpcAccessRow{"/tovak.api.BioHeadService/ExpressionTired", Control},
    RpcAccessRow{"/tovak.api.BioHeadService/ExpressionAngry", Control},
    RpcAccessRow{"/tovak.api.BioHeadService/ExpressionSadness", Control},
    RpcAccessRow{"/tovak.api.BioHeadService/ExpressionYawn", Control},

    RpcAccessRow{"/tovak.api.HumanoidRobotService/torqueOff", Control},
    RpcAccessRow{"/tovak.api.HumanoidRobotService/torqueOn", Control},
    RpcAccessRow{"/tovak.api.HumanoidRobotService/moveJ", Control},
    RpcAccessRow{"/tovak.api.HumanoidRobotService/moveL", Control},
    RpcAccessRow{"/tovak.api.HumanoidRobotService/speedJ", Control},
    RpcAccessRow{"/tovak.api.HumanoidRobotService/speedL", Control},
    RpcAccessRow{"/tovak.api.HumanoidRobotService/getJointState", Read},
    RpcAccessRow{"/tovak.api.HumanoidRobotService/getPose", Read},

    RpcAccessRow{"/tovak.api.HlcService/touch", Read},
};

}  // namespace

// kTable has static storage, so the returned span stays valid for the whole run.
std::span<const RpcAccessRow> rpcAccessTable() { return kTable; }

// Linear scan with exact, case-sensitive comparison. "/tovak.api.SpeakerService/SetVolume" gives
// Control, while "/tovak.api.SpeakerService/setVolume" or a path without the leading slash gives
// nullopt. If a path were listed twice, the first row would win.
std::optional<RpcAccess> rpcAccess(std::string_view path) {
  for (const auto& row : kTable) {
    if (row.path == path) return row.access;
  }
  // Any RPC added to a service without a row here ends up at this point.
  return std::nullopt;
}

// Text for each of the four levels, for display.
const char* rpcAccessName(RpcAccess access) {
  switch (access) {
    case Open:
      return "open";
    case Read:
      return "read";
    case Control:
      return "control";
    case EmergencyStop:
      return "emergency stop";
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to RpcAccess.
  return "unknown";
}

}  // namespace tovak::service
