#include "drivers/rh56dftp_dexhand/include/rh56dftp_dexhand.h"

#include <glog/logging.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <stdexcept>

#include "utils/base/include/device_error.h"

namespace tovak::device {

namespace {

constexpr int kMaxStroke = 2000;
constexpr int kMaxAngle = 1000;
constexpr int kMaxSpeed = 1000;
constexpr int kMaxForce = 3000;
constexpr int kMaxReading = 4095;
// Stroke units per second at speed 1000: the whole stroke in 0.8 s.
constexpr double kStrokePerSecondAtFullSpeed = 2500.0;
// The thumb rotation (DOF 5) turns beside the object and never touches it.
constexpr int kContactDofs = 5;

constexpr double kIdleTemperature = 30.0;
constexpr double kThermalTimeConstant = 30.0;  // s

// Motor current in mA: the motion's share while moving plus the share that
// holds the contact force.
double motorCurrent(bool moving, int speed, double force) { return (moving ? 80.0 + 0.2 * speed : 0.0) + 0.3 * force; }

// A DOF's temperature `seconds` after it read `from`, at constant current: it
// relaxes toward the temperature that current holds.
double temperatureAfter(double from, double current, double seconds) {
  const double goal = kIdleTemperature + current / 20.0;
  return goal + (from - goal) * std::exp(-seconds / kThermalTimeConstant);
}

int parseInt(const std::string& text, bool& ok) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  ok = !text.empty() && ec == std::errc() && p == end;
  return value;
}

std::string lower(std::string t) {
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

// The `object` switch, in any letter case.
bool isSwitch(const std::string& text) {
  const std::string t = lower(text);
  return t == "true" || t == "1" || t == "on" || t == "yes" || t == "false" || t == "0" || t == "off" || t == "no";
}
bool switchOn(const std::string& text) {
  const std::string t = lower(text);
  return t == "true" || t == "1" || t == "on" || t == "yes";
}

// Relative pressure of a cell: a bump centred at (cr, cc) of the part,
// 1 at the centre.
double bump(int r, int c, double cr, double cc, int rows, int cols) {
  const double sr = std::max(1.0, rows / 3.0);
  const double sc = std::max(1.0, cols / 3.0);
  const double dr = (r - cr) / sr;
  const double dc = (c - cc) / sc;
  return std::exp(-0.5 * (dr * dr + dc * dc));
}

// The pressure profile of a part, row by row, scaled so that its most pressed
// cell reads 1.
std::vector<double> profile(int rows, int cols, double centre_col) {
  const double centre_row = (rows - 1) / 2.0;
  std::vector<double> w;
  double top = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      w.push_back(bump(r, c, centre_row, centre_col, rows, cols));
      top = std::max(top, w.back());
    }
  }
  if (top > 0) {
    for (double& v : w) v /= top;
  }
  return w;
}

// The profiles of every part, worked out once: a reading then costs one
// multiplication per cell.
struct Profiles {
  std::vector<double> tip, finger, pad, thumb_middle, thumb_pad, palm_right, palm_left;
};

const Profiles& profiles() {
  static const Profiles p = [] {
    HandTactileSensors shape;
    shape.init();
    auto of = [](const auto& part) { return profile(part.rows, part.cols, (part.cols - 1) / 2.0); };
    Profiles out{of(shape.index.tip),
                 of(shape.index.finger),
                 of(shape.index.pad),
                 of(shape.thumb.middle),
                 of(shape.thumb.pad),
                 {},
                 {}};
    // The gripped object rests against the palm near the thumb: column 0 is
    // the little-finger edge of a right hand and the thumb edge of a left hand.
    out.palm_right = profile(shape.palm.rows, shape.palm.cols, 0.7 * (shape.palm.cols - 1));
    out.palm_left = profile(shape.palm.rows, shape.palm.cols, 0.3 * (shape.palm.cols - 1));
    return out;
  }();
  return p;
}

