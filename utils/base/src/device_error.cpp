/*
 * Defines DeviceError's destructor and instantiates TypedDeviceError for five error kinds, each on
 * a standard exception base.
 */
#include "utils/base/include/device_error.h"

namespace tovak {

DeviceError::~DeviceError() = default;

// Explicit instantiation definitions compile these specializations' members here.
template class TypedDeviceError<ErrorKind::kInvalidArgument, std::invalid_argument>;
template class TypedDeviceError<ErrorKind::kNotFound, std::runtime_error>;
template class TypedDeviceError<ErrorKind::kNotReady, std::runtime_error>;
template class TypedDeviceError<ErrorKind::kUnsupported, std::runtime_error>;
template class TypedDeviceError<ErrorKind::kDeviceFault, std::runtime_error>;

}  // namespace tovak
