// The one place a failure becomes a reply (reportFailure), over every kind of
// throw: the header's text, and the status for each way a call answers. A
// wrong row here is a client reading the wrong code or text.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "service/grpc/include/grpc_handler.h"
#include "utils/base/include/device_error.h"

namespace {

using grpc::StatusCode;
using tovak::service::CallStage;
using tovak::service::FailureStatus;

struct Row {
  const char* name;
  std::function<void()> raise;
  std::string text;  // the header's error_message and every non-OK status message
  StatusCode code;   // the kind's own code
};

const std::string kLong(5000, 'x');

std::vector<Row> rows() {
  return {
      {"InvalidArgument", [] { throw tovak::InvalidArgument("arm", "vel 9 is outside (0, 2]"); },
       "vel 9 is outside (0, 2]", StatusCode::INVALID_ARGUMENT},
      {"NotFound", [] { throw tovak::NotFound("ghost", "[DeviceManager]: Device ID ghost not found."); },
       "[DeviceManager]: Device ID ghost not found.", StatusCode::NOT_FOUND},
      {"NotReady", [] { throw tovak::NotReady("cam", "camera cam is not started"); }, "camera cam is not started",
       StatusCode::FAILED_PRECONDITION},
      {"Unsupported", [] { throw tovak::Unsupported("", "unsupported image type"); }, "unsupported image type",
       StatusCode::UNIMPLEMENTED},
      {"DeviceFault", [] { throw tovak::DeviceFault("arm", "simulation of arm stopped: diverged"); },
       "simulation of arm stopped: diverged", StatusCode::INTERNAL},
      // Untyped failures are faults nobody foresaw.
      {"StdRuntimeError", [] { throw std::runtime_error("driver says no"); }, "driver says no", StatusCode::INTERNAL},
      {"StdInvalidArgument", [] { throw std::invalid_argument("bad value"); }, "bad value", StatusCode::INTERNAL},
      {"NonStd", [] { throw 42; }, "unknown error", StatusCode::INTERNAL},
      // Bounded, so that a status trailer stays within what clients accept.
      {"LongText", [] { throw tovak::DeviceFault("arm", kLong); }, std::string(2045, 'x') + "...",
       StatusCode::INTERNAL},
  };
}

struct Reply {
  grpc::Status status;
  tovak::api::CommandHeader_Feedback header;
};

Reply replyTo(const Row& row, FailureStatus how, CallStage stage) {
  Reply r;
  r.header.set_success(true);
  try {
    row.raise();
  } catch (...) {
    r.status = tovak::service::reportFailure(r.header, how, stage);
  }
  return r;
}

TEST(FailureReply, EveryKindOfThrowGetsItsTextAndCode) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    try {
      row.raise();
    } catch (...) {
      const tovak::service::Failure f = tovak::service::currentFailure();
      EXPECT_EQ(f.text, row.text);
      EXPECT_EQ(f.code, row.code);
    }

    // Header-only services: status OK whatever failed and wherever.
    for (const CallStage stage : {CallStage::kRequest, CallStage::kDevice}) {
      const Reply r = replyTo(row, FailureStatus::kOk, stage);
      EXPECT_TRUE(r.status.ok());
      EXPECT_FALSE(r.header.success());
      EXPECT_EQ(r.header.error_message(), row.text);
      EXPECT_TRUE(r.header.has_timestamp());
    }

    // The robot: INTERNAL for whatever the registry or the robot threw...
    const Reply device = replyTo(row, FailureStatus::kInternal, CallStage::kDevice);
    EXPECT_EQ(device.status.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(device.status.error_message(), row.text);
    EXPECT_EQ(device.header.error_message(), row.text);
    EXPECT_FALSE(device.header.success());

    // ...and the kind's code for a request refused before either is reached.
    const Reply request = replyTo(row, FailureStatus::kInternal, CallStage::kRequest);
    EXPECT_EQ(request.status.error_code(), row.code);
    EXPECT_EQ(request.status.error_message(), row.text);
    EXPECT_EQ(request.header.error_message(), row.text);
  }
}

// Each kind is also the standard exception it replaces, so code and tests
// that catch those still do; and the device id travels with it.
TEST(FailureReply, TypedErrorsAreTheStandardOnesTheyReplace) {
  try {
    throw tovak::InvalidArgument("hand", "DOF 7 is outside 0-5");
  } catch (const std::invalid_argument& e) {
    const auto* typed = dynamic_cast<const tovak::DeviceError*>(&e);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->kind(), tovak::ErrorKind::kInvalidArgument);
    EXPECT_EQ(typed->deviceId(), "hand");
    EXPECT_STREQ(typed->what(), "DOF 7 is outside 0-5");
  }
  try {
    throw tovak::NotReady("mic", "microphone mic is not recording");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "microphone mic is not recording");
  }
  try {
    throw tovak::NotFound("ghost", "gone");
  } catch (const tovak::DeviceError& e) {
    EXPECT_EQ(e.kind(), tovak::ErrorKind::kNotFound);
    EXPECT_EQ(e.deviceId(), "ghost");
  }
}

}  // namespace
