/*
 * Enumerates the string fields of every request of the eight services from the generated protobuf
 * descriptors, builds requests with one such field set, and calls any method without its generated
 * stub. The request is serialized into a raw ByteBuffer and sent on the method's path. The
 * response bytes are parsed back with the method's output type to read the feedback header's
 * error_message. Field paths use "name[0]" for a repeated field's first element; collect writes
 * that form and setPath reads it, always acting on element 0.
 */
#include "tests/support/text_fields.h"

#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <cctype>

#include "tovak/api/biohead_service.grpc.pb.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/hlc_service.grpc.pb.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"
#include "tovak/api/microphone_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace tovak::test {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

// Builds dotted paths depth-first in field order. A string field ends a path, while a message
// field is followed with the prefix plus ".". Bytes and scalar fields are skipped. A request with
// header { device_id } yields "header.device_id".
void collect(const Descriptor* type, const std::string& prefix, int depth, std::vector<std::string>& out) {
  if (depth > 4) return;  // the requests nest two levels deep; no cycle is followed
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    const std::string name = prefix + f->name() + (f->is_repeated() ? "[0]" : "");
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      out.push_back(name);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      collect(f->message_type(), name + ".", depth + 1, out);
    }
  }
}

// The field named by one step of a path ("cmds[0]" -> cmds) of `m`, the
// message it holds (created), or set the string at the last step.
void setPath(Message* m, const std::string& path, const std::string& value) {
  // Splits at the first dot: "cmds[0].joint_name" gives step "cmds[0]" and name "cmds". The index
  // written in the path is ignored; element 0 is created if absent, then reused. An unknown name
  // leaves the message unchanged.
  const size_t dot = path.find('.');
  const std::string step = path.substr(0, dot);
  const std::string name = step.substr(0, step.find('['));
  const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(name);
  if (f == nullptr) return;
  const auto* r = m->GetReflection();
  if (dot == std::string::npos) {
    if (f->is_repeated()) {
      // An empty repeated field first gets one element, so index 0 exists for the set.
      if (r->FieldSize(*m, f) == 0) r->AddString(m, f, value);
      r->SetRepeatedString(m, f, 0, value);
    } else {
      r->SetString(m, f, value);
    }
    return;
  }
  Message* child = nullptr;
  if (f->is_repeated()) {
    child = r->FieldSize(*m, f) == 0 ? r->AddMessage(m, f) : r->MutableRepeatedMessage(m, f, 0);
  } else {
    child = r->MutableMessage(m, f);
  }
  setPath(child, path.substr(dot + 1), value);
}

