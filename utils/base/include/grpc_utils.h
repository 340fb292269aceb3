#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <chrono>

// Stamps `ts` with the current wall-clock time: whole seconds since the Unix
// epoch and the remaining nanoseconds.
void setCurrentTimestamp(google::protobuf::Timestamp* ts);

namespace tovak {
// Same conversion for a given instant; split out so the arithmetic can be
// checked without depending on the clock.
void setTimestampFromNanos(google::protobuf::Timestamp* ts, long long nanos_since_epoch);

// Stamps `ts` with the instant `t` of the system clock.
void setTimestamp(google::protobuf::Timestamp* ts, std::chrono::system_clock::time_point t);

// Devices report a capture or sample time they do not know as the epoch;
// such a time is left out of a message rather than sent as 1970.
inline bool isKnownTime(std::chrono::system_clock::time_point t) {
  return t != std::chrono::system_clock::time_point{};
}
}  // namespace tovak
