// Drives every RPC of the eight services with arbitrary request bytes, over
// fake devices whose answers and failures the input also chooses.
//
// Input layout:  [method selector] [FuzzKnobs byte] [request bytes...]
// The request bytes go on the wire as they are, so gRPC decodes them as the
// method's own request type exactly as for a real client: a unary call with
// undecodable bytes is refused before its handler runs, a stream's handler
// sees its Read fail. Methods are taken from the services'
// descriptors, so an RPC added later is fuzzed without touching this file.
// Streams get the request once (twice when the knob byte's top bit is set),
// then one response is read and the call is cancelled.
//
// TOVAK_FUZZ_WRITE_SEEDS=<dir> writes one seed per method (a request with
// every field set once and the right device id) and exits.

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <grpcpp/support/server_interceptor.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_manager/include/device_manager.h"
#include "service/grpc/include/grpc_camera_service.h"
#include "service/grpc/include/grpc_dexhand_service.h"
#include "service/grpc/include/grpc_head_service.h"
#include "service/grpc/include/grpc_hlc_service.h"
#include "service/grpc/include/grpc_humanoid_robot_service.h"
#include "service/grpc/include/grpc_microphone_service.h"
#include "service/grpc/include/grpc_speaker_service.h"
#include "service/grpc/include/grpc_system_service.h"
#include "tests/fuzz/fuzz_devices.h"
#include "tests/support/fake_devices.h"

namespace {

namespace pb = google::protobuf;
using tovak::fuzz::FuzzKnobs;

struct Method {
  std::string path;       // "/tovak.api.CameraService/GetStatus"
  std::string device_id;  // the id of the fake that the service serves
  const pb::MethodDescriptor* desc = nullptr;
  bool streaming = false;
};

struct World {
  std::shared_ptr<tovak::test::FakeSpeaker> speaker = std::make_shared<tovak::test::FakeSpeaker>();
  std::shared_ptr<tovak::test::FakeMicrophone> mic = std::make_shared<tovak::test::FakeMicrophone>();
  std::shared_ptr<tovak::test::FakeHead> head = std::make_shared<tovak::test::FakeHead>();
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::vector<Method> methods;
};

World* g_world = nullptr;

// Counts the calls the server is still running. A stream's handler goes on
// after the client cancelled; each input waits for them all to finish so a
// finding is reported with the input that caused it, and the next input
// starts from quiet fakes.
std::atomic<int> g_in_flight{0};

class InFlight : public grpc::experimental::Interceptor {
 public:
  InFlight() { g_in_flight++; }
  ~InFlight() override { g_in_flight--; }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }
};

class InFlightFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new InFlight;
  }
};

void waitForServerIdle() {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_in_flight.load() > 0) {
    // A handler that outlives its cancelled call by seconds is a finding.
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "a server handler still runs 5 s after its call ended\n");
      __builtin_trap();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The audio and head fakes record their calls: forget them every input so a
// long run does not grow, then apply this input's failure mode.
template <class Fake>
void arm(Fake& fake) {
  fake.reset();
  if (FuzzKnobs::failure() == 1) fake.onCall(tovak::test::throws(std::string(300, 'e')));
  if (FuzzKnobs::failure() == 2) fake.onCall(tovak::test::throwsNonStd());
}