bool validPort(const std::string& v) { return !v.empty(); }

}  // namespace

const std::vector<std::pair<int, std::array<int, RH56DFTPDexhand::kDofs>>>& RH56DFTPDexhand::presets() {
  // Target angles for DOFs little, ring, middle, index, thumb bend, thumb rotation.
  static const std::vector<std::pair<int, std::array<int, kDofs>>> table = {
      {1, {1000, 1000, 1000, 1000, 1000, 1000}},  // open hand
      {2, {0, 0, 0, 0, 0, 0}},                    // fist / power grasp
      {3, {0, 0, 0, 400, 400, 0}},                // pinch: index and thumb meet
      {4, {0, 0, 0, 1000, 200, 500}},             // point with the index
      {5, {1000, 1000, 1000, 400, 400, 0}},       // OK sign
      {6, {0, 0, 0, 0, 1000, 1000}},              // thumb up
  };
  return table;
}

std::vector<std::string> RH56DFTPDexhand::errorTexts(int error) {
  static const std::pair<int, const char*> kTexts[] = {{kLockedRotor, "locked rotor"},
                                                       {kOverTemperature, "over temperature"},
                                                       {kOverCurrent, "over current"},
                                                       {kMotorAbnormal, "motor abnormal"},
                                                       {kCommunication, "communication error"}};
  std::vector<std::string> out;
  for (const auto& [bit, text] : kTexts) {
    if (error & bit) out.emplace_back(text);
  }
  return out;
}

const SettingsTable<RH56DFTPDexhand::Settings>& RH56DFTPDexhand::settingsTable() {
  using S = Settings;
  static const SettingSpec<S> rows[] = {
      {.name = "side", .field = &S::side, .choices = {"left", "right"}},
      {.name = "serial_port", .field = &S::serial_port, .expected = "a device path", .accepts = validPort},
      {.name = "baudrate",
       .field = &S::baudrate,
       .choices = {"9600", "19200", "38400", "57600", "115200", "230400", "460800", "921600"}},
      {.name = "update_rate_hz", .field = &S::update_rate_hz, .min = 1, .max = 1000},
      {.name = "default_speed", .field = &S::default_speed, .min = 0, .max = kMaxSpeed},
      {.name = "default_force", .field = &S::default_force, .min = 0, .max = kMaxForce},
      {.name = "object", .field = &S::object, .expected = "true, false, on, off, yes, no, 1 or 0", .accepts = isSwitch},
      {.name = "object_position", .field = &S::object_position, .min = 0, .max = kMaxStroke},
      {.name = "object_stiffness", .field = &S::object_stiffness, .min = 1, .max = 1000},
      {.name = "tactile_noise", .field = &S::tactile_noise, .min = 0, .max = 1000},
  };
  static const SettingsTable<S> table(rows);
  return table;
}

RH56DFTPDexhand::RH56DFTPDexhand(const XmlNode& cfg, std::shared_ptr<tovak::sim::SimClock> clock,
                                 std::shared_ptr<tovak::sim::World> world)
    : AbstractDexHand(cfg), clock_(clock ? std::move(clock) : tovak::sim::SimClock::steady()) {
  if (world && world->handMount(id_) != nullptr) world_ = std::move(world);
  Settings s;
  // Attributes that are no setting (id, and whatever else the element carries) are someone else's.
  settingsTable().readRowAttributes(owner_(), s, cfg.getAllAttr());
  finishConstruction_(s);
}

