#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "drivers/common/include/fault_injector.h"
#include "drivers/common/include/motors_info.h"
#include "drivers/common/include/settings_table.h"
#include "drivers/common/include/sim_clock.h"
#include "drivers/common/include/sim_loop.h"
#include "drivers/common/include/sim_motor.h"
#include "drivers/common/include/sim_world.h"
#include "drivers/humanoid_robot/include/cartesian_planner.h"
#include "drivers/humanoid_robot/include/humanoid_kinematics.h"
#include "drivers/humanoid_robot/include/humanoid_robot.h"

namespace tovak::device {

// The robot's settings (XML attributes of the robot element and updateParams).
struct HumanoidSettings {
  double rate_hz = 250.0;
  double deadman_ms = 200.0;
  double limits_scale = 1.0;
  double max_move_s = 120.0;
  std::string tool_frame = "L_HAND";
};

// The body as the shared world sees it: link poses at the measured joint
// positions and the capsules and boxes it is drawn with. It keeps its own
// copy of the joint positions, so the world may outlive the robot.
class HumanoidWorldBody : public tovak::sim::Body {
 public:
  explicit HumanoidWorldBody(const HumanoidKinematics& kin);
  // New measured joint positions (one per joint of the kinematics).
  void setQ(const Eigen::VectorXd& q);
  bool linkPose(const std::string& link, Eigen::Isometry3d& pose) const override;
  void solids(std::vector<tovak::sim::Solid>& out, const std::string& viewer_link) const override;
  uint64_t revision() const override;

 private:
  // The link a link is rigidly fixed to (itself unless a fixed joint joins it to its parent).
  int rigidRoot_(int link) const;

  const HumanoidKinematics kin_;
  mutable std::mutex mtx_;
  Eigen::VectorXd q_;
  std::vector<Eigen::Isometry3d> poses_;
  uint64_t revision_ = 1;
};

// All of the driver's state and behaviour; HumanoidRobot<N> forwards to it.
// Commands check their input and turn it into set-point generators (a joint
// profile per joint, a Cartesian path or jog per chain); the control step on
// the driver's SimLoop advances those, sends the set-points over the buses,
// advances the motors and reads their feedback back.
class HumanoidBody {
 public:
  // `world`, when given, sees the body move (and its camera and hand mounts
  // must name links of it).
  HumanoidBody(const XmlNode& cfg, const std::string& id, std::shared_ptr<tovak::sim::SimClock> clock,
               std::shared_ptr<tovak::sim::World> world = nullptr);
  ~HumanoidBody();

  void init();
  void stop();
  void updateParams(const std::pair<std::string, std::string>& param);
  std::string defaultToolFrame();

  std::vector<std::string> jointNames() const { return kin_.jointNames(); }
  std::vector<std::string> linkNames() const { return kin_.linkNames(); }
  std::unordered_map<std::string, double> jointQ();
  void jointsState(std::vector<JointState>& states);
  void state(RobotState& state);
  void torqueOn();
  void torqueOff();
  void eStop();
  void moveJ(const std::vector<JointPoint>& points, double vel, double acc);
  void moveL(const std::string& base, const std::string& link, const tovak::msgs::Pose3d& pose, double vel, double acc);
  void speedJ(const std::string& joint, RobotJointIndexDirection dir, double vel, double acc);
  void speedL(RobotCartesian axis, RobotJointIndexDirection dir, double vel, double acc, const std::string& tool);
  Eigen::Isometry3d fk(const char* op, const std::string& base, const std::string& link);
  std::vector<double> ik(const std::string& base, const std::string& link, const tovak::msgs::Pose3d& pose);
  HumanoidRobot<14>::LoopStats loopStats();
  bool resting();

  // Only the operations that check for a fault: one for another name would
  // wait for a call that never comes.
  FaultInjector faults{"init",         "start",  "stop",          "getState",  "eStop",          "torqueOn",
                       "torqueOff",    "moveJ",  "moveL",         "speedJ",    "speedL",         "fk",
                       "ik",           "getDOF", "getJointNames", "getJointQ", "getJointsState", "getLinkNames",
                       "getTransform", "step"};

 private:
  using time_point = tovak::sim::SimClock::time_point;

