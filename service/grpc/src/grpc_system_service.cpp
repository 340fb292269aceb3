/*
 * Serves the system-wide RPCs on top of the device manager, each method running its work inside
 * reportInHeader with the response. Info and status are read from dmgr_ into device structs and
 * converted by toProto, and status also lists every registered device with its API type.
 * UpdateParams renders each typed parameter as text and hands it to dmgr_ one at a time, and
 * StopAll calls dmgr_.stop(). renderParamValue and deviceTypeOf are the two text conversions those
 * calls need.
 */
#include "service/grpc/include/grpc_system_service.h"

#include <list>
#include <utility>

#include <glog/logging.h>

#include "service/grpc/include/grpc_handler.h"
#include "service/grpc/include/system_conversions.h"

namespace tovak::service {

using namespace tovak::api;

namespace {
constexpr const char* kClass = "gRPCSystemServiceImpl";
}  // namespace

// Turns the value case of a ConfigParam into text. Numbers go through std::to_string, so a double
// 0.5 becomes "0.500000", booleans become true or false, and bytes become upper-case hex, two
// digits per byte. An unset value becomes "[UNSET]".
std::string renderParamValue(const ConfigParam& param) {
  switch (param.param_value_case()) {
    case ConfigParam::kIntValue:
      return std::to_string(param.int_value());
    case ConfigParam::kDoubleValue:
      return std::to_string(param.double_value());
    case ConfigParam::kStringValue:
      return param.string_value();
    case ConfigParam::kBoolValue:
      return param.bool_value() ? "true" : "false";
    case ConfigParam::kBytesValue: {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      std::string hex;
      hex.reserve(param.bytes_value().size() * 2);
      for (unsigned char b : param.bytes_value()) {
        // High nibble first: byte 0x1F gives '1' then 'F', so bytes {0x1F, 0xA0} render as "1FA0".
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
      }
      return hex;
    }
    case ConfigParam::PARAM_VALUE_NOT_SET:
      break;
  }
  return "[UNSET]";
}

// Exact, case-sensitive match against the nine known kind names; any other name, such as "camera",
// maps to Unknown.
DeviceType deviceTypeOf(const std::string& kind_name) {
  static const std::pair<const char*, DeviceType> kTypes[] = {
      {"AGV", AGV},         {"Battery", Battery}, {"Camera", Camera},
      {"DexHand", DexHand}, {"Gripper", Gripper}, {"Microphone", Microphone},
      {"Robot", Robot},     {"Speaker", Speaker}, {"Unknown", Unknown},
  };
  for (const auto& [name, type] : kTypes) {
    if (kind_name == name) return type;
  }
  return Unknown;
}

gRPCSystemServiceImpl::gRPCSystemServiceImpl() : dmgr_(tovak::device::DeviceManager::getInstance()) {}

grpc::Status gRPCSystemServiceImpl::GetSystemInfo(grpc::ServerContext*, const GetSystemInfoCommand_Request*,
                                                  GetSystemInfoCommand_Feedback* response) {
  return reportInHeader(response, [&] {
    tovak::device::SystemInfo info;
    dmgr_.getSystemInfo(info);
    toProto(info, response);
  });
}

grpc::Status gRPCSystemServiceImpl::GetSystemStatus(grpc::ServerContext*, const GetSystemStatusCommand_Request*,
                                                    GetSystemStatusCommand_Feedback* response) {
  return reportInHeader(response, [&] {
    tovak::device::SystemStatus status;
    dmgr_.getSystemStatus(status);
    toProto(status, response);
    std::list<std::pair<std::string, std::string>> devices;
    dmgr_.getDeviceList(devices);
    for (const auto& [id, kind] : devices) {
      DeviceList* entry = response->add_device_list();
      entry->set_device_id(id);
      entry->set_device_type(deviceTypeOf(kind));
    }
  });
}

grpc::Status gRPCSystemServiceImpl::UpdateParams(grpc::ServerContext*, const UpdateParamsCommand_Request* request,
                                                 UpdateParamsCommand_Feedback* response) {
  return reportInHeader(response, [&] {
    const std::string id = request->header().device_id();
    logCall(kClass, "UpdateParams", id);
    // Runs before any parameter is applied, so a request with an oversized text field is refused
    // whole and changes no parameter.
    requireBoundedText(*request);
    const auto params = request->params();
    for (const ConfigParam& param : params) {
      const std::string& name = param.param_name();
      // A parameter without a value only draws a warning; it is still passed on, with the text
      // "[UNSET]".
      if (param.param_value_case() == ConfigParam::PARAM_VALUE_NOT_SET) {
        LOG(WARNING) << "[UpdateParams] Param '" << tovak::clientValue(name) << "' has no value";
      }
      dmgr_.updateParam(id, {name, renderParamValue(param)});
    }
  });
}

grpc::Status gRPCSystemServiceImpl::StopAll(grpc::ServerContext*, const StopAllCommand_Request*,
                                            StopAllCommand_Feedback* response) {
  return reportInHeader(response, [&] { dmgr_.stop(); });
}

}  // namespace tovak::service
