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

#include "common/client/client_core.h"
#include "tovak/api/common.pb.h"

namespace tovak::test {

// A request for a device and the feedback header of a reply, as every
// client of the tree builds and reads them.
using tovak::client::header;
using tovak::client::request;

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
  EXPECT_TRUE(reply.status.ok()) << req.GetTypeName() << ": " << tovak::client::statusText(reply.status);
  return reply.response;
}

}  // namespace tovak::test
