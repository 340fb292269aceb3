/*
 * Loads a table-top scene from an XML world element, validates it and simulates it: objects rest
 * on the table or floor, fall under gravity once released, and can be carried by hands attached to
 * links of a robot body. parse turns the XML into a Scene, the constructor checks it against the
 * table and starts a SimLoop that calls step_ for falling objects, and attachBody supplies the
 * body whose link poses place cameras, hands and held objects. view builds the solids one camera
 * sees, while between and setHand implement grasping. All object and hand state is guarded by
 * mtx_, and revision_ and fixed_revision_ are bumped whenever moving or resting geometry changes.
 */
#include "drivers/common/include/sim_world.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "common/utils/xml_parser/xml_parser.h"
#include "drivers/common/include/settings_table.h"

namespace tovak::sim {

using tovak::device::formatNumber;
using tovak::device::parseDouble;
using tovak::device::parseInteger;
using tovak::device::refuseSetting;
using tovak::device::refuseUnknownSetting;

// Centre of the grasp zone in the hand link's frame, 8 cm along its -z axis; the finger plate
// drawn in view sits at the same depth.
const Eigen::Vector3d World::kGraspCentre(0.0, 0.0, -0.08);
// Half extents of the box around kGraspCentre that an object's centre must lie in to be graspable;
// between compares each local coordinate's magnitude against them.
const Eigen::Vector3d World::kGraspZone(0.04, 0.05, 0.04);

namespace {

// The optical frame (x right, y down, z forward) in the mount frame (x
// forward, y left, z up).
Eigen::Matrix3d opticalInMount() {
  // Each column is one optical axis written in mount coordinates: optical x is mount -y, optical y
  // is mount -z and optical z is mount x. view right-multiplies by this, so a camera looks along
  // its mount's x axis.
  Eigen::Matrix3d r;
  r.col(0) = Eigen::Vector3d(0, -1, 0);
  r.col(1) = Eigen::Vector3d(0, 0, -1);
  r.col(2) = Eigen::Vector3d(1, 0, 0);
  return r;
}

// Built once on first use; being a std::map, its names come out alphabetically when listed in the
// colour error message.
const std::map<std::string, Colour>& namedColours() {
  static const std::map<std::string, Colour> colours = {
      {"red", {0.85f, 0.08f, 0.08f}},    {"green", {0.10f, 0.70f, 0.15f}},  {"blue", {0.10f, 0.25f, 0.85f}},
      {"yellow", {0.90f, 0.80f, 0.10f}}, {"orange", {0.95f, 0.50f, 0.08f}}, {"purple", {0.55f, 0.15f, 0.65f}},
      {"white", {0.92f, 0.92f, 0.92f}},  {"black", {0.08f, 0.08f, 0.08f}},  {"grey", {0.50f, 0.50f, 0.50f}},
      {"brown", {0.55f, 0.38f, 0.22f}},
  };
  return colours;
}

// Accepts a name from namedColours or "#rrggbb" in hex of either case, each channel scaled to
// 0..1. For example "#ff8000" gives 255, 128 and 0, so 1.0, about 0.502 and 0.0. It returns false
// for any other length, a missing '#' or a non-hex digit, and then leaves *out unchanged.
bool parseColour(const std::string& text, Colour* out) {
  const auto& named = namedColours();
  auto it = named.find(text);
  if (it != named.end()) {
    *out = it->second;
    return true;
  }
  if (text.size() != 7 || text[0] != '#') return false;
  unsigned v[3];
  for (int i = 0; i < 3; ++i) {
    v[i] = 0;
    for (int k = 1; k <= 2; ++k) {
      // Character 1 + 2i is the high digit of channel i and 2 + 2i its low digit.
      const char c = text[static_cast<size_t>(1 + 2 * i + k - 1)];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      v[i] = v[i] * 16 + d;
    }
  }
  *out = {v[0] / 255.0f, v[1] / 255.0f, v[2] / 255.0f};
  return true;
}

// The attributes of one element, each read once; anything left over is refused.
class Attrs {
 public:
  // Every attribute name not in accepted is passed to refuseUnknownSetting as soon as the element
  // is read, so a misspelled attribute is reported even if nothing ever asks for it.
  Attrs(const XmlNode& node, std::string owner, std::vector<std::string> accepted)
      : attrs_(node.getAllAttrMap()), owner_(std::move(owner)), accepted_(std::move(accepted)) {
    for (const auto& [name, value] : attrs_) {
      if (std::find(accepted_.begin(), accepted_.end(), name) == accepted_.end()) {
        refuseUnknownSetting(owner_, name, accepted_);
      }
    }
  }