RH56DFTPDexhand::RH56DFTPDexhand(const tovak::config::RH56DFTPDexHandConfig& cfg,
                                 std::shared_ptr<tovak::sim::SimClock> clock, std::shared_ptr<tovak::sim::World> world)
    : clock_(clock ? std::move(clock) : tovak::sim::SimClock::steady()) {
  id_ = cfg.id();
  if (world && world->handMount(id_) != nullptr) world_ = std::move(world);
  Settings s;
  // 0 or empty selects the default.
  const auto& table = settingsTable();
  if (!cfg.side().empty()) table.set(owner_(), s, "side", cfg.side());
  if (!cfg.serial_port().empty()) table.set(owner_(), s, "serial_port", cfg.serial_port());
  if (cfg.baudrate() != 0) table.setNumber(owner_(), s, "baudrate", cfg.baudrate());
  if (cfg.update_rate_hz() != 0) table.setNumber(owner_(), s, "update_rate_hz", cfg.update_rate_hz());
  finishConstruction_(s);
}

void RH56DFTPDexhand::finishConstruction_(const Settings& s) {
  settings_ = s;
  hand_tactile_sensors_.init();
  for (auto& d : dofs_) {
    d.speed = settings_.default_speed;
    d.force_limit = settings_.default_force;
  }
  thermal_at_ = clock_->now();
  loop_ = std::make_unique<tovak::sim::SimLoop>(
      clock_, "hand " + id_, settings_.update_rate_hz,
      [this](tovak::sim::SimClock::time_point now, double dt) { return step_(now, dt); });
  // A step that throws stops this hand only: its calls fail from then on.
  loop_->onFault([this](const std::string& what) { faults_.halt(id_, what); });
}

RH56DFTPDexhand::~RH56DFTPDexhand() = default;

void RH56DFTPDexhand::updateParams(const std::pair<std::string, std::string>& param) {
  if (faults_.handleParam(param, id_)) return;
  faults_.check("updateParams");
  const auto& [name, value] = param;
  if (name == "dof_error") {
    // "<dof>:<code>": the DOF reports these error bits (0 clears them).
    const auto colon = value.find(':');
    bool ok_dof = false;
    bool ok_code = false;
    int dof = -1;
    int code = -1;
    if (colon != std::string::npos) {
      dof = parseInt(value.substr(0, colon), ok_dof);
      code = parseInt(value.substr(colon + 1), ok_code);
    }
    if (!ok_dof || !ok_code || dof < 0 || dof >= kDofs || code < 0 || code > 31) {
      refuseSetting(owner_(), name, value, "<dof 0-5>:<error bits 0-31>");
    }
    {
      std::lock_guard<std::mutex> lk(mtx_);
      dofs_[static_cast<size_t>(dof)].error = code;
    }
    loop_->wake();
    return;
  }
  const auto& table = settingsTable();
  table.requireKnown(owner_(), name, {"dof_error", "fault"});
  int rate = 0;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    const Settings s = table.updated(owner_(), settings_, name, value);
    // The defaults are what a DOF falls back to: changing one applies it to every DOF.
    if (s.default_speed != settings_.default_speed) {
      for (auto& d : dofs_) d.speed = s.default_speed;
    }
    if (s.default_force != settings_.default_force) {
      for (auto& d : dofs_) d.force_limit = s.default_force;
    }
    settings_ = s;
    rate = s.update_rate_hz;
  }
  loop_->setRate(rate);
  // The object or a force limit may have moved: the DOFs settle again.
  loop_->wake();
}

void RH56DFTPDexhand::init() {
  faults_.check("init");
  int rate = 0;
  std::string side;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (initialised_) throw tovak::NotReady(id_, "hand " + id_ + " is already initialised");
    initialised_ = true;
    rate = settings_.update_rate_hz;
    side = settings_.side;
  }
  loop_->start();
  LOG(INFO) << "[RH56DFTPDexhand] (init): hand " << id_ << " (" << side << ") simulated at " << rate << " Hz";
}

void RH56DFTPDexhand::start() {
  faults_.check("start");
  std::lock_guard<std::mutex> lk(mtx_);
  requireInitialised_("start");
}

