/*
 * Turns a FacialExpression request into the device's FacialExpressionState and checks its numbers
 * first. requireFinite walks the message by protobuf reflection, descending into each set
 * submessage with a dotted name prefix. It throws InvalidArgument at the first float or double
 * that is NaN or infinite. The pointer overload of fromProto copies sixteen fields into an
 * existing state. The value overload starts from a zeroed state, reuses that copy, then zeroes the
 * eyeballs' x and adds the lip corners and jaw.
 */
#include "service/grpc/include/head_conversions.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "utils/base/include/device_error.h"

namespace tovak::service {

namespace {

// Repeated fields and scalars other than float and double are skipped; names build up as prefix
// plus field, such as eyebrow.left_outside_y.
void requireFinite(const google::protobuf::Message& message, const std::string& prefix) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    const std::string name = prefix + field->name();
    if (field->is_repeated()) continue;  // the face messages have none
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Only submessages that are set are checked; an absent one is not visited.
      if (reflection->HasField(message, field)) requireFinite(reflection->GetMessage(message, field), name + ".");
      continue;
    }
    double value = 0.0;
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_FLOAT) {
      value = reflection->GetFloat(message, field);
    } else if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE) {
      value = reflection->GetDouble(message, field);
    } else {
      continue;
    }
    if (!std::isfinite(value)) {
      std::ostringstream os;
      os << "expression field " << name << " = " << value << " is not a finite number";
      // The walk stops at the first bad field, with text such as: expression field eyeball.left_x
      // = nan is not a finite number.
      throw InvalidArgument("", os.str());
    }
  }
}

}  // namespace

void requireFiniteExpression(const tovak::api::FacialExpression& expression) { requireFinite(expression, ""); }

// Fields of pose that are not assigned here keep whatever value they already had.
void fromProto(const tovak::api::FacialExpression& e, tovak::device::FacialExpressionState* pose) {
  pose->left_eyebrow_outside_y = e.eyebrow().left_outside_y();
  pose->left_eyebrow_inside_y = e.eyebrow().left_inside_y();
  pose->right_eyebrow_outside_y = e.eyebrow().right_outside_y();
  pose->right_eyebrow_inside_y = e.eyebrow().right_inside_y();
  pose->left_eye_upper_lid_y = e.eyelid().left_upper_y();
  pose->left_eye_lower_lid_y = e.eyelid().left_lower_y();
  pose->right_eye_upper_lid_y = e.eyelid().right_upper_y();
  pose->right_eye_lower_lid_y = e.eyelid().right_lower_y();
  pose->left_eye_ball_x = e.eyeball().left_x();
  pose->left_eye_ball_y = e.eyeball().left_y();
  pose->right_eye_ball_x = e.eyeball().right_x();
  pose->right_eye_ball_y = e.eyeball().right_y();
  pose->left_nose_y = e.nose().left_y();
  pose->right_nose_y = e.nose().right_y();
  pose->upper_lip_y = e.mouth().upper_lip_y();
  pose->lower_lip_y = e.mouth().lower_lip_y();
}

tovak::device::FacialExpressionState fromProto(const tovak::api::FacialExpression& e) {
  // The 16 fields SetExpression drives, less the eyeballs' x, plus the lips
  // and the jaw; everything else stays zero.
  tovak::device::FacialExpressionState pose{};
  fromProto(e, &pose);
  pose.left_eye_ball_x = 0.0f;
  pose.right_eye_ball_x = 0.0f;
  // The lip corners and lower lips are read from the mouth's left_lip and right_lip submessages.
  pose.left_corner_lip_x = e.mouth().left_lip().upper_y();
  pose.left_corner_lip_y = e.mouth().left_lip().corner_y();
  pose.lower_left_lip_y = e.mouth().left_lip().lower_y();
  pose.right_corner_lip_x = e.mouth().right_lip().upper_y();
  pose.right_corner_lip_y = e.mouth().right_lip().lower_y();
  pose.lower_right_lip_y = e.mouth().right_lip().corner_y();
  pose.jaw_x = e.jaw().x();
  pose.jaw_y = e.jaw().y();
  return pose;
}

}  // namespace tovak::service