  bool has(const std::string& name) const { return attrs_.count(name) != 0; }

  // A missing attribute yields def. A present one must parse and lie in [lo, hi], both ends
  // inclusive, or it goes to refuseSetting together with the accepted range.
  double number(const std::string& name, double def, double lo, double hi) const {
    auto it = attrs_.find(name);
    if (it == attrs_.end()) return def;
    double v = 0;
    if (!parseDouble(it->second, &v) || v < lo || v > hi) {
      refuseSetting(owner_, name, it->second, "a number from " + formatNumber(lo) + " to " + formatNumber(hi));
    }
    return v;
  }

  int integer(const std::string& name, int def, int lo, int hi) const {
    auto it = attrs_.find(name);
    if (it == attrs_.end()) return def;
    // Parsed as long long and range-checked before narrowing, so the cast to int cannot overflow
    // when lo and hi are ints.
    long long v = 0;
    if (!parseInteger(it->second, &v) || v < lo || v > hi) {
      refuseSetting(owner_, name, it->second, "an integer from " + formatNumber(lo) + " to " + formatNumber(hi));
    }
    return static_cast<int>(v);
  }

  Colour colour(const std::string& name, Colour def) const {
    auto it = attrs_.find(name);
    if (it == attrs_.end()) return def;
    Colour c;
    if (!parseColour(it->second, &c)) {
      std::string names;
      // The hint lists every named colour, followed by "or #rrggbb".
      for (const auto& [n, _] : namedColours()) names += n + ", ";
      refuseSetting(owner_, name, it->second, names + "or #rrggbb");
    }
    return c;
  }

  std::string text(const std::string& name, const std::string& def) const {
    auto it = attrs_.find(name);
    return it == attrs_.end() ? def : it->second;
  }

  const std::string& owner() const { return owner_; }