void RH56DFTPDexhand::stop() {
  faults_.check("stop");
  {
    std::lock_guard<std::mutex> lk(mtx_);
    for (auto& d : dofs_) {
      d.target = d.position;
      d.moving = false;
    }
  }
  // One more step: the halted DOFs stop drawing the motion's current.
  loop_->wake();
}

void RH56DFTPDexhand::requireInitialised_(const char* operation) const {
  // Caller holds mtx_.
  if (!initialised_) {
    throw tovak::NotReady(id_, std::string(operation) + ": hand " + id_ + " is not initialised (init() not called)");
  }
}

void RH56DFTPDexhand::getState(DexHandState& state) {
  faults_.check("getState");
  const std::string halted = faults_.halted();  // every finger stopped with the simulation
  const auto now = clock_->now();
  std::lock_guard<std::mutex> lk(mtx_);
  const double since = std::max(0.0, std::chrono::duration<double>(now - thermal_at_).count());
  state.is_initialized = initialised_;
  for (size_t i = 0; i < dofs_.size(); ++i) {
    const Dof& d = dofs_[i];
    auto& out = state.hands[i];
    out.position = static_cast<int>(std::lround(d.position));
    out.angle = static_cast<int>(std::lround(kMaxAngle - d.position / 2.0));
    out.speed = d.moving ? d.speed : 0;
    out.force = static_cast<int>(std::lround(d.force));
    out.current = static_cast<int>(std::lround(d.current));
    out.temperature = static_cast<int>(std::lround(temperatureAfter(d.temperature, d.current, since)));
    out.error = d.error;
    out.error_message = errorTexts(d.error);
    if (!halted.empty()) out.error_message.push_back(halted);
  }
}

void RH56DFTPDexhand::command_(const char* operation, Quantity q, const std::vector<int>& values) {
  faults_.check(operation);
  {
    std::lock_guard<std::mutex> lk(mtx_);
    apply_(operation, q, values);
  }
  loop_->wake();
}

void RH56DFTPDexhand::apply_(const char* operation, Quantity q, const std::vector<int>& values) {
  requireInitialised_(operation);
  if (values.size() != static_cast<size_t>(kDofs)) {
    throw tovak::InvalidArgument(id_, std::string(operation) + " on hand " + id_ +
                                          " needs 6 values (one per DOF), got " + std::to_string(values.size()));
  }
  const char* what = "";
  int hi = 0;
  switch (q) {
    case Quantity::kPosition:
      what = "position";
      hi = kMaxStroke;
      break;
    case Quantity::kAngle:
      what = "angle";
      hi = kMaxAngle;
      break;
    case Quantity::kSpeed:
      what = "speed";
      hi = kMaxSpeed;
      break;
    case Quantity::kForce:
      what = "force";
      hi = kMaxForce;
      break;
  }
  // All values are checked before any is applied: a refused command changes nothing.
  for (size_t i = 0; i < values.size(); ++i) {
    const int v = values[i];
    if (v != -1 && (v < 0 || v > hi)) {
      throw tovak::InvalidArgument(id_, std::string(what) + " " + std::to_string(v) + " for DOF " + std::to_string(i) +
                                            " is outside 0-" + std::to_string(hi) + " on hand " + id_ +
                                            " (-1 leaves a DOF unchanged)");
    }
  }
  for (size_t i = 0; i < values.size(); ++i) {
    const int v = values[i];
    if (v == -1) continue;
    Dof& d = dofs_[i];
    switch (q) {
      case Quantity::kPosition:
        d.target = v;
        break;
      case Quantity::kAngle:
        d.target = 2.0 * (kMaxAngle - v);
        break;
      case Quantity::kSpeed:
        d.speed = v;
        break;
      case Quantity::kForce:
        d.force_limit = v;
        break;
    }
  }
}

