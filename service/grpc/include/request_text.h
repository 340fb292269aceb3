#pragma once

// A bound on the text a client may put into a request, checked before any
// device is called. No id, joint, link or parameter name comes near it, and a
// path cannot be longer (PATH_MAX); a longer value is refused with a text that
// names the field and its size, and quotes nothing of it. Values under the
// bound that a refusal quotes go through tovak::clientValue.

#include <cstddef>
#include <string>

#include <google/protobuf/message.h>

namespace tovak::service {

inline constexpr std::size_t kRequestTextMaxBytes = 4096;

// The first string or bytes field of `request` (nested messages and repeated
// fields included) longer than kRequestTextMaxBytes, as
// "cmds[2].joint_name has 1048576 bytes; a text field of a request carries at
// most 4096"; empty when there is none.
std::string oversizedText(const google::protobuf::Message& request);

// Throws tovak::InvalidArgument with oversizedText(request) when it is not empty.
void requireBoundedText(const google::protobuf::Message& request);

}  // namespace tovak::service