void fillOnce(pb::Message& m, int depth) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        rep ? r->AddInt32(&m, f, 1) : r->SetInt32(&m, f, 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        rep ? r->AddInt64(&m, f, 1) : r->SetInt64(&m, f, 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        rep ? r->AddUInt32(&m, f, 1) : r->SetUInt32(&m, f, 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        rep ? r->AddUInt64(&m, f, 1) : r->SetUInt64(&m, f, 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        rep ? r->AddDouble(&m, f, 0.5) : r->SetDouble(&m, f, 0.5);
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        rep ? r->AddFloat(&m, f, 0.5f) : r->SetFloat(&m, f, 0.5f);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        rep ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const pb::EnumValueDescriptor* v = f->enum_type()->value(f->enum_type()->value_count() - 1);
        rep ? r->AddEnum(&m, f, v) : r->SetEnum(&m, f, v);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING:
        rep ? r->AddString(&m, f, "x") : r->SetString(&m, f, "x");
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth < 3) fillOnce(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
        break;
    }
  }
}

void writeSeeds(const World& w, const std::string& dir) {
  for (size_t i = 0; i < w.methods.size(); ++i) {
    const Method& m = w.methods[i];
    std::unique_ptr<pb::Message> req(
        pb::MessageFactory::generated_factory()->GetPrototype(m.desc->input_type())->New());
    fillOnce(*req, 0);
    const pb::FieldDescriptor* header = req->GetDescriptor()->FindFieldByName("header");
    if (header && header->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      pb::Message* h = req->GetReflection()->MutableMessage(req.get(), header);
      if (const auto* id = h->GetDescriptor()->FindFieldByName("device_id")) {
        h->GetReflection()->SetString(h, id, m.device_id);
      }
    }
    std::string bytes(1, static_cast<char>(i));
    bytes += '\0';
    bytes += req->SerializeAsString();
    std::ofstream(dir + "/" + m.desc->service()->name() + "_" + m.desc->name(), std::ios::binary) << bytes;
  }
}

void addService(World& w, grpc::ServerBuilder& b, std::unique_ptr<grpc::Service> svc, const char* name,
                const char* device_id) {
  const pb::ServiceDescriptor* sd = pb::DescriptorPool::generated_pool()->FindServiceByName(name);
  if (sd == nullptr) __builtin_trap();
  for (int i = 0; i < sd->method_count(); ++i) {
    const pb::MethodDescriptor* md = sd->method(i);
    w.methods.push_back(
        {"/" + sd->full_name() + "/" + md->name(), device_id, md, md->client_streaming() || md->server_streaming()});
  }
  b.RegisterService(svc.get());
  w.services.push_back(std::move(svc));
}

World* makeWorld() {
  auto* w = new World;
  tovak::device::SystemInfo info{"1.0", "fuzz", "fuzzed registry", "linux", "6", "x86_64"};
  tovak::device::DeviceManager::createForTesting({{"cam", std::make_shared<tovak::fuzz::FuzzCamera>()},
                                                  {"hand", std::make_shared<tovak::fuzz::FuzzHand>()},
                                                  {"robot", std::make_shared<tovak::fuzz::FuzzRobot>()},
                                                  {"head", w->head},
                                                  {"spk", w->speaker},
                                                  {"mic", w->mic}},
                                                 info);
  grpc::ServerBuilder b;
  b.SetMaxReceiveMessageSize(-1);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<InFlightFactory>());
  b.experimental().SetInterceptorCreators(std::move(interceptors));
  addService(*w, b, std::make_unique<tovak::service::gRPCCameraServiceImpl>(), "tovak.api.CameraService", "cam");
  addService(*w, b, std::make_unique<tovak::service::gRPCSystemServiceImpl>(), "tovak.api.SystemService", "robot");
  addService(*w, b, std::make_unique<tovak::service::gRPCSpeakerServiceImpl>(), "tovak.api.SpeakerService", "spk");
  addService(*w, b, std::make_unique<tovak::service::gRPCMicroPhoneServiceImpl>(), "tovak.api.MicPhoneService", "mic");
  addService(*w, b, std::make_unique<tovak::service::gRPCDexHandServiceImpl>(), "tovak.api.DexHandService", "hand");
  addService(*w, b, std::make_unique<tovak::service::gRPCMBioHeadServiceImpl>(), "tovak.api.BioHeadService", "head");
  addService(*w, b, std::make_unique<tovak::service::gRPCHumanoidRobotServiceImpl>(), "tovak.api.HumanoidRobotService",
             "robot");
  addService(*w, b, std::make_unique<tovak::service::gRPCHlcServiceImpl>(), "tovak.api.HlcService", "robot");
  w->server = b.BuildAndStart();
  if (!w->server) __builtin_trap();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  w->channel = w->server->InProcessChannel(args);
  return w;
}

grpc::ByteBuffer toBuffer(const uint8_t* data, size_t size) {
  grpc::Slice slice(data, size);
  return grpc::ByteBuffer(&slice, 1);
}

void unary(const Method& m, const grpc::ByteBuffer& req) {
  grpc::ClientContext ctx;
  grpc::ByteBuffer resp;
  // No deadline: a handler that hangs over fakes is a finding, and
  // libFuzzer's -timeout reports it with the input.
  (void)grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      g_world->channel.get(), grpc::internal::RpcMethod(m.path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC), &ctx,
      req, &resp);
}

void stream(const Method& m, const grpc::ByteBuffer& req, bool twice) {
  grpc::ClientContext ctx;
  // Streams legitimately wait for the client or pace their writes.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> rw(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          g_world->channel.get(), grpc::internal::RpcMethod(m.path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING),
          &ctx));
  rw->Write(req);
  if (twice) rw->Write(req);
  rw->WritesDone();
  grpc::ByteBuffer resp;
  (void)rw->Read(&resp);
  ctx.TryCancel();
  while (rw->Read(&resp)) {
  }
  (void)rw->Finish();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;  // every handler logs; the lines are still formatted
  // Protobuf refuses requests with invalid UTF-8 in a string (expected, and
  // logged for each); a response that the server cannot serialise as valid
  // UTF-8 is a fault: the client cannot parse it.
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string& text) {
    if (text.find("when serializing") != std::string::npos) {
      std::fprintf(stderr, "server response not valid protobuf: %s\n", text.c_str());
      __builtin_trap();
    }
  });
  g_world = makeWorld();
  if (const char* dir = std::getenv("TOVAK_FUZZ_WRITE_SEEDS")) {
    writeSeeds(*g_world, dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Method& m = g_world->methods[data[0] % g_world->methods.size()];
  FuzzKnobs::bits() = data[1];
  arm(*g_world->speaker);
  arm(*g_world->mic);
  arm(*g_world->head);
  const grpc::ByteBuffer req = toBuffer(data + 2, size - 2);
  if (m.streaming) {
    stream(m, req, (data[1] & 0x80) != 0);
  } else {
    unary(m, req);
  }
  waitForServerIdle();
  return 0;
}