  struct JointRt {
    std::string name;
    MotorsInfo::Group group = MotorsInfo::LEFT_ARM;
    bool enabled = true;
    double min_q = 0, max_q = 0, max_qd = 0, max_qdd = 0;
    std::shared_ptr<SimMotor> motor;
    // Reference generator.
    enum Mode { HOLD, TRAP, CART } mode = HOLD;
    double p = 0, v = 0;                    // set-point
    double target = 0, vmax = 0, amax = 0;  // TRAP
    bool jog = false;
    time_point jog_expiry{};
    MotorFeedback fb;
    std::chrono::system_clock::time_point sampled{};  // when fb was read
  };
  struct CartRt {
    enum Kind { PATH, JOG } kind = PATH;
    int base = 0, link = 0;
    std::vector<HumanoidKinematics::PathJoint> joints;
    // PATH: chain joint positions sampled every table_dt. A path that took
    // over a moving chain first brakes every joint to rest (each towards its
    // own stop point, at its maximum deceleration) and starts from there,
    // once its table has been planned.
    std::vector<Eigen::VectorXd> table;
    double table_dt = 0, t = 0;
    bool braking = false;
    uint64_t ticket = 0;  // names a path whose table is still being planned
    // JOG
    motion::Twist twist = motion::Twist::Zero(), target_twist = motion::Twist::Zero();
    double acc = 0;
    time_point expiry{};
    Eigen::Isometry3d desired = Eigen::Isometry3d::Identity();
  };

  bool step_(time_point now, double dt);                 // the control step; false: everything rests
  void tick_(double dt, time_point now);                 // needs mtx_
  void stepTrap_(JointRt& j, double dt);                 // needs mtx_
  bool stepCart_(CartRt& c, double dt, time_point now);  // needs mtx_; false: finished
  bool still_() const;                                   // needs mtx_; no set-point moves
  void cancelCartOf_(int joint);                         // needs mtx_
  void stopJoint_(JointRt& j);                           // needs mtx_
  double brakeTarget_(const JointRt& j) const;           // needs mtx_; where j rests if it brakes now
  void requireMotion_(const char* op) const;             // needs mtx_
  void requireEnabled_(const char* op, const JointRt& j) const;
  int linkOrThrow_(const char* op, const std::string& name) const;
  std::vector<HumanoidKinematics::PathJoint> chain_(const char* op, int base, int link) const;
  Eigen::VectorXd setpoints_() const;                                  // needs mtx_
  Eigen::VectorXd measured_() const;                                   // needs mtx_
  void limits_(Eigen::VectorXd& lower, Eigen::VectorXd& upper) const;  // needs mtx_
  time_point deadline_(time_point now) const;                          // needs mtx_; end of a jog's window
  double lower_(const JointRt& j) const { return j.min_q * settings_.limits_scale; }
  double upper_(const JointRt& j) const { return j.max_q * settings_.limits_scale; }
  std::string who_() const { return "robot " + id_; }
  void wake_();  // a command gave the loop work (no lock held)
  // Declared before a command's lock, so that the loop is woken once the
  // command has released it, whichever way the command ends.
  struct WakeOnReturn {
    explicit WakeOnReturn(HumanoidBody* b) : body(b) {}
    ~WakeOnReturn() { body->wake_(); }
    HumanoidBody* body;
  };

  const std::string id_;
  const std::shared_ptr<tovak::sim::SimClock> clock_;
  const HumanoidKinematics kin_;
  const int pelvis_;
  const SettingsTable<HumanoidSettings> table_;
  MotorsInfo::Wiring wiring_;
  std::array<int, 128> joint_of_node_{};

  mutable std::mutex mtx_;
  std::vector<JointRt> joints_;
  std::vector<CartRt> carts_;
  bool initialised_ = false;
  bool torque_on_ = false;
  bool estop_ = false;
  bool resting_ = false;
  HumanoidSettings settings_;
  uint64_t next_ticket_ = 0;
  // Loop figures.
  uint64_t ticks_ = 0;
  double ticking_s_ = 0;          // time covered by the ticks
  std::vector<CanFrame> frames_;  // the step's receive buffer
  std::shared_ptr<HumanoidWorldBody> world_body_;

  // Last: stopped first, before anything its step uses goes.
  std::unique_ptr<tovak::sim::SimLoop> loop_;
};

}  // namespace tovak::device
