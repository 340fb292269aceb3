/*
 * Builds the simulated robot's motor wiring from a robot XML element and publishes it under a
 * mutex for later readers. init starts from the built-in joint layout and lets
 * Motors/<Group>/Motor elements override a joint's node id, limits and motor model. Each group
 * element can also set that group's enabled flag. After all overrides it checks that node ids are
 * distinct. It then creates one SimCanbus per group, one SimMotor per joint on its group's bus,
 * and one MotorManager holding them all, and only then swaps these into groups_, joints_ and
 * motor_manager_. The getters take the same mutex and return copies or shared pointers.
 */
#include "drivers/common/include/motors_info.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "drivers/common/include/settings_table.h"

namespace tovak {

using tovak::device::SettingSpec;
using tovak::device::SettingsTable;
using tovak::device::SimCanbus;
using tovak::device::SimMotor;

namespace {

// The attributes of a Motor element that wire its joint; the motor model
// reads the element's other attributes itself.
const SettingsTable<MotorsInfo::JointWiring>& wiringTable() {
  using W = MotorsInfo::JointWiring;
  // Each row maps one XML attribute to a JointWiring field with its accepted range; node is kept
  // to 1 to 127, the same range SimMotor's constructor enforces.
  static const SettingSpec<W> rows[] = {
      {.name = "node", .field = &W::node, .min = 1, .max = 127},
      {.name = "min", .field = &W::min_q, .min = -6.3, .max = 6.3},
      {.name = "max", .field = &W::max_q, .min = -6.3, .max = 6.3},
      {.name = "max_vel", .field = &W::max_qd, .min = 0.01, .max = 20.0},
      {.name = "max_acc", .field = &W::max_qdd, .min = 0.01, .max = 200.0},
  };
  // Built on the first call only; C++11 and later initialise function-local statics once, even
  // under concurrent calls.
  static const SettingsTable<W> table(rows);
  return table;
}

}  // namespace

// Holds 18 joints with node ids 1 to 18. init copies this list before applying overrides, so the
// static itself is not modified.
const std::vector<MotorsInfo::JointWiring>& MotorsInfo::defaultLayout() {
  // Ranges are the joints' mechanical travel from the arm-hanging, head-level
  // zero pose; signs follow the right-hand rule about each joint's axis.
  static const std::vector<JointWiring> layout = {
      {"L_SHOULDER_P", LEFT_ARM, 1, -3.0, 1.0, 3.0, 20.0},  {"L_SHOULDER_R", LEFT_ARM, 2, -0.2, 2.8, 3.0, 20.0},
      {"L_SHOULDER_Y", LEFT_ARM, 3, -2.5, 2.5, 3.0, 20.0},  {"L_ELBOW_P", LEFT_ARM, 4, -2.5, 0.1, 3.0, 20.0},
      {"L_WRIST_Y", LEFT_ARM, 5, -2.8, 2.8, 4.0, 20.0},     {"L_WRIST_P", LEFT_ARM, 6, -1.2, 1.2, 4.0, 20.0},
      {"L_WRIST_R", LEFT_ARM, 7, -1.5, 1.5, 4.0, 20.0},     {"R_SHOULDER_P", RIGHT_ARM, 8, -3.0, 1.0, 3.0, 20.0},
      {"R_SHOULDER_R", RIGHT_ARM, 9, -2.8, 0.2, 3.0, 20.0}, {"R_SHOULDER_Y", RIGHT_ARM, 10, -2.5, 2.5, 3.0, 20.0},
      {"R_ELBOW_P", RIGHT_ARM, 11, -2.5, 0.1, 3.0, 20.0},   {"R_WRIST_Y", RIGHT_ARM, 12, -2.8, 2.8, 4.0, 20.0},
      {"R_WRIST_P", RIGHT_ARM, 13, -1.2, 1.2, 4.0, 20.0},   {"R_WRIST_R", RIGHT_ARM, 14, -1.5, 1.5, 4.0, 20.0},
      {"WAIST_Y", WAIST, 15, -1.0, 1.0, 1.5, 8.0},          {"WAIST_P", WAIST, 16, -0.3, 0.6, 1.5, 8.0},
      {"HEAD_Y", HEAD, 17, -1.3, 1.3, 2.0, 15.0},           {"HEAD_P", HEAD, 18, -0.5, 0.7, 2.0, 15.0},
  };
  return layout;
}

// Indexes the array by the enum value, so group must lie in 0 to kGroups-1; init also uses these
// names to label each group's SimCanbus.
const char* MotorsInfo::groupName(Group group) {
  static const char* names[kGroups] = {"left_arm", "right_arm", "waist", "head"};
  return names[group];
}

// Created on first use and kept for the life of the program; callers get their own shared_ptr to
// the same instance.
std::shared_ptr<MotorsInfo> MotorsInfo::getInstance() {
  static std::shared_ptr<MotorsInfo> instance(new MotorsInfo());
  return instance;
}

void MotorsInfo::init(const XmlNode& robot_cfg) {
  // Prefix for every error message, so a bad element can be traced to its robot.
  const std::string owner = "robot " + robot_cfg.getAttrString("id");
  // Order must match the Group enum, because the index of the matched element is cast to Group
  // below.
  static const char* group_elements[kGroups] = {"LeftArm", "RightArm", "Waist", "Head"};

  // Work on a copy, so a throw anywhere below leaves the published wiring as it was.
  std::vector<JointWiring> specs = defaultLayout();
  // One XML node per joint, parallel to specs by index; a joint that no Motor element names keeps
  // a default-constructed XmlNode.
  std::vector<XmlNode> motor_cfg(specs.size());
  // A group that has no element under Motors stays enabled.
  std::array<bool, kGroups> enabled{true, true, true, true};

  if (robot_cfg.hasChild("Motors")) {
    const XmlNode motors = robot_cfg.getChild("Motors");
    for (const XmlNode& group_el : motors.getChildren()) {
      const std::string gname = group_el.getNodeName();
      if (gname.empty()) continue;  // text between elements
      const auto* g =
          std::find_if(std::begin(group_elements), std::end(group_elements), [&](const char* n) { return gname == n; });
      if (g == std::end(group_elements)) {
        throw std::invalid_argument(owner + ": Motors: unknown group element " + gname +
                                    " (accepted: LeftArm, RightArm, Waist, Head)");
      }
      // The pointer difference is the element's index in group_elements, e.g. "Waist" gives 2,
      // which is WAIST only while the two orders agree.
      const auto group = static_cast<Group>(g - std::begin(group_elements));
      // Only the exact strings "true" and "false" are accepted, so "1" or "True" is refused.
      const std::string en = group_el.getAttrDefault("enabled", "true");
      if (en != "true" && en != "false") {
        throw std::invalid_argument(owner + ": Motors: " + gname + " enabled = '" + en + "' (accepted: true, false)");
      }
      enabled[group] = en == "true";
      for (const XmlNode& m : group_el.getChildren()) {
        const std::string mname = m.getNodeName();
        if (mname.empty()) continue;
        if (mname != "Motor") {
          throw std::invalid_argument(owner + ": Motors: " + gname + " holds unknown element " + mname +
                                      " (accepted: Motor)");
        }
        const std::string joint = m.getAttrString("joint");
        // Matches on both name and group, so a Motor joint="R_ELBOW_P" placed under LeftArm is
        // refused.
        auto it = std::find_if(specs.begin(), specs.end(),
                               [&](const JointWiring& s) { return s.name == joint && s.group == group; });
        if (it == specs.end()) {
          // Builds the comma-separated list of this group's joint names for the error message.
          std::string names;
          for (const auto& s : specs)
            if (s.group == group) names += (names.empty() ? "" : ", ") + s.name;
          throw std::invalid_argument(owner + ": Motors: " + gname + " has no joint '" + joint +
                                      "' (accepted: " + names + ")");
        }
        const std::string who = owner + " joint " + joint;
        // Range-checks the wiring attributes that are present and writes them into this joint's
        // entry in specs.
        wiringTable().readRowAttributes(who, *it, m.getAllAttr());
        // A cross-field check that the per-row ranges cannot express; equal min and max are
        // refused too.
        if (it->min_q >= it->max_q) {
          throw std::invalid_argument(who + ": min " + device::formatNumber(it->min_q) + " must be below max " +
                                      device::formatNumber(it->max_q));
        }
        // A second Motor element for the same joint replaces the stored node and applies its
        // attributes on top of the earlier ones.
        motor_cfg[static_cast<size_t>(it - specs.begin())] = m;
      }
    }
  }
  // Checked only after all overrides, because moving one joint's node can collide with another
  // joint's default, e.g. setting L_ELBOW_P to node 5 clashes with L_WRIST_Y.
  std::set<int> nodes;
  for (const auto& s : specs) {
    if (!nodes.insert(s.node).second) {
      throw std::invalid_argument(owner + ": Motors: node id " + std::to_string(s.node) + " of joint " + s.name +
                                  " is used twice");
    }
  }

  // Build everything before publishing it, so a failure leaves the old wiring.
  GroupWiring groups[kGroups];
  // A fresh manager per init, so readers holding the old one keep a complete set of motors.
  auto manager = std::make_shared<device::MotorManager>();
  for (int g = 0; g < kGroups; ++g) {
    groups[g].canbus = std::make_shared<SimCanbus>(robot_cfg, groupName(static_cast<Group>(g)));
    groups[g].canbus->init();
    groups[g].canbus->start();
    groups[g].enabled = enabled[static_cast<size_t>(g)];
  }
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& s = specs[i];
    auto& gw = groups[s.group];
    // Starts at 0 when 0 lies within the limits, otherwise at the nearer limit; e.g. limits 0.2 to
    // 1.0 give a start of 0.2.
    const double start = std::clamp(0.0, s.min_q, s.max_q);
    auto motor = SimMotor::create(motor_cfg[i], static_cast<uint8_t>(s.node), s.name, gw.canbus, start);
    // Limits reach the simulated drive as control frames sent on the group's bus.
    motor->setLimitQ(s.min_q, s.max_q);
    motor->setLimitQd(s.max_qd);
    manager->addMotor(motor);
    // motor_cfgs and joints of a group are appended in specs order, so both lists line up index by
    // index.
    gw.motor_cfgs.push_back(motor_cfg[i]);
    gw.joints.push_back(s.name);
  }

