#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "drivers/common/include/sim_clock.h"
#include "drivers/common/include/sim_loop.h"

class XmlNode;

namespace tovak::sim {

// Colour of a surface, 0..1 per channel.
struct Colour {
  float r = 0.5f, g = 0.5f, b = 0.5f;
};

// A solid shape placed in PELVIS_S (x forward, y left, z up, metres).
// Sphere: radius half.x(). Box: half extents. Cylinder: radius half.x(),
// half height half.z() along its local z. Capsule: radius half.x(), a
// segment from local (0, 0, -half.z()) to (0, 0, half.z()).
struct Solid {
  enum Kind { kSphere, kBox, kCylinder, kCapsule } kind = kBox;
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  Eigen::Vector3d half = Eigen::Vector3d::Zero();
  Colour colour;
};

// The robot as the world sees it: where its links are and the simple shapes
// (capsules, boxes) its body is drawn with. Implemented by the robot driver;
// the world keeps only a weak reference, so a robot may go away first.
class Body {
 public:
  virtual ~Body() = default;
  // Pose of `link` in PELVIS_S at the present measured joint positions;
  // false when the body has no such link.
  virtual bool linkPose(const std::string& link, Eigen::Isometry3d& pose) const = 0;
  // Appends the body's shapes at their present poses, leaving out those
  // rigidly fixed to `viewer_link` (a camera does not see its own housing).
  virtual void solids(std::vector<Solid>& out, const std::string& viewer_link) const = 0;
  // Changes whenever a link moved.
  virtual uint64_t revision() const = 0;
};

// Where a camera sits: a link of the body and the camera's pose in it. The
// image is taken in the optical frame: x right, y down, z forward (along the
// view), which is the mount frame turned so that the link's x (forward)
// becomes the optical z, its y (left) the optical -x and its z (up) the
// optical -y.
struct CameraMount {
  std::string device;
  std::string link = "PELVIS_S";
  Eigen::Isometry3d offset = Eigen::Isometry3d::Identity();
  int noise = 3;        // colour noise: uniform, up to this many counts per channel
  int depth_noise = 2;  // depth noise: uniform, up to this many millimetres
};

// Where a hand sits: the link its palm centre is (L_HAND / R_HAND).
struct HandMount {
  std::string device;
  std::string link;
};

// The table: a slab on four legs. Its top is at `top`; x/y give the centre
// of the top, `length` runs along x and `width` along y.
struct TableLayout {
  double x = 0.45, y = 0.0, top = 0.10;
  double length = 0.40, width = 0.90;
  Colour colour{0.55f, 0.38f, 0.22f};
};

struct ObjectLayout {
  std::string id;
  Solid::Kind shape = Solid::kSphere;  // sphere, box or cylinder
  double size = 0.06;                  // diameter (sphere, cylinder) or edge (box), m
  double height = 0.0;                 // cylinder and box height; 0 = size
  Colour colour;
  double x = 0.0, y = 0.0, yaw = 0.0;  // standing on the table top
};

struct Scene {
  double floor = -0.80;  // height of the floor in PELVIS_S
  TableLayout table;
  std::vector<ObjectLayout> objects;
  std::vector<CameraMount> cameras;
  std::vector<HandMount> hands;
};

// The one simulated world the simulated drivers share: the robot's body (as
// its driver moves it), a table, objects on it, the cameras' mounts and the
// hands that can hold objects. Positions are in PELVIS_S.
//
// Objects rest where they are put. A hand that closes on an object holds it
// (it then moves with the hand's link); released, it falls under gravity to
// the table top, or the floor when it is not above the table, and rests.
// Objects never sink into the table: one held below the table top slides up
// in the hand. Arms and hands pass through objects they sweep (no pushing),
// and objects do not stack.
//
// Falls are stepped on the world's own SimLoop (100 Hz on the clock it was
// given); with nothing falling the loop rests and costs nothing.
//
// The server builds the world from the configuration's World element and
// installs it; drivers built after that find it through installed(). Tests
// give a driver the world they built instead.
class World {
 public:
  static constexpr double kGravity = 9.81;
  // The hand: fingers close along the hand link's y axis (fingers on +y, the
  // thumb on -y); the gap between finger pads and thumb is kOpenGap with the
  // DOFs open (stroke 0) and shrinks linearly to 0 at stroke 2000. An object
  // is between the fingers when its centre lies within kGraspZone (half
  // extents) of kGraspCentre, in the hand link's frame.
  static constexpr double kOpenGap = 0.11;
  static const Eigen::Vector3d kGraspCentre;
  static const Eigen::Vector3d kGraspZone;

