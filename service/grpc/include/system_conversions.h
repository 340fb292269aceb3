#pragma once

// Conversions between the registry's system records and the messages of
// SystemService.

#include "device_manager/include/device_manager.h"
#include "device_manager/include/system_monitor.h"
#include "tovak/api/system_command.pb.h"

namespace tovak::service {

void toProto(const tovak::device::SystemInfo& info, tovak::api::GetSystemInfoCommand_Feedback* out);

// The figures of a GetSystemStatus reply; the registry's disk figures are in
// MiB, the wire's in GiB. The device list is not part of the record.
void toProto(const tovak::device::SystemStatus& status, tovak::api::GetSystemStatusCommand_Feedback* out);

}  // namespace tovak::service