void RH56DFTPDexhand::setPositions(const std::vector<int>& positions) {
  command_("setPositions", Quantity::kPosition, positions);
}
void RH56DFTPDexhand::setAngles(const std::vector<int>& angles) { command_("setAngles", Quantity::kAngle, angles); }
void RH56DFTPDexhand::setVelocities(const std::vector<int>& speeds) {
  command_("setVelocities", Quantity::kSpeed, speeds);
}
void RH56DFTPDexhand::setForce(const std::vector<int>& forces) { command_("setForce", Quantity::kForce, forces); }

void RH56DFTPDexhand::preset_(const char* operation, int act) {
  faults_.check(operation);
  const auto& table = presets();
  auto it = std::find_if(table.begin(), table.end(), [act](const auto& p) { return p.first == act; });
  if (it == table.end()) {
    throw tovak::InvalidArgument(id_, "preset action " + std::to_string(act) + " is not one of 1-" +
                                          std::to_string(table.size()) + " on hand " + id_);
  }
  {
    std::lock_guard<std::mutex> lk(mtx_);
    requireInitialised_(operation);
    for (size_t i = 0; i < dofs_.size(); ++i) dofs_[i].target = 2.0 * (kMaxAngle - it->second[i]);
  }
  loop_->wake();
}

void RH56DFTPDexhand::setPresetAct(int act) { preset_("setPresetAct", act); }
void RH56DFTPDexhand::execPresetAct(int act) { preset_("execPresetAct", act); }

HandTactileSensors& RH56DFTPDexhand::getSensorData() {
  faults_.check("getSensorData");
  HandTactileSensors fresh = readTactile_();
  std::lock_guard<std::mutex> lk(mtx_);
  std::swap(hand_tactile_sensors_, fresh);
  return hand_tactile_sensors_;
}

HandTactileSensors RH56DFTPDexhand::sensorSnapshot() {
  faults_.check("getSensorData");
  return readTactile_();
}

bool RH56DFTPDexhand::step_(tovak::sim::SimClock::time_point now, double dt) {
  std::lock_guard<std::mutex> lk(mtx_);
  const Settings& s = settings_;
  bool object = switchOn(s.object);
  double contact = s.object_position;
  const double stiffness = s.object_stiffness;
  tovak::sim::World::Between between;
  if (world_) {
    // The world's object between the fingers, if any: the fingers meet it
    // where their gap equals its width.
    between = world_->between(id_);
    object = !between.object.empty();
    contact = kMaxStroke * (1.0 - between.width / tovak::sim::World::kOpenGap);
  }
  // The heating is integrated in closed form over the time since the last
  // step, whatever its length (a step after a rest covers the whole rest).
  const double since = std::max(0.0, std::chrono::duration<double>(now - thermal_at_).count());
  thermal_at_ = now;
  bool moving = false;
  for (size_t i = 0; i < dofs_.size(); ++i) {
    Dof& d = dofs_[i];
    // A finger already deeper than its force limit allows (it closed before
    // the object came between the fingers) passes it by.
    const bool touches = object && static_cast<int>(i) < kContactDofs &&
                         !(world_ && d.position > contact + d.force_limit / stiffness + 1.0);
    double goal = d.target;
    // Pressing into the object stops where the contact force reaches the limit
    // (and backs off to there when the limit was lowered).
    if (touches) goal = std::min(goal, contact + d.force_limit / stiffness);
    if (d.error != 0) goal = d.position;  // a faulted DOF holds where it is
    const double step = kStrokePerSecondAtFullSpeed * d.speed / kMaxSpeed * dt;
    const double gap = goal - d.position;
    if (std::abs(gap) <= step) {
      d.position = goal;
      d.moving = false;
    } else {
      d.position += gap > 0 ? step : -step;
      d.moving = true;
    }
    d.temperature = temperatureAfter(d.temperature, d.current, since);
    d.force = touches ? std::max(0.0, (d.position - contact) * stiffness) : 0.0;
    d.current = motorCurrent(d.moving, d.speed, d.force);
    // A DOF held at speed 0 short of its target waits for a new speed: nothing
    // changes until then.
    moving = moving || (d.moving && d.speed > 0);
  }
  if (world_) {
    // The thumb against at least one finger holds the object.
    const bool finger = std::any_of(dofs_.begin(), dofs_.begin() + 4, [](const Dof& d) { return d.force > 0; });
    const bool grip = finger && dofs_[4].force > 0;
    double fingers = 0;
    for (int i = 0; i < 4; ++i) fingers += dofs_[static_cast<size_t>(i)].position / 4;
    const double gap = tovak::sim::World::kOpenGap;
    world_->setHand(id_, gap * (1 - fingers / kMaxStroke), gap * (1 - dofs_[4].position / kMaxStroke),
                    grip ? between.object : std::string());
  }
  // At rest nothing changes until a command: the loop sleeps.
  return moving;
}

