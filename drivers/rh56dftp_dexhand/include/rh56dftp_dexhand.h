#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devices/dexhand/abstract_dexhand.h"
#include "drivers/common/include/fault_injector.h"
#include "drivers/common/include/settings_table.h"
#include "drivers/common/include/sim_loop.h"
#include "drivers/common/include/sim_world.h"
#include "tovak/config/dexhand_config/dexhand_config.pb.h"

namespace tovak::device {

// Simulated RH56DFTP six-DOF hand with tactile sensors.
//
// DOFs: 0 little, 1 ring, 2 middle, 3 index, 4 thumb bend, 5 thumb rotation.
// Units (the hand's integer registers):
//   angle     0..1000, 1000 = open (finger stretched / thumb turned out), 0 = closed
//   position  0..2000 actuator stroke, 0 = open; position = 2 * (1000 - angle)
//   speed     0..1000 commanded speed; 1000 moves the whole stroke in 0.8 s,
//             0 holds the DOF; reported speed is the current motion (0 at rest)
//   force     0..3000 force limit in grams-force; reported force is the
//             contact force on the simulated object
//   current   mA; temperature degrees Celsius
// In every command vector -1 leaves the DOF unchanged; any other value
// outside the range is refused and the whole command ignored.
//
// A simulated cylinder sits between the fingers: DOFs 0-4 touch it at the
// stroke position `object_position`; pressing further costs
// `object_stiffness` gf per position unit. A hand placed in the shared world
// has no cylinder: DOFs 0-4 touch the world object between its fingers (from
// the hand link's pose) at the stroke where the finger gap equals the
// object's width (World::kOpenGap open, 0 at stroke 2000), a gripped object
// moves with the hand, and one let go falls; with nothing there the hand
// closes fully and feels nothing. A DOF stops where its contact force
// reaches its force limit. The contact forces drive the tactile readings
// (0..4095 per cell) of the parts that press on the object.
//
// Time: the motion advances on a simulation loop, `update_rate_hz` steps a
// second on the clock given to the constructor, from init() on. Once every DOF
// has arrived the loop rests (costing nothing) until the next command, and
// the temperatures, which only relax at constant current then, are worked out
// in closed form when read.
//
// Tactile readings are taken when read, from the contact forces of the last
// step (plus fresh noise when `tactile_noise` is set), so a resting hand still
// reads like a live sensor and nobody pays for readings no one asks for.
// capture_time is the moment of that reading. sensorSnapshot() is the copy for
// any thread; getSensorData() swaps a fresh reading into the record whose
// reference it returns.
class RH56DFTPDexhand : public AbstractDexHand {
 public:
  static constexpr int kDofs = 6;

  // Error bits of a DOF, as the hand reports them in `error`.
  enum ErrorBit : int {
    kLockedRotor = 1,
    kOverTemperature = 2,
    kOverCurrent = 4,
    kMotorAbnormal = 8,
    kCommunication = 16,
  };

  // A hand that `world` places (a Hand element with its id; the installed
  // world unless a test brings its own) closes on the world's objects
  // between its fingers instead of the cylinder: see the class comment.
  explicit RH56DFTPDexhand(const XmlNode& cfg,
                           std::shared_ptr<tovak::sim::SimClock> clock = tovak::sim::SimClock::steady(),
                           std::shared_ptr<tovak::sim::World> world = tovak::sim::World::installed());
  explicit RH56DFTPDexhand(const tovak::config::RH56DFTPDexHandConfig& cfg,
                           std::shared_ptr<tovak::sim::SimClock> clock = tovak::sim::SimClock::steady(),
                           std::shared_ptr<tovak::sim::World> world = tovak::sim::World::installed());
  ~RH56DFTPDexhand() override;
  RH56DFTPDexhand(const RH56DFTPDexhand&) = delete;
  RH56DFTPDexhand& operator=(const RH56DFTPDexhand&) = delete;

  // Powers the hand up: starts its simulation loop. Once only.
  void init() override;
  // Nothing to start beyond init(); refused before it.
  void start() override;
  // Halts every DOF where it is; later commands move it again. Idempotent.
  void stop() override;
  void updateParams(const std::pair<std::string, std::string>& param) override;

  void getState(DexHandState& state) override;
  void setPositions(const std::vector<int>& positions) override;
  void setAngles(const std::vector<int>& angles) override;
  void setVelocities(const std::vector<int>& speeds) override;
  void setPresetAct(int act) override;
  // Runs the preset action at once, like setPresetAct.
  void execPresetAct(int act) override;
  void setForce(const std::vector<int>& forces) override;
  HandTactileSensors& getSensorData() override;
  HandTactileSensors sensorSnapshot() override;

  // True while the simulation sleeps: every DOF has arrived (or is held) and
  // no command came since.
  bool resting() const { return loop_->resting(); }

  // Preset actions: number -> six target angles.
  static const std::vector<std::pair<int, std::array<int, kDofs>>>& presets();
  // The texts of the set bits of `error`, lowest bit first.
  static std::vector<std::string> errorTexts(int error);

 private:
  struct Settings {
    std::string side = "right";
    std::string serial_port = "/dev/ttyUSB0";
    std::string baudrate = "115200";  // one of the standard rates; unused in simulation
    int update_rate_hz = 100;
    int default_speed = 1000;
    int default_force = 1000;
    std::string object = "true";  // a switch: true/false, on/off, yes/no, 1/0
    int object_position = 1000;
    int object_stiffness = 20;
    int tactile_noise = 0;
  };

  struct Dof {
    double position = 0;  // stroke, 0..2000
    double target = 0;
    int speed = 1000;
    int force_limit = 1000;
    double force = 0;  // gf
    double current = 0;
    double temperature = 30;
    bool moving = false;
    int error = 0;
  };

  enum class Quantity { kPosition, kAngle, kSpeed, kForce };

  static const SettingsTable<Settings>& settingsTable();
  std::string owner_() const { return "hand " + id_; }
  void finishConstruction_(const Settings& s);
  void command_(const char* operation, Quantity q, const std::vector<int>& values);
  void apply_(const char* operation, Quantity q, const std::vector<int>& values);  // caller holds mtx_
  void preset_(const char* operation, int act);
  void requireInitialised_(const char* operation) const;
  bool step_(tovak::sim::SimClock::time_point now, double dt);
  // A reading of every tactile part, taken now.
  HandTactileSensors readTactile_();

  const std::shared_ptr<tovak::sim::SimClock> clock_;
  // Set only when the world places this hand.
  std::shared_ptr<tovak::sim::World> world_;
  mutable std::mutex mtx_;
  bool initialised_ = false;
  Settings settings_;
  std::array<Dof, kDofs> dofs_{};
  FaultInjector faults_{"init",      "start",         "stop",     "updateParams", "getState",      "setPositions",
                        "setAngles", "setVelocities", "setForce", "setPresetAct", "execPresetAct", "getSensorData"};
  tovak::sim::SimClock::time_point thermal_at_;  // the temperatures are those of this time
  std::atomic<uint32_t> noise_draws_{0};         // seeds each reading's noise
  // The last reading without noise and the forces and side it was taken from.
  std::shared_ptr<const HandTactileSensors> last_reading_;
  std::array<double, kDofs> last_forces_{};
  bool last_right_ = true;
  // Last: destroyed first, so no step runs once the members it uses are gone.
  std::unique_ptr<tovak::sim::SimLoop> loop_;
};

}  // namespace tovak::device