  World(Scene scene, std::shared_ptr<SimClock> clock);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Reads a World element; throws std::invalid_argument naming the element
  // and the attribute for an unknown attribute or element, a bad value, an
  // object that does not stand on the table, or two things with one id.
  static Scene parse(const XmlNode& element);

  // The process-wide world; null when the configuration has none.
  static void install(std::shared_ptr<World> world);
  static std::shared_ptr<World> installed();

  const Scene& scene() const { return scene_; }
  const std::shared_ptr<SimClock>& clock() const { return clock_; }

  void attachBody(const std::shared_ptr<const Body>& body);

  // ---- cameras
  // The mount of `camera`; null when the world does not place it.
  const CameraMount* cameraMount(const std::string& camera) const;
  struct View {
    Eigen::Isometry3d camera = Eigen::Isometry3d::Identity();  // optical frame in PELVIS_S
    std::vector<Solid> fixed;                                  // what stands still: table, resting objects
    std::vector<Solid> moving;                                 // the body, the hands, held and falling objects
    uint64_t fixed_key = 0;                                    // changes when `fixed` changes
    uint64_t moving_key = 0;                                   // changes when `moving` changes
    double floor = 0;                                          // height of the room's floor
  };
  // What `camera` sees now; false when the world does not place it.
  bool view(const std::string& camera, View& out) const;
  // Pose in PELVIS_S of a link of the body (PELVIS_S itself without one).
  bool linkPose(const std::string& link, Eigen::Isometry3d& pose) const;

  // ---- hands
  const HandMount* handMount(const std::string& hand) const;
  struct Between {
    std::string object;  // empty: nothing between the fingers
    double width = 0;    // the object's extent along the closing axis, m
  };
  // The object between the fingers of `hand`: the one it holds, else the
  // nearest free object in the grasp zone that fits the open hand.
  Between between(const std::string& hand) const;
  // The hand's finger gaps (for drawing) and whether it grips `object`
  // (empty: it grips nothing, and lets go of what it held).
  void setHand(const std::string& hand, double finger_gap, double thumb_gap, const std::string& object);

  // ---- objects
  struct ObjectState {
    std::string id;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // centre, PELVIS_S
    std::string held_by;                                 // hand id, empty when free
    bool falling = false;
  };
  std::vector<ObjectState> objects() const;
  // True while nothing falls (the world's loop rests).
  bool resting() const;

 private:
  struct Object {
    ObjectLayout layout;
    Eigen::Isometry3d pose;  // when free
    Eigen::Isometry3d grip;  // in the holding hand's link frame
    std::string held_by;
    double vz = 0;
    bool falling = false;
  };
  struct HandState {
    double finger_gap = kOpenGap, thumb_gap = kOpenGap;
  };

  bool step_(double dt);
  Eigen::Isometry3d poseOf_(const Object& o) const;  // mtx_ held
  Solid solidOf_(const Object& o, const Eigen::Isometry3d& pose) const;
  double halfHeight_(const Object& o) const;
  double support_(const Eigen::Vector3d& p) const;  // surface under p
  bool bodyLink_(const std::string& link, Eigen::Isometry3d& pose) const;
  std::shared_ptr<const Body> body_() const;

  const Scene scene_;
  const std::shared_ptr<SimClock> clock_;
  mutable std::mutex mtx_;
  std::weak_ptr<const Body> body_ref_;
  std::vector<Object> objects_;
  std::vector<HandState> hands_;  // by index of scene_.hands
  uint64_t revision_ = 1;         // anything changed
  uint64_t fixed_revision_ = 1;   // what stands still changed
  // Last: stopped first, before anything its step uses goes.
  std::unique_ptr<SimLoop> loop_;
};

}  // namespace tovak::sim