HandTactileSensors RH56DFTPDexhand::readTactile_() {
  const auto now = clock_->now();
  std::array<double, kDofs> forces{};
  bool right = true;
  int noise = 0;
  std::shared_ptr<const HandTactileSensors> same;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    for (size_t i = 0; i < dofs_.size(); ++i) forces[i] = dofs_[i].force;
    right = settings_.side == "right";
    noise = settings_.tactile_noise;
    if (noise == 0 && last_reading_ && last_forces_ == forces && last_right_ == right) same = last_reading_;
  }
  // Without noise the same forces read the same: a copy of that reading is
  // cheaper than working it out again.
  if (same) {
    HandTactileSensors out = *same;
    out.capture_time = clock_->toSystem(now);
    return out;
  }
  // Each reading draws its own noise: readers on several threads never share
  // a generator. xorshift32 needs a state other than 0.
  uint32_t state = (noise_draws_.fetch_add(1, std::memory_order_relaxed) + 1u) * 0x9e3779b9u;
  if (state == 0) state = 1;
  const Profiles& p = profiles();
  HandTactileSensors out;
  out.init();
  auto fill = [&](auto& part, const std::vector<double>& profile, double force, double gain) {
    size_t k = 0;
    for (auto& row : part.data) {
      for (auto& cell : row) {
        double v = force > 0 ? force * gain * profile[k] : 0.0;
        ++k;
        if (noise > 0) {
          state ^= state << 13;
          state ^= state >> 17;
          state ^= state << 5;
          v += state % static_cast<uint32_t>(noise + 1);
        }
        cell = static_cast<TactilePoint>(std::min<long>(kMaxReading, std::lround(v)));
      }
    }
  };
  // The grip presses the inner finger sections hardest, the tips least.
  auto fillFinger = [&](auto& finger, double force) {
    fill(finger.tip, p.tip, force, 0.3);
    fill(finger.finger, p.finger, force, 1.0);
    fill(finger.pad, p.pad, force, 0.8);
  };
  fillFinger(out.pinky, forces[0]);
  fillFinger(out.ring, forces[1]);
  fillFinger(out.middle, forces[2]);
  fillFinger(out.index, forces[3]);
  fill(out.thumb.tip, p.tip, forces[4], 0.3);
  fill(out.thumb.finger, p.finger, forces[4], 1.0);
  fill(out.thumb.middle, p.thumb_middle, forces[4], 0.6);
  fill(out.thumb.pad, p.thumb_pad, forces[4], 0.8);
  double grip = 0;
  for (int i = 0; i < kContactDofs; ++i) grip += forces[static_cast<size_t>(i)];
  fill(out.palm, right ? p.palm_right : p.palm_left, grip, 0.25);
  out.capture_time = clock_->toSystem(now);
  if (noise == 0) {
    auto keep = std::make_shared<const HandTactileSensors>(out);
    std::lock_guard<std::mutex> lk(mtx_);
    last_reading_ = std::move(keep);
    last_forces_ = forces;
    last_right_ = right;
  }
  return out;
}

}  // namespace tovak::device
