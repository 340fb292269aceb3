/*
 * Copies system info and status into their API feedback. Text, CPU and memory values pass through
 * unchanged, while disk sizes are divided by 1024, so a total_disk of 2048 is sent as 2.
 */
#include "service/grpc/include/system_conversions.h"

namespace tovak::service {

namespace {
// Divisor between the device's disk figures and the reply's GB fields.
constexpr float kMibPerGib = 1024.0f;
}  // namespace

void toProto(const tovak::device::SystemInfo& info, tovak::api::GetSystemInfoCommand_Feedback* out) {
  out->set_version(info.version);
  out->set_system_name(info.name);
  out->set_os(info.os);
  out->set_kernel_version(info.kernel_version);
  out->set_architecture(info.architecture);
}

void toProto(const tovak::device::SystemStatus& status, tovak::api::GetSystemStatusCommand_Feedback* out) {
  out->set_cpu_usage(status.cpu_usage);
  out->set_mem_total_mb(status.total_memory);
  out->set_mem_used_mb(status.used_memory);
  out->set_disk_total_gb(status.total_disk / kMibPerGib);
  out->set_disk_used_gb(status.used_disk / kMibPerGib);
}

}  // namespace tovak::service
