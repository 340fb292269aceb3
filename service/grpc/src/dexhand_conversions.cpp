/*
 * Converts between the dexterous hand's records and its API messages. Incoming DOF commands are
 * checked and scaled into six integer slots, with -1 for a DOF the request leaves out. Outgoing
 * state is always six per-DOF entries, and a tactile snapshot becomes 17 SensorData entries in a
 * fixed finger and part order. A bad id or value throws InvalidArgument, so no partly converted
 * command is returned.
 */
#include "service/grpc/include/dexhand_conversions.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "utils/base/include/device_error.h"

namespace tovak::service {

namespace {

// Default stream formatting (six significant digits) is used only for the value quoted in a
// refusal.
std::string floatText(float v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Adds one entry per part; each row of part.data becomes one data entry, its values narrowed to
// int32. rows and cols are copied as the part reports them, not checked against the data.
template <class Part>
void appendPart(const Part& part, tovak::api::SensorData::FingerType finger, tovak::api::SensorData::PartType type,
                google::protobuf::RepeatedPtrField<tovak::api::SensorData>* out) {
  auto* entry = out->Add();
  entry->set_finger_type(finger);
  entry->set_part_type(type);
  entry->set_sensor_name(part.name);
  entry->set_rows(part.rows);
  entry->set_cols(part.cols);
  for (const auto& row : part.data) {
    auto* values = entry->add_data()->mutable_values();
    values->Reserve(static_cast<int>(row.size()));
    for (auto v : row) values->AddAlreadyReserved(static_cast<int32_t>(v));
  }
}

}  // namespace

// A duplicate id is not refused: the later entry overwrites the earlier one. Example: factor 1000
// with {id 2, value 0.7} gives {-1, -1, 700, -1, -1, -1}.
std::vector<int> fromProto(const google::protobuf::RepeatedPtrField<tovak::api::FreedomValue>& values, float factor) {
  std::vector<int> out(6, -1);
  for (const auto& fv : values) {
    const int id = fv.id();
    // The id is checked first so that it can index the six slots.
    if (id < 0 || id > 5) throw InvalidArgument("", "DOF id " + std::to_string(id) + " is outside 0-5");
    const float value = fv.value();
    // Checked before scaling: a small negative value would scale to -1 ("leave
    // unchanged") or truncate to 0 (close the finger), and 1 is every
    // quantity's full scale on the hand.
    if (!std::isfinite(value) || value < 0.0f || value > 1.0f) {
      throw InvalidArgument(
          "", "DOF " + std::to_string(id) + ": value " + floatText(value) + " is outside the accepted range 0 to 1");
    }
    // Single precision on purpose: 0.7f * 1000.0f is exactly 700, where a
    // double product would truncate to 699.
    const float whole = std::trunc(value * factor);
    // Since the value lies in 0 to 1, the result lies in 0 to trunc(factor).
    out[static_cast<size_t>(id)] = static_cast<int>(whole);
  }
  return out;
}

// Reads state.hands[0] to [5] whatever their count, and gives each entry dof_id equal to its
// index.
void toProto(const tovak::device::DexHandState& state, tovak::api::DexHandState* out) {
  out->set_is_initialized(state.is_initialized);
  for (int i = 0; i < 6; ++i) {
    const auto& dof = state.hands[static_cast<size_t>(i)];
    auto* fs = out->add_hands();
    fs->set_dof_id(i);
    fs->set_angle(dof.angle);
    fs->set_current(dof.current);
    fs->set_force(dof.force);
    fs->set_position(dof.position);
    fs->set_speed(dof.speed);
    fs->set_temperature(dof.temperature);
    fs->set_error(dof.error);
    // Error texts are copied in the order the hand reported them.
    for (const auto& text : dof.error_message) fs->add_error_message(text);
  }
}

// Appends without clearing `out`, so the caller passes an empty field. The order is pinky, ring,
// middle, index (tip, finger, pad each), then thumb and palm.
void toProto(const tovak::device::HandTactileSensors& s,
             google::protobuf::RepeatedPtrField<tovak::api::SensorData>* out) {
  using SD = tovak::api::SensorData;
  appendPart(s.pinky.tip, SD::PINKY, SD::TIP, out);
  appendPart(s.pinky.finger, SD::PINKY, SD::FINGER, out);
  appendPart(s.pinky.pad, SD::PINKY, SD::PAD, out);
  appendPart(s.ring.tip, SD::RING, SD::TIP, out);
  appendPart(s.ring.finger, SD::RING, SD::FINGER, out);
  appendPart(s.ring.pad, SD::RING, SD::PAD, out);
  appendPart(s.middle.tip, SD::MIDDLE_FINGER, SD::TIP, out);
  appendPart(s.middle.finger, SD::MIDDLE_FINGER, SD::FINGER, out);
  appendPart(s.middle.pad, SD::MIDDLE_FINGER, SD::PAD, out);
  appendPart(s.index.tip, SD::INDEX, SD::TIP, out);
  appendPart(s.index.finger, SD::INDEX, SD::FINGER, out);
  appendPart(s.index.pad, SD::INDEX, SD::PAD, out);
  appendPart(s.thumb.tip, SD::THUMB, SD::TIP, out);
  appendPart(s.thumb.finger, SD::THUMB, SD::FINGER, out);
  // Only the thumb has a fourth part, giving four thumb entries and 17 in all.
  appendPart(s.thumb.middle, SD::THUMB, SD::THUMB_MIDDLE, out);
  appendPart(s.thumb.pad, SD::THUMB, SD::PAD, out);
  appendPart(s.palm, SD::PALM, SD::PALM_PAD, out);
}

}  // namespace tovak::service
