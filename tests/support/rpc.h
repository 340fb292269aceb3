#pragma once

// One way for a test to make a unary call: a request addressed to a device,
// the call with a deadline, and everything that came back (status, response,
// how long it took).
//
//   auto r = tovak::test::call(*stub, &SpeakerService::Stub::GetVolume,
//                              tovak::test::request<GetSpeakerVolumeCommand_Request>("speaker"));
//   EXPECT_TRUE(r.status.ok());
//   EXPECT_TRUE(tovak::test::header(r.response).success());

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tovak/api/common.pb.h"

namespace tovak::test {

// A request of type `Req` for the device `id`. The robot's torque calls take
// the bare header as their request, the liveness probe names no device; every
// other request has a `header`.
template <class Req>
Req request(const std::string& id) {
  Req r;
  if constexpr (requires { r.mutable_header(); }) {
    r.mutable_header()->set_device_id(id);
  } else if constexpr (requires { r.set_device_id(id); }) {
    r.set_device_id(id);
  }
  return r;
}

// The feedback header of a response; the robot's torque calls answer with the
// header itself.
template <class Resp>
const tovak::api::CommandHeader_Feedback& header(const Resp& response) {
  if constexpr (requires { response.header(); }) {
    return response.header();
  } else {
    return response;
  }
}

template <class Resp>
struct Reply {
  grpc::Status status;
  Resp response;
  std::chrono::steady_clock::duration elapsed{};
};

// Calls `method` on `stub` with a deadline of `limit` from now.
template <class Stub, class Req, class Resp>
Reply<Resp> call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  Reply<Resp> reply;
  const auto t0 = std::chrono::steady_clock::now();
  reply.status = (stub.*method)(&ctx, req, &reply.response);
  reply.elapsed = std::chrono::steady_clock::now() - t0;
  return reply;
}

// The same with a request for device `id` that needs nothing else.
template <class Stub, class Req, class Resp>
Reply<Resp> call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                 const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return call(stub, method, request<Req>(id), limit);
}

// The response of a call whose status must be OK; any other status fails the
// test (the response is then empty).
template <class Stub, class Req, class Resp>
Resp callOk(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Reply<Resp> reply = call(stub, method, req, limit);
  EXPECT_TRUE(reply.status.ok()) << req.GetTypeName() << ": " << reply.status.error_message();
  return reply.response;
}

}  // namespace tovak::test
