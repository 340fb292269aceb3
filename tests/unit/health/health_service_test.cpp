/*
 * Drives the health service through a generated gRPC stub over an in-process server: Check of the
 * empty name gives the overall status and refuses other names, and Watch streams the current
 * status and then each change until shutdown. The fixture's members are built in declaration
 * order, so the service exists before the server that takes its address, and the server exists
 * before the stub made from its channel.
 */
#include "main/health_service.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/grpc_test_utils.h"

namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using namespace std::chrono_literals;

struct HealthServiceTest : ::testing::Test {
  HealthService health;
  tovak::test::InProcessServer server{{&health}};
  std::unique_ptr<Health::Stub> stub = Health::NewStub(server.channel());

  grpc::Status check(const std::string& service, HealthCheckResponse* out) {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(service);
    return stub->Check(&ctx, req, out);
  }
  // Uses the empty name, which Check answers with the overall status; a failed call is flagged,
  // but the function still returns whatever r holds.
  HealthCheckResponse::ServingStatus overall() {
    HealthCheckResponse r;
    EXPECT_TRUE(check("", &r).ok());
    return r.status();
  }
};

TEST_F(HealthServiceTest, CheckAnswersTheOverallStatusAndRefusesOtherNames) {
  EXPECT_EQ(overall(), HealthCheckResponse::NOT_SERVING);  // until the server says it serves
  health.setServing(true);
  EXPECT_EQ(overall(), HealthCheckResponse::SERVING);
  HealthCheckResponse r;
  const grpc::Status st = check("tovak.api.CameraService", &r);
  // An unknown name fails the whole Check call with NOT_FOUND instead of returning a status.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "service name unknown");
  health.shutDown();
  health.setServing(true);  // a shut-down server never serves again
  EXPECT_EQ(overall(), HealthCheckResponse::NOT_SERVING);
}

TEST_F(HealthServiceTest, WatchSendsEachChangeAndEndsWhenTheServerShutsDown) {
  health.setServing(true);
  grpc::ClientContext ctx;
  // The deadline keeps a Read that the server never answers from hanging the test.
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  HealthCheckRequest req;
  auto reader = stub->Watch(&ctx, req);
  HealthCheckResponse r;
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.status(), HealthCheckResponse::SERVING);
  health.setServing(true);  // no change: nothing is sent for it
  health.setServing(false);
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.status(), HealthCheckResponse::NOT_SERVING);
  health.setServing(true);
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.status(), HealthCheckResponse::SERVING);
  health.shutDown();
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.status(), HealthCheckResponse::NOT_SERVING);
  // After the final NOT_SERVING the server closes the stream itself, with an OK status.
  EXPECT_FALSE(reader->Read(&r));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(HealthServiceTest, WatchOfAnUnknownNameSaysServiceUnknown) {
  health.setServing(true);
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  req.set_service("nothing.Here");
  auto reader = stub->Watch(&ctx, req);
  HealthCheckResponse r;
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_EQ(r.status(), HealthCheckResponse::SERVICE_UNKNOWN);
  // Watch of an unknown name keeps the stream open after its one message, so only cancelling ends
  // it.
  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&r));
}

}  // namespace
