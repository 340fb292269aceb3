#pragma once

// The two ways a face message becomes a head pose. They differ on purpose and
// clients depend on both: SetExpression updates 16 fields of the head's own
// pose; a stream frame is a complete pose of its own.

#include "devices/biohead/abstract_biohead.h"
#include "tovak/api/biohead_command.pb.h"

namespace tovak::service {

// Throws std::invalid_argument naming the first field of `expression` (as
// "mouth.left_lip.upper_y") that holds NaN or an infinity, including the
// fields the call does not use: such a message is a client's fault, not a
// pose.
void requireFiniteExpression(const tovak::api::FacialExpression& expression);

// SetExpression: writes the 16 fields the call drives (eyebrows, eyelids,
// eyeballs, nose, upper and lower lip height) into the head's own `pose`; the
// lip corners, lip x/z and jaw keep what `pose` held.
void fromProto(const tovak::api::FacialExpression& expression, tovak::device::FacialExpressionState* pose);

// A stream frame: a zero-filled pose with the 22 fields a frame drives. The
// eyeballs' x values are not used; on the right lip, corner_y drives the lower
// lip and lower_y the corner.
tovak::device::FacialExpressionState fromProto(const tovak::api::FacialExpression& expression);

}  // namespace tovak::service