 private:
  std::map<std::string, std::string> attrs_;
  std::string owner_;
  std::vector<std::string> accepted_;
};

// The id must be present and unique among elements of the same kind. An Object and a Camera may
// share an id because each kind has its own set.
std::string requireId(const XmlNode& node, const std::string& kind, std::set<std::string>& seen) {
  const std::string id = node.getAttrString("id");
  if (id.empty()) throw std::invalid_argument("world: a " + kind + " element has no id");
  if (!seen.insert(id).second) throw std::invalid_argument("world: two " + kind + " elements have the id " + id);
  return id;
}

// Half extents of an upright object's footprint on the table (x, y).
Eigen::Vector2d footprint(const ObjectLayout& o) {
  // Spheres and cylinders look the same from above at any yaw, so their half footprint is size/2
  // on both axes.
  if (o.shape != Solid::kBox) return Eigen::Vector2d::Constant(o.size / 2);
  const double c = std::fabs(std::cos(o.yaw)), s = std::fabs(std::sin(o.yaw));
  const double h = o.size / 2;
  // The bounding square of a rotated square. For example size 0.1 at yaw pi/4 gives 0.05 * (0.707
  // + 0.707), about 0.071, on both x and y.
  return {h * (c + s), h * (s + c)};
}

}  // namespace

// ---------------------------------------------------------------- parsing

Scene World::parse(const XmlNode& element) {
  Scene scene;
  // The world element itself accepts only floor, which must lie between -3 and 0.
  const Attrs world(element, "world", {"floor"});
  scene.floor = world.number("floor", scene.floor, -3.0, 0.0);
  std::set<std::string> object_ids, camera_ids, hand_ids;
  bool table_seen = false;
  for (const XmlNode& child : element.getChildren()) {
    const std::string kind = child.getNodeName();
    if (kind == "Table") {
      // At most one Table is allowed; without one, the defaults in scene.table apply.
      if (table_seen) throw std::invalid_argument("world: more than one Table element");
      table_seen = true;
      const Attrs a(child, "world table", {"x", "y", "top", "length", "width", "color"});
      TableLayout& t = scene.table;
      t.x = a.number("x", t.x, -3, 3);
      t.y = a.number("y", t.y, -3, 3);
      t.top = a.number("top", t.top, -3, 1);
      t.length = a.number("length", t.length, 0.1, 3);
      t.width = a.number("width", t.width, 0.1, 3);
      t.colour = a.colour("color", t.colour);
    } else if (kind == "Object") {
      const std::string id = requireId(child, "Object", object_ids);
      // id is in the accepted list because requireId has already read it, and Attrs would
      // otherwise report it as unknown.
      const Attrs a(child, "world object " + id, {"id", "shape", "size", "height", "color", "x", "y", "yaw"});
      ObjectLayout o;
      o.id = id;
      const std::string shape = a.text("shape", "sphere");
      if (shape == "sphere") {
        o.shape = Solid::kSphere;
      } else if (shape == "box") {
        o.shape = Solid::kBox;
      } else if (shape == "cylinder") {
        o.shape = Solid::kCylinder;
      } else {
        refuseSetting(a.owner(), "shape", shape, "one of sphere, box, cylinder");
      }
      o.size = a.number("size", o.size, 0.01, 0.3);
      // A height of 0 means unset; the World constructor then uses size as the height.
      o.height = a.number("height", 0.0, 0.0, 0.5);
      if (o.shape == Solid::kSphere && a.has("height")) {
        throw std::invalid_argument(a.owner() + ": a sphere has no height (its size is its diameter)");
      }
      o.colour = a.colour("color", o.colour);
      o.x = a.number("x", 0.0, -3, 3);
      o.y = a.number("y", 0.0, -3, 3);
      o.yaw = a.number("yaw", 0.0, -M_PI, M_PI);
      scene.objects.push_back(o);
    } else if (kind == "Camera") {
      const std::string id = requireId(child, "Camera", camera_ids);
      const Attrs a(child, "world camera " + id,
                    {"id", "link", "x", "y", "z", "rx", "ry", "rz", "noise", "depth_noise"});
      CameraMount m;
      m.device = id;
      m.link = a.text("link", m.link);
      if (m.link.empty()) refuseSetting(a.owner(), "link", m.link, "a link of the robot");
      // The mount offset relative to the link: translation limited to 1 m per axis and angles to
      // plus or minus pi.
      const double x = a.number("x", 0, -1, 1), y = a.number("y", 0, -1, 1), z = a.number("z", 0, -1, 1);
      const double rx = a.number("rx", 0, -M_PI, M_PI), ry = a.number("ry", 0, -M_PI, M_PI),
                   rz = a.number("rz", 0, -M_PI, M_PI);
      m.offset = Eigen::Isometry3d::Identity();
      m.offset.translation() = Eigen::Vector3d(x, y, z);
      // The rotation is Rz * Ry * Rx, so a vector is turned about x first, then y, then z. For
      // example rz = pi/2 alone turns the mount's forward x axis onto the link's y axis.
      m.offset.linear() =
          (Eigen::AngleAxisd(rz, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(ry, Eigen::Vector3d::UnitY()) *
           Eigen::AngleAxisd(rx, Eigen::Vector3d::UnitX()))
              .toRotationMatrix();
      m.noise = a.integer("noise", m.noise, 0, 50);
      m.depth_noise = a.integer("depth_noise", m.depth_noise, 0, 50);
      scene.cameras.push_back(m);
    } else if (kind == "Hand") {
      const std::string id = requireId(child, "Hand", hand_ids);
      const Attrs a(child, "world hand " + id, {"id", "link"});
      HandMount h;
      h.device = id;
      // A hand has no default link, so an omitted link is refused just like an empty one.
      h.link = a.text("link", "");
      if (h.link.empty()) refuseSetting(a.owner(), "link", h.link, "a link of the robot (L_HAND, R_HAND)");
      scene.hands.push_back(h);
    } else {
      throw std::invalid_argument("world: unknown element <" + kind + "> (accepted: Table, Object, Camera, Hand)");
    }
  }
  return scene;
}

// ---------------------------------------------------------------- the world

namespace {
// A single process-wide World slot that install replaces and installed reads, both under
// g_installed_mtx.
std::mutex g_installed_mtx;
std::shared_ptr<World> g_installed;
}  // namespace

void World::install(std::shared_ptr<World> world) {
  std::lock_guard<std::mutex> lk(g_installed_mtx);
  g_installed = std::move(world);
}

std::shared_ptr<World> World::installed() {
  std::lock_guard<std::mutex> lk(g_installed_mtx);
  return g_installed;
}

// Without a clock, the steady SimClock is used.
World::World(Scene scene, std::shared_ptr<SimClock> clock)
    : scene_(std::move(scene)), clock_(clock ? std::move(clock) : SimClock::steady()) {
  const TableLayout& t = scene_.table;
  if (t.top <= scene_.floor) {
    throw std::invalid_argument("world table: setting top = '" + formatNumber(t.top) +
                                "' is not valid (accepted: above the floor at " + formatNumber(scene_.floor) + ")");
  }
  // The table's extent on x and y. For example x = 0.5 and length = 1 gives 0 to 1, so a sphere of
  // size 0.1 at x = 0.97 is refused because 0.97 + 0.05 > 1.
  const double x0 = t.x - t.length / 2, x1 = t.x + t.length / 2;
  const double y0 = t.y - t.width / 2, y1 = t.y + t.width / 2;
  for (const ObjectLayout& s : scene_.objects) {
    const Eigen::Vector2d f = footprint(s);
    if (s.x - f.x() < x0 || s.x + f.x() > x1 || s.y - f.y() < y0 || s.y + f.y() > y1) {
      throw std::invalid_argument("world object " + s.id + " at (" + formatNumber(s.x) + ", " + formatNumber(s.y) +
                                  ") is not on the table (its footprint must lie within x " + formatNumber(x0) +
                                  " to " + formatNumber(x1) + ", y " + formatNumber(y0) + " to " + formatNumber(y1) +
                                  ")");
    }
    Object o;
    o.layout = s;
    // Spheres and objects with no height given become as tall as they are wide.
    if (o.layout.height <= 0) o.layout.height = s.size;
    o.pose = Eigen::Isometry3d::Identity();
    o.pose.linear() = Eigen::AngleAxisd(s.yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    // Each object starts upright with its base on the table top, turned by its yaw about z.
    o.pose.translation() = Eigen::Vector3d(s.x, s.y, t.top + halfHeight_(o));
    o.grip = Eigen::Isometry3d::Identity();
    objects_.push_back(o);
  }
  // hands_ is kept index-aligned with scene_.hands; setHand relies on this to find a hand's state
  // from its mount pointer.
  hands_.resize(scene_.hands.size());
  // The loop is created and started last, because its callback reaches objects_ through this and
  // must find them complete.
  loop_ = std::make_unique<SimLoop>(
      clock_, "world", 100.0, [this](SimClock::time_point, double dt) { return step_(dt); }, 0.05);
  loop_->start();
}

// The loop is stopped first, so step_ cannot run on a World that is being destroyed.
World::~World() { loop_->stop(); }

// Every camera and hand link is checked against the new body before anything is stored, so a
// failed attach leaves the previous body in place. The revision bump makes every view's moving key
// change.
void World::attachBody(const std::shared_ptr<const Body>& body) {
  Eigen::Isometry3d pose;
  for (const auto& m : scene_.cameras) {
    if (!body->linkPose(m.link, pose)) {
      throw std::invalid_argument("world camera " + m.device + ": setting link = '" + m.link +
                                  "' is not valid (accepted: a link of the robot)");
    }
  }
  for (const auto& h : scene_.hands) {
    if (!body->linkPose(h.link, pose)) {
      throw std::invalid_argument("world hand " + h.device + ": setting link = '" + h.link +
                                  "' is not valid (accepted: a link of the robot)");
    }
  }
  std::lock_guard<std::mutex> lk(mtx_);
  body_ref_ = body;
  ++revision_;
}

// The stored reference is locked on each use, so this may return null when no body is attached or
// the body is gone.
std::shared_ptr<const Body> World::body_() const { return body_ref_.lock(); }

bool World::bodyLink_(const std::string& link, Eigen::Isometry3d& pose) const {
  // PELVIS_S is the world frame itself, so it resolves to the identity even with no body attached.
  if (link == "PELVIS_S") {
    pose = Eigen::Isometry3d::Identity();
    return true;
  }
  auto body = body_();
  return body && body->linkPose(link, pose);
}

bool World::linkPose(const std::string& link, Eigen::Isometry3d& pose) const { return bodyLink_(link, pose); }

double World::halfHeight_(const Object& o) const {
  return o.layout.shape == Solid::kSphere ? o.layout.size / 2 : o.layout.height / 2;
}

// The surface under p: the table top when p is within the table's rectangle and not below its top
// (allowing 1e-9), otherwise the floor.
double World::support_(const Eigen::Vector3d& p) const {
  const TableLayout& t = scene_.table;
  const bool over = std::fabs(p.x() - t.x) <= t.length / 2 && std::fabs(p.y() - t.y) <= t.width / 2;
  return over && p.z() >= t.top - 1e-9 ? t.top : scene_.floor;
}

Eigen::Isometry3d World::poseOf_(const Object& o) const {
  if (o.held_by.empty()) return o.pose;
  // A held object follows its hand as hand * grip. The loop keeps the match for the last hand with
  // that id whose link resolves; if none resolves, the object stays where it was.
  Eigen::Isometry3d pose = o.pose;
  for (const auto& h : scene_.hands) {
    Eigen::Isometry3d hand;
    if (h.device == o.held_by && bodyLink_(h.link, hand)) pose = hand * o.grip;
  }
  // A held object never sinks into the table (or the floor): it slides up in the hand.
  const TableLayout& t = scene_.table;
  Eigen::Vector3d p = pose.translation();
  const bool over = std::fabs(p.x() - t.x) <= t.length / 2 && std::fabs(p.y() - t.y) <= t.width / 2;
  const double half = halfHeight_(o);
  // A held object whose bottom is up to 3 cm below the top is lifted onto the table; one pushed
  // deeper is left alone. For example, with top 0.75 and half 0.05, a centre at 0.72 is lifted to
  // 0.80, while a centre at 0.66 stays.
  if (over && p.z() - half < t.top && p.z() > t.top - 0.03 - half) p.z() = t.top + half;
  if (p.z() - half < scene_.floor) p.z() = scene_.floor + half;
  pose.translation() = p;
  return pose;
}

// Converts an object's layout into a renderable solid with half extents. Any shape that is neither
// a sphere nor a box is drawn as a cylinder.
Solid World::solidOf_(const Object& o, const Eigen::Isometry3d& pose) const {
  Solid s;
  s.pose = pose;
  s.colour = o.layout.colour;
  switch (o.layout.shape) {
    case Solid::kSphere:
      s.kind = Solid::kSphere;
      s.half = Eigen::Vector3d::Constant(o.layout.size / 2);
      break;
    case Solid::kBox:
      s.kind = Solid::kBox;
      s.half = Eigen::Vector3d(o.layout.size / 2, o.layout.size / 2, o.layout.height / 2);
      break;
    default:
      s.kind = Solid::kCylinder;
      s.half = Eigen::Vector3d(o.layout.size / 2, o.layout.size / 2, o.layout.height / 2);
      break;
  }
  return s;
}

// Called by the loop with the elapsed dt. It integrates each falling object by updating velocity
// first and position second. The support is chosen from the position before the move, so an object
// that starts above the table lands on its top. The return value is true while any object is still
// falling.
bool World::step_(double dt) {
  std::lock_guard<std::mutex> lk(mtx_);
  bool falling = false;
  for (Object& o : objects_) {
    if (!o.falling) continue;
    o.vz -= kGravity * dt;
    Eigen::Vector3d p = o.pose.translation();
    const double floor = support_(p);
    p.z() += o.vz * dt;
    const double half = halfHeight_(o);
    if (p.z() - half <= floor) {
      p.z() = floor + half;
      o.vz = 0;
      o.falling = false;
      // Landing turns a moving object into fixed scenery, so the fixed key changes as well.
      ++fixed_revision_;
    } else {
      falling = true;
    }
    o.pose.translation() = p;
    ++revision_;
  }
  return falling;
}

// Resting means no object is falling and the loop itself reports resting. mtx_ is released before
// the loop is asked.
bool World::resting() const {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (std::any_of(objects_.begin(), objects_.end(), [](const Object& o) { return o.falling; })) return false;
  }
  return loop_->resting();
}

std::vector<World::ObjectState> World::objects() const {
  std::lock_guard<std::mutex> lk(mtx_);
  std::vector<ObjectState> out;
  for (const Object& o : objects_) {
    ObjectState s;
    s.id = o.layout.id;
    s.position = poseOf_(o).translation();
    s.held_by = o.held_by;
    s.falling = o.falling;
    out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------- cameras

const CameraMount* World::cameraMount(const std::string& camera) const {
  for (const auto& m : scene_.cameras)
    if (m.device == camera) return &m;
  return nullptr;
}

// Fills out with the camera pose in the world's optical frame and with every solid in sight, split
// into fixed and moving solids. The keys let a renderer tell which of the two sets changed. It
// returns false only for an unknown camera.
bool World::view(const std::string& camera, View& out) const {
  const CameraMount* mount = cameraMount(camera);
  if (mount == nullptr) return false;
  auto body = body_();
  std::lock_guard<std::mutex> lk(mtx_);
  Eigen::Isometry3d link = Eigen::Isometry3d::Identity();
  // A missing body or an unknown link leaves the link at identity, so the camera is placed
  // relative to the world frame.
  if (mount->link != "PELVIS_S" && body) body->linkPose(mount->link, link);
  out.camera = link * mount->offset;
  out.camera.linear() = out.camera.linear() * opticalInMount();
  out.fixed.clear();
  out.moving.clear();

  // The table: a slab on four legs.
  const TableLayout& t = scene_.table;
  const double slab = 0.03;
  Solid top;
  top.kind = Solid::kBox;
  // A slab 3 cm thick whose upper face is exactly at t.top.
  top.pose.translation() = Eigen::Vector3d(t.x, t.y, t.top - slab / 2);
  top.half = Eigen::Vector3d(t.length / 2, t.width / 2, slab / 2);
  top.colour = t.colour;
  out.fixed.push_back(top);
  const double leg_h = t.top - slab - scene_.floor;
  if (leg_h > 0) {
    for (int i = 0; i < 4; ++i) {
      Solid leg;
      leg.kind = Solid::kBox;
      leg.half = Eigen::Vector3d(0.025, 0.025, leg_h / 2);
      // Bit 0 of i picks the x side and bit 1 the y side, so i = 0..3 covers all four corners.
      // Each 5 cm square leg is inset 5 cm from the table's edges.
      leg.pose.translation() =
          Eigen::Vector3d(t.x + ((i & 1) ? 1 : -1) * (t.length / 2 - 0.05),
                          t.y + ((i & 2) ? 1 : -1) * (t.width / 2 - 0.05), scene_.floor + leg_h / 2);
      leg.colour = {t.colour.r * 0.7f, t.colour.g * 0.7f, t.colour.b * 0.7f};
      out.fixed.push_back(leg);
    }
  }
  for (const Object& o : objects_) {
    // Falling and held objects are moving solids, resting ones are fixed.
    const bool moves = o.falling || !o.held_by.empty();
    (moves ? out.moving : out.fixed).push_back(solidOf_(o, poseOf_(o)));
  }
  uint64_t body_rev = 0;
  if (body) {
    body->solids(out.moving, mount->link);
    body_rev = body->revision();
  }
  // The hands: a palm, the four fingers as one plate and the thumb, opened
  // as far as the hand's DOFs are.
  for (size_t i = 0; i < scene_.hands.size(); ++i) {
    Eigen::Isometry3d hand;
    if (!bodyLink_(scene_.hands[i].link, hand)) continue;
    const HandState& hs = hands_[i];
    const Colour skin{0.80f, 0.76f, 0.70f};
    auto part = [&](const Eigen::Vector3d& centre, const Eigen::Vector3d& half, Colour c) {
      Solid s;
      s.kind = Solid::kBox;
      s.pose = hand;
      s.pose.translation() = hand * centre;
      s.half = half;
      s.colour = c;
      out.moving.push_back(s);
    };
    part({0, 0, 0}, {0.045, 0.025, 0.04}, {0.35f, 0.35f, 0.38f});
    // The finger plate is centred half the finger gap plus its own half thickness along the hand's
    // +y axis, and the thumb sits the same way along -y. At a gap of 0, both touch the hand's y =
    // 0 plane.
    part({0, hs.finger_gap / 2 + 0.007, -0.08}, {0.04, 0.007, 0.04}, skin);
    part({0, -(hs.thumb_gap / 2 + 0.007), -0.075}, {0.012, 0.007, 0.035}, skin);
  }
  out.fixed_key = fixed_revision_;
  // Combines the world's revision with the body's revision, so a change to either alters the
  // moving key.
  out.moving_key = revision_ * 0x9E3779B97F4A7C15ull + body_rev;
  out.floor = scene_.floor;
  return true;
}

// ---------------------------------------------------------------- hands

const HandMount* World::handMount(const std::string& hand) const {
  for (const auto& h : scene_.hands)
    if (h.device == hand) return &h;
  return nullptr;
}

namespace {
// The extent of a solid along the unit direction `d`.
double extentAlong(const Solid& s, const Eigen::Vector3d& d) {
  const Eigen::Matrix3d& r = s.pose.linear();
  switch (s.kind) {
    case Solid::kSphere:
      return 2 * s.half.x();
    case Solid::kBox:
      return 2 * (std::fabs(d.dot(r.col(0))) * s.half.x() + std::fabs(d.dot(r.col(1))) * s.half.y() +
                  std::fabs(d.dot(r.col(2))) * s.half.z());
    default: {
      const double c = std::fabs(d.dot(r.col(2)));
      return 2 * (s.half.x() * std::sqrt(std::max(0.0, 1 - c * c)) + s.half.z() * c);
    }
  }
}
}  // namespace

// Returns the object that the hand holds, or otherwise the nearest free object inside the grasp
// zone that fits within kOpenGap across the closing direction. When there is none, or the hand or
// its link is unknown, out stays default.
World::Between World::between(const std::string& hand) const {
  Between out;
  const HandMount* mount = handMount(hand);
  if (mount == nullptr) return out;
  std::lock_guard<std::mutex> lk(mtx_);
  Eigen::Isometry3d h;
  if (!bodyLink_(mount->link, h)) return out;
  // The fingers close along the hand link's y axis, matching how view places the finger plate and
  // thumb.
  const Eigen::Vector3d closing = h.linear().col(1);
  double best = 1e9;
  for (const Object& o : objects_) {
    if (!o.held_by.empty() && o.held_by != hand) continue;
    const Eigen::Isometry3d pose = poseOf_(o);
    const double width = extentAlong(solidOf_(o, pose), closing);
    if (o.held_by == hand) return {o.layout.id, width};
    // The object's centre in hand coordinates, measured from kGraspCentre.
    const Eigen::Vector3d local = h.inverse() * pose.translation() - kGraspCentre;
    if ((local.cwiseAbs() - kGraspZone).maxCoeff() > 0 || width > kOpenGap) continue;
    if (local.norm() < best) {
      best = local.norm();
      out = {o.layout.id, width};
    }
  }
  return out;
}

// Records the hand's opening, releases any object this hand holds other than object, and grabs
// object if it is free and the hand's link resolves. Passing an empty or unknown object releases
// without grabbing.
void World::setHand(const std::string& hand, double finger_gap, double thumb_gap, const std::string& object) {
  const HandMount* mount = handMount(hand);
  if (mount == nullptr) return;
  bool released = false;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // The mount's index in scene_.hands is also its index in hands_.
    HandState& hs = hands_[static_cast<size_t>(mount - scene_.hands.data())];
    if (hs.finger_gap != finger_gap || hs.thumb_gap != thumb_gap) {
      hs.finger_gap = finger_gap;
      hs.thumb_gap = thumb_gap;
      ++revision_;
    }
    Eigen::Isometry3d h;
    const bool located = bodyLink_(mount->link, h);
    for (Object& o : objects_) {
      if (o.held_by == hand && o.layout.id != object) {
        // Let go: it keeps its place and heading, stands upright and falls.
        const Eigen::Isometry3d at = poseOf_(o);
        const Eigen::Vector3d x = at.linear().col(0);
        o.pose = Eigen::Isometry3d::Identity();
        // Only the heading of the held pose's x axis is kept, so a tilted object is set back
        // upright before it falls.
        o.pose.linear() = Eigen::AngleAxisd(std::atan2(x.y(), x.x()), Eigen::Vector3d::UnitZ()).toRotationMatrix();
        o.pose.translation() = at.translation();
        o.held_by.clear();
        o.falling = true;
        o.vz = 0;
        released = true;
        ++revision_;
        ++fixed_revision_;
      } else if (o.layout.id == object && o.held_by.empty() && located) {
        // The grip freezes the object's current pose relative to the hand, so it does not jump
        // when grabbed.
        o.grip = h.inverse() * poseOf_(o);
        o.held_by = hand;
        o.falling = false;
        o.vz = 0;
        ++revision_;
        ++fixed_revision_;
      }
    }
  }
  // The loop is woken only after mtx_ is released, so that step_ can take the lock.
  if (released) loop_->wake();
}

}  // namespace tovak::sim