  // All three members are replaced under one lock, after everything above has succeeded.
  std::lock_guard<std::mutex> lk(mtx_);
  for (int g = 0; g < kGroups; ++g) groups_[g] = std::move(groups[g]);
  joints_ = std::move(specs);
  motor_manager_ = std::move(manager);
}

// Returns an empty map before the first successful init. The manager pointer is copied first, so
// mtx_ is not held while the motors are read.
std::unordered_map<std::string, double> MotorsInfo::getJointsQ() {
  std::shared_ptr<device::MotorManager> manager = getMotorManager();
  std::unordered_map<std::string, double> q;
  if (!manager) return q;
  for (const auto& [name, motor] : manager->motorsMap()) q[name] = motor->getQ();
  return q;
}

std::shared_ptr<tovak::device::MotorManager> MotorsInfo::getMotorManager() {
  std::lock_guard<std::mutex> lk(mtx_);
  return motor_manager_;
}

std::vector<std::string> MotorsInfo::groupJoints(Group group) {
  std::lock_guard<std::mutex> lk(mtx_);
  return groups_[group].joints;
}

std::shared_ptr<tovak::device::AbstractCanbus> MotorsInfo::canbus(Group group) {
  std::lock_guard<std::mutex> lk(mtx_);
  return groups_[group].canbus;
}

std::vector<XmlNode> MotorsInfo::motorConfigs(Group group) {
  std::lock_guard<std::mutex> lk(mtx_);
  return groups_[group].motor_cfgs;
}

bool MotorsInfo::enabled(Group group) {
  std::lock_guard<std::mutex> lk(mtx_);
  return groups_[group].enabled;
}

// Becomes true with the first init that completes.
bool MotorsInfo::wired() {
  std::lock_guard<std::mutex> lk(mtx_);
  return motor_manager_ != nullptr;
}

// Taken under one lock, so the manager, buses, flags and joints all come from the same init;
// separate getter calls may span two inits.
MotorsInfo::Wiring MotorsInfo::wiring() {
  std::lock_guard<std::mutex> lk(mtx_);
  Wiring w;
  w.manager = motor_manager_;
  for (int g = 0; g < kGroups; ++g) {
    w.buses[static_cast<size_t>(g)] = groups_[g].canbus;
    w.enabled[static_cast<size_t>(g)] = groups_[g].enabled;
  }
  w.joints = joints_;
  return w;
}

}  // namespace tovak
