/*
 * Shapes and fills the hand's tactile matrices. init() gives every part its fixed shape and name
 * through shapePart; parseFinger and parsePalm then copy raw readings into those shapes with
 * fillPart. For a finger, fillPart is called part after part, each call starting at the offset the
 * previous one returned. Only shapePart zeroes readings; a fill overwrites every cell and pads
 * readings missing from raw with 0.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/dexhand/abstract_dexhand.h"

namespace tovak::device {

namespace {

// The RH56DFTP's tactile layout. A finger's raw block holds its parts in the
// order tip, finger, pad (9 + 96 + 80 readings = 370 bytes, the spacing of
// the finger blocks in the register map); the thumb's holds tip, finger,
// middle, pad (9 + 96 + 9 + 96 = 420 bytes); the palm's 8 x 14.
struct Shape {
  int rows;
  int cols;
};
constexpr Shape kTip{3, 3};
constexpr Shape kFinger{12, 8};
constexpr Shape kPad{10, 8};
constexpr Shape kThumbMiddle{3, 3};
constexpr Shape kThumbPad{12, 8};
constexpr Shape kPalm{8, 14};

template <class Part>
void shapePart(Part& part, int rows, int cols, const std::string& name) {
  if (rows < 0 || cols < 0) {
    throw std::invalid_argument("tactile part " + name + ": shape " + std::to_string(rows) + "x" +
                                std::to_string(cols) + " has a negative size");
  }
  part.rows = rows;
  part.cols = cols;
  // Two bytes per reading, e.g. the 12x8 finger part gives 12 * 8 * 2 = 192.
  part.byteSize = rows * cols * static_cast<int>(sizeof(TactilePoint));
  part.name = name;
  // assign replaces every row, so reshaping a part discards all of its earlier readings.
  part.data.assign(static_cast<size_t>(rows), std::vector<TactilePoint>(static_cast<size_t>(cols), 0));
}

// Fills the part row by row from raw[offset...]; returns the offset after it.
template <class Part>
size_t fillPart(Part& part, const std::vector<TactilePoint>& raw, long offset) {
  if (offset < 0) {
    throw std::invalid_argument("tactile part " + part.name + ": offset " + std::to_string(offset) + " is negative");
  }
  // A part whose row count no longer matches rows (fields set without init) gets fresh empty rows,
  // which the resize below widens to cols.
  if (part.data.size() != static_cast<size_t>(part.rows)) {
    part.data.assign(static_cast<size_t>(part.rows), {});
  }
  size_t at = static_cast<size_t>(offset);
  for (auto& row : part.data) {
    row.resize(static_cast<size_t>(part.cols));
    for (auto& value : row) {
      // Reading past the end of raw yields 0 instead of throwing: a 100-reading finger block fills
      // tip from 0-8 and finger from 9-99, then zeroes finger's last five cells and the whole pad.
      value = at < raw.size() ? raw[at] : TactilePoint{0};
      ++at;
    }
  }
  // offset + rows * cols, even when raw ran out earlier.
  return at;
}

}  // namespace

void FingerTactileData::init(int r, int c, const std::string& n) { shapePart(*this, r, c, n); }
void FingerTactileData::assignFromVector(const std::vector<TactilePoint>& raw, int offset) {
  // The offset after the part is dropped; only the HandTactileSensors parsers chain it.
  fillPart(*this, raw, offset);
}

void PalmTactileData::init(int r, int c, const std::string& n) { shapePart(*this, r, c, n); }
void PalmTactileData::assignFromVector(const std::vector<TactilePoint>& raw, int offset) {
  fillPart(*this, raw, offset);
}

std::string HandTactileSensors::getFingerName(FingerType finger) {
  switch (finger) {
    case PINKY:
      return "pinky";
    case RING:
      return "ring";
    case MIDDLE:
      return "middle";
    case INDEX:
      return "index";
    case THUMB:
      return "thumb";
  }
  // Reached only for a value outside the five enumerators, since each of them returns above.
  throw std::invalid_argument("finger type " + std::to_string(static_cast<int>(finger)) + " is not one of 0-4");
}

void HandTactileSensors::init() {
  for (FingerType f : {PINKY, RING, MIDDLE, INDEX}) {
    // The four finger members share one unnamed struct type, so a single reference can bind to
    // whichever one f selects.
    auto& finger = f == PINKY ? pinky : f == RING ? ring : f == MIDDLE ? middle : index;
    const std::string name = getFingerName(f);
    finger.tip.init(kTip.rows, kTip.cols, name + "_tip");
    finger.finger.init(kFinger.rows, kFinger.cols, name + "_finger");
    finger.pad.init(kPad.rows, kPad.cols, name + "_pad");
  }
  thumb.tip.init(kTip.rows, kTip.cols, "thumb_tip");
  thumb.finger.init(kFinger.rows, kFinger.cols, "thumb_finger");
  thumb.middle.init(kThumbMiddle.rows, kThumbMiddle.cols, "thumb_middle");
  thumb.pad.init(kThumbPad.rows, kThumbPad.cols, "thumb_pad");
  palm.init(kPalm.rows, kPalm.cols, "palm");
}

void HandTactileSensors::parseFinger(FingerType finger, const std::vector<TactilePoint>& raw) {
  size_t at = 0;
  switch (finger) {
    case PINKY:
    case RING:
    case MIDDLE:
    case INDEX: {
      auto& f = finger == PINKY ? pinky : finger == RING ? ring : finger == MIDDLE ? middle : index;
      // Offsets start at 0 because raw holds this finger's block alone.
      at = fillPart(f.tip, raw, 0);
      at = fillPart(f.finger, raw, static_cast<long>(at));
      fillPart(f.pad, raw, static_cast<long>(at));
      return;
    }
    case THUMB:
      at = fillPart(thumb.tip, raw, 0);
      at = fillPart(thumb.finger, raw, static_cast<long>(at));
      at = fillPart(thumb.middle, raw, static_cast<long>(at));
      fillPart(thumb.pad, raw, static_cast<long>(at));
      return;
  }
  // Thrown for an out-of-range finger value before any part is touched.
  throw std::invalid_argument("finger type " + std::to_string(static_cast<int>(finger)) + " is not one of 0-4");
}

// The palm takes the first 8 * 14 readings of raw; any further readings are ignored.
void HandTactileSensors::parsePalm(const std::vector<TactilePoint>& raw) { fillPart(palm, raw, 0); }

}  // namespace tovak::device
