/*
 * Rejects requests whose string or bytes fields exceed kRequestTextMaxBytes, at any depth. find
 * walks only the set fields by reflection, depth first, including each entry of repeated fields
 * and nested messages. It returns a description of the first oversized field, or an empty string.
 * requireBoundedText turns a non-empty result into InvalidArgument.
 */
#include "service/grpc/include/request_text.h"

#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "utils/base/include/device_error.h"

namespace tovak::service {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Names the field by its full path, such as params[2].string_value, with its size and the limit.
std::string tooLong(const std::string& path, std::size_t size) {
  return path + " has " + std::to_string(size) + " bytes; a text field of a request carries at most " +
         std::to_string(kRequestTextMaxBytes);
}

std::string find(const Message& m, const std::string& prefix) {
  const google::protobuf::Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);  // the fields that are set, in field-number order
  for (const FieldDescriptor* f : fields) {
    const std::string name = prefix + f->name();
    const bool text = f->type() == FieldDescriptor::TYPE_STRING || f->type() == FieldDescriptor::TYPE_BYTES;
    const bool message = f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (!text && !message) continue;
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int i = 0; i < n; ++i) {
        const std::string item = name + "[" + std::to_string(i) + "]";
        if (text) {
          std::string scratch;
          const std::string& v = r->GetRepeatedStringReference(m, f, i, &scratch);
          // A value of exactly kRequestTextMaxBytes passes; only longer ones are reported.
          if (v.size() > kRequestTextMaxBytes) return tooLong(item, v.size());
        } else if (std::string found = find(r->GetRepeatedMessage(m, f, i), item + "."); !found.empty()) {
          return found;
        }
      }
    } else if (text) {
      std::string scratch;
      const std::string& v = r->GetStringReference(m, f, &scratch);
      if (v.size() > kRequestTextMaxBytes) return tooLong(name, v.size());
    } else if (std::string found = find(r->GetMessage(m, f), name + "."); !found.empty()) {
      return found;
    }
  }
  // Empty means nothing oversized, which lets a caller's loop continue past this submessage.
  return "";
}

}  // namespace

std::string oversizedText(const Message& request) { return find(request, ""); }

void requireBoundedText(const Message& request) {
  if (std::string text = oversizedText(request); !text.empty()) throw InvalidArgument("", text);
}

}  // namespace tovak::service