// Lowercases and turns '_' into a space: "Device_ID" becomes "device id".
std::string normalised(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The error text of the feedback header of a response in wire form, if any.
std::string errorMessageOf(const MethodDescriptor* method, const grpc::ByteBuffer& buffer, bool* parsed) {
  // The output type's prototype creates a blank message to parse into. The buffer's slices are
  // joined into one string first, because ParseFromString needs contiguous bytes.
  std::unique_ptr<Message> response(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->output_type())->New());
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (buffer.Dump(&slices).ok()) {
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  *parsed = response->ParseFromString(bytes);
  if (!*parsed) return "";
  // When the response has a message field named "header", error_message is read from it; otherwise
  // it is read from the response itself. The result is empty when no single string error_message
  // exists.
  const Message* header = response.get();
  if (const FieldDescriptor* h = response->GetDescriptor()->FindFieldByName("header");
      h != nullptr && h->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    header = &response->GetReflection()->GetMessage(*response, h);
  }
  const FieldDescriptor* e = header->GetDescriptor()->FindFieldByName("error_message");
  if (e == nullptr || e->type() != FieldDescriptor::TYPE_STRING || e->is_repeated()) return "";
  return header->GetReflection()->GetString(*header, e);
}

grpc::ByteBuffer toBuffer(const Message& m) {
  // One slice holds the whole serialized request, which is all a raw call needs.
  const std::string bytes = m.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

std::vector<const MethodDescriptor*> serviceMethods() {
  std::vector<const MethodDescriptor*> out;
  for (const char* service :
       {tovak::api::SpeakerService::service_full_name(), tovak::api::MicPhoneService::service_full_name(),
        tovak::api::CameraService::service_full_name(), tovak::api::DexHandService::service_full_name(),
        tovak::api::BioHeadService::service_full_name(), tovak::api::HumanoidRobotService::service_full_name(),
        tovak::api::SystemService::service_full_name(), tovak::api::HlcService::service_full_name()}) {
    // A service not found in the generated pool is skipped, so the list holds only what is linked
    // in.
    const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
    if (d == nullptr) continue;
    for (int i = 0; i < d->method_count(); ++i) out.push_back(d->method(i));
  }
  return out;
}

// For example "SpeakerService/GetVolume"; it uses the short service name, without the package.
std::string rpcName(const MethodDescriptor* method) { return method->service()->name() + "/" + method->name(); }

std::vector<std::string> textFieldPaths(const Descriptor* type) {
  std::vector<std::string> out;
  collect(type, "", 0, out);
  return out;
}

std::unique_ptr<Message> requestWith(const MethodDescriptor* method, const std::string& id, const std::string& path,
                                     const std::string& value) {
  std::unique_ptr<Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->input_type())->New());
  // The device id goes into header.device_id when there is a header, otherwise into a top-level
  // device_id, and nowhere if neither exists. It is set first, so a path naming that same field
  // overrides it.
  if (m->GetDescriptor()->FindFieldByName("header") != nullptr) {
    setPath(m.get(), "header.device_id", id);
  } else if (m->GetDescriptor()->FindFieldByName("device_id") != nullptr) {
    setPath(m.get(), "device_id", id);
  }
  if (!path.empty()) setPath(m.get(), path, value);
  return m;
}

TextReply callWith(const std::shared_ptr<grpc::Channel>& channel, const MethodDescriptor* method,
                   const Message& request, std::chrono::milliseconds limit) {
  // "/package.Service/Method" is the path gRPC routes on, so no generated stub is needed.
  const std::string path = "/" + method->service()->full_name() + "/" + method->name();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  TextReply reply;
  grpc::ByteBuffer out = toBuffer(request);
  grpc::ByteBuffer in;
  // Unary calls exchange byte buffers directly. The header is read only on an OK status, and
  // responded records whether the bytes parsed.
  if (!method->client_streaming() && !method->server_streaming()) {
    grpc::internal::RpcMethod rpc(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    reply.status =
        grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(channel.get(), rpc, &ctx, out, &in);
    if (reply.status.ok()) reply.error_message = errorMessageOf(method, in, &reply.responded);
    return reply;
  }
  // Any streaming method is opened as a bidirectional stream on the same path, and the single
  // request is written.
  grpc::internal::RpcMethod rpc(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(channel.get(), rpc, &ctx));
  stream->Write(out);
  // After the first message, the call is cancelled and the remaining reads are drained until the
  // stream reports its end; only then is Finish called.
  if (stream->Read(&in)) {
    reply.error_message = errorMessageOf(method, in, &reply.responded);
    ctx.TryCancel();
    while (stream->Read(&in)) {
    }
    reply.status = stream->Finish();
    // Ended by this client: only the message counts.
    if (reply.status.error_code() == grpc::StatusCode::CANCELLED) reply.status = grpc::Status::OK;
  } else {
    // With no message at all, Finish's status carries the server's error, and responded stays
    // false.
    reply.status = stream->Finish();
  }
  return reply;
}

// Matches either the whole path or its leaf. For "cmds[0].joint_name", the leaf "joint_name"
// becomes "joint name" and is found in "Joint name is empty".
bool namesField(const std::string& text, const std::string& path) {
  const std::string t = normalised(text);
  std::string leaf = path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1);
  leaf = leaf.substr(0, leaf.find('['));
  return t.find(normalised(path)) != std::string::npos || t.find(normalised(leaf)) != std::string::npos;
}

}  // namespace tovak::test
