#pragma once

// The kinds of failure a device, the registry or a service reports, each
// carrying the id of the device it concerns (empty when the failure concerns
// no one device). The services turn a kind into what the client sees in one
// place (service/grpc/include/grpc_handler.h).
//
// Each kind is also the standard exception it replaces (InvalidArgument is a
// std::invalid_argument, the others std::runtime_error), so code that catches
// those, and every text, stays as it was. Catch tovak::DeviceError to learn
// the kind.

#include <stdexcept>
#include <string>
#include <utility>

namespace tovak {

enum class ErrorKind {
  kInvalidArgument,  // a value the caller sent is refused (range, name, format)
  kNotFound,         // no device, joint, link or file of that name
  kNotReady,         // the device is not in a state for the call: not started, busy, stopped
  kUnsupported,      // the device or this build cannot do that at all
  kDeviceFault,      // the device failed while doing what was asked
};

class DeviceError {
 public:
  virtual ~DeviceError();
  virtual const char* what() const noexcept = 0;
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& deviceId() const noexcept { return device_id_; }

 protected:
  DeviceError(ErrorKind kind, std::string device_id) : kind_(kind), device_id_(std::move(device_id)) {}
  DeviceError(const DeviceError&) = default;
  DeviceError& operator=(const DeviceError&) = default;

 private:
  ErrorKind kind_;
  std::string device_id_;
};

template <ErrorKind Kind, class Std>
class TypedDeviceError final : public Std, public DeviceError {
 public:
  TypedDeviceError(std::string device_id, const std::string& text)
      : Std(text), DeviceError(Kind, std::move(device_id)) {}
  const char* what() const noexcept override { return Std::what(); }
};

using InvalidArgument = TypedDeviceError<ErrorKind::kInvalidArgument, std::invalid_argument>;
using NotFound = TypedDeviceError<ErrorKind::kNotFound, std::runtime_error>;
using NotReady = TypedDeviceError<ErrorKind::kNotReady, std::runtime_error>;
using Unsupported = TypedDeviceError<ErrorKind::kUnsupported, std::runtime_error>;
using DeviceFault = TypedDeviceError<ErrorKind::kDeviceFault, std::runtime_error>;

// One copy of each in tovak_core, so a throw in one shared library is caught
// by type in another.
extern template class TypedDeviceError<ErrorKind::kInvalidArgument, std::invalid_argument>;
extern template class TypedDeviceError<ErrorKind::kNotFound, std::runtime_error>;
extern template class TypedDeviceError<ErrorKind::kNotReady, std::runtime_error>;
extern template class TypedDeviceError<ErrorKind::kUnsupported, std::runtime_error>;
extern template class TypedDeviceError<ErrorKind::kDeviceFault, std::runtime_error>;

}  // namespace tovak
