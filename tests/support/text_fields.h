#pragma once

// Every text field of every request of the eight services, found from the
// generated descriptors, and a call of any RPC with a request built from
// them: the table the client-text tests run over (a new RPC or field joins
// it without a test change).

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovak::test {

// Every method of the eight services, in service and method order.
std::vector<const google::protobuf::MethodDescriptor*> serviceMethods();

// "<Service>/<Method>", as the handler table names it.
std::string rpcName(const google::protobuf::MethodDescriptor* method);

// The string fields of `type`, nested messages included, as paths:
// "header.device_id", "cmds[0].joint_name", "params[0].string_value".
// A repeated field stands for its first element.
std::vector<std::string> textFieldPaths(const google::protobuf::Descriptor* type);

// A request of the method's input type for the device `id` (in its header,
// or in the request itself for the robot's torque calls), with the field at
// `path` (textFieldPaths) set to `value`; an empty path sets none.
std::unique_ptr<google::protobuf::Message> requestWith(const google::protobuf::MethodDescriptor* method,
                                                       const std::string& id, const std::string& path,
                                                       const std::string& value);

// What came back from one call: the status and, when a response (or a
// stream's first message) came, the error text of its feedback header.
struct TextReply {
  grpc::Status status;
  bool responded = false;
  std::string error_message;
  // The text the client reads: the status message when the call failed,
  // otherwise the header's error_message.
  std::string text() const { return status.ok() ? error_message : status.error_message(); }
};

// Calls `method` with `request` over `channel`. Unary calls get the response;
// streams send the request, read the first message (if any) and are then
// cancelled.
TextReply callWith(const std::shared_ptr<grpc::Channel>& channel, const google::protobuf::MethodDescriptor* method,
                   const google::protobuf::Message& request,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// True when `text` names the field at `path`: its leaf name, or the path,
// appears in it, with '_' and ' ' taken as the same and case ignored
// ("Device ID" names header.device_id).
bool namesField(const std::string& text, const std::string& path);

}  // namespace tovak::test
