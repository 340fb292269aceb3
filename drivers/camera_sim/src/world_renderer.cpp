/*
 * Ray-casts a simulated camera's colour and depth images. WorldRenderer fills a float z buffer and
 * a BGR image: drawRoom first creates both images and paints the room box at every pixel, then
 * drawSolids overwrites only pixels where a solid is nearer. WorldSource caches the fixed scene
 * until the camera pose or fixed_key changes, redraws the moving solids onto a copy when
 * moving_key changes, converts z to millimetres, and adds noise read at a per-frame offset from
 * tables filled once in its constructor.
 */
#include "drivers/camera_sim/include/world_renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovak::device::sim {

using tovak::sim::Solid;

namespace {

constexpr double kNear = 0.02;       // m: nothing nearer than this is seen
constexpr double kRoomHalf = 3.0;    // the room's walls, m from PELVIS_S
constexpr double kRoomHeight = 2.7;  // ceiling above the floor, m
// The noise tables are this much longer than a frame, so a random start offset below it still
// leaves a whole frame of entries to read.
constexpr size_t kNoiseSlack = 8192;

// Scales the 0..1 RGB channels by `shade` into OpenCV's BGR order, clamped to 0..255; r = 0.5 at
// shade 1 gives 127.
inline cv::Vec3b shadeColour(const tovak::sim::Colour& c, double shade) {
  auto ch = [&](float v) { return static_cast<uchar>(std::clamp(255.0 * v * shade, 0.0, 255.0)); };
  return cv::Vec3b(ch(c.b), ch(c.g), ch(c.r));
}

// Radius of a sphere about the solid's centre that holds it, used only to skip solids behind the
// camera; the default case adds radius and half-length, which covers a capsule's round ends.
double boundingRadius(const Solid& s) {
  switch (s.kind) {
    case Solid::kSphere:
      return s.half.x();
    case Solid::kBox:
      return s.half.norm();
    case Solid::kCylinder:
      return std::hypot(s.half.x(), s.half.z());
    default:
      return s.half.x() + s.half.z();
  }
}

// Ray o + s d (local frame) against a solid centred at the origin; the
// nearest s > kNear and the local normal there.
bool hitSphere(const Eigen::Vector3d& o, const Eigen::Vector3d& d, double r, double& s, Eigen::Vector3d& n) {
  // Roots of a s² + b s + c = 0; only the nearer root is taken, so a ray starting inside the
  // sphere gets no hit. The surface point divided by r is the unit normal.
  const double a = d.dot(d), b = 2 * o.dot(d), c = o.dot(o) - r * r;
  const double disc = b * b - 4 * a * c;
  if (disc < 0) return false;
  const double t = (-b - std::sqrt(disc)) / (2 * a);
  if (t <= kNear) return false;
  s = t;
  n = (o + t * d) / r;
  return true;
}

bool hitBox(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& h, double& s,
            Eigen::Vector3d& n) {
  // Slab method: tn is the latest entry and tf the earliest exit over the three axes; axis and
  // sign remember which face gave tn, to build the normal.
  double tn = -std::numeric_limits<double>::infinity(), tf = std::numeric_limits<double>::infinity();
  int axis = 0;
  double sign = 1;
  for (int i = 0; i < 3; ++i) {
    // A ray parallel to a slab misses unless its origin already lies between that slab's faces.
    if (std::fabs(d[i]) < 1e-12) {
      if (std::fabs(o[i]) > h[i]) return false;
      continue;
    }
    double t1 = (-h[i] - o[i]) / d[i], t2 = (h[i] - o[i]) / d[i];
    // Without a swap the ray enters through the -h face, whose outward normal is -1; with one it
    // enters through +h.
    double sg = -1;
    if (t1 > t2) {
      std::swap(t1, t2);
      sg = 1;
    }
    if (t1 > tn) {
      tn = t1;
      axis = i;
      sign = sg;
    }
    tf = std::min(tf, t2);
    if (tn > tf) return false;
  }
  // An entry at or before kNear, as when the origin is inside the box, counts as no hit.
  if (tn <= kNear) return false;
  s = tn;
  n = Eigen::Vector3d::Zero();
  n[axis] = sign;
  return true;
}

// Cylinder of radius r around the local z axis, |z| <= hz; `caps` closes it
// with flat ends (a capsule has round ones, tested separately).
bool hitTube(const Eigen::Vector3d& o, const Eigen::Vector3d& d, double r, double hz, bool caps, double& s,
             Eigen::Vector3d& n) {
  bool hit = false;
  // a is the radial part of the direction; a ray parallel to the axis cannot meet the side and can
  // only hit a cap.
  const double a = d.x() * d.x() + d.y() * d.y();
  if (a > 1e-12) {
    const double b = 2 * (o.x() * d.x() + o.y() * d.y()), c = o.x() * o.x() + o.y() * o.y() - r * r;
    const double disc = b * b - 4 * a * c;
    if (disc >= 0) {
      const double t = (-b - std::sqrt(disc)) / (2 * a);
      const double z = o.z() + t * d.z();
      // The nearer side root counts only within the tube's length |z| <= hz.
      if (t > kNear && std::fabs(z) <= hz) {
        s = t;
        n = Eigen::Vector3d(o.x() + t * d.x(), o.y() + t * d.y(), 0) / r;
        hit = true;
      }
    }
  }
  if (caps && std::fabs(d.z()) > 1e-12) {
    for (double zc : {-hz, hz}) {
      const double t = (zc - o.z()) / d.z();
      // A cap plane crossing is kept only if it is nearer than the hit found so far and lies
      // inside the disc of radius r.
      if (t <= kNear || (hit && t >= s)) continue;
      const double x = o.x() + t * d.x(), y = o.y() + t * d.y();
      if (x * x + y * y <= r * r) {
        s = t;
        n = Eigen::Vector3d(0, 0, zc > 0 ? 1 : -1);
        hit = true;
      }
    }
  }
  return hit;
}

// Radius is half.x and half-length half.z for every round kind; the default case builds a capsule
// from the open tube plus spheres at both ends, keeping the nearest of the three hits.
bool hitSolid(const Solid& sol, const Eigen::Vector3d& o, const Eigen::Vector3d& d, double& s, Eigen::Vector3d& n) {
  switch (sol.kind) {
    case Solid::kSphere:
      return hitSphere(o, d, sol.half.x(), s, n);
    case Solid::kBox:
      return hitBox(o, d, sol.half, s, n);
    case Solid::kCylinder:
      return hitTube(o, d, sol.half.x(), sol.half.z(), true, s, n);
    default: {
      bool hit = hitTube(o, d, sol.half.x(), sol.half.z(), false, s, n);
      for (double zc : {-sol.half.z(), sol.half.z()}) {
        double t;
        Eigen::Vector3d m;
        const Eigen::Vector3d oc = o - Eigen::Vector3d(0, 0, zc);
        if (hitSphere(oc, d, sol.half.x(), t, m) && (!hit || t < s)) {
          s = t;
          n = m;
          hit = true;
        }
      }
      return hit;
    }
  }
}

}  // namespace

WorldRenderer::WorldRenderer(int width, int height, const Rs2Intrinsics& k) : width_(width), height_(height), k_(k) {}

// The room spans ±kRoomHalf in x and y around the world origin and rises kRoomHeight from `floor`.
void WorldRenderer::drawRoom(const Eigen::Isometry3d& camera, double floor, cv::Mat& color, cv::Mat& z) const {
  color.create(height_, width_, CV_8UC3);
  z.create(height_, width_, CV_32FC1);
  const Eigen::Matrix3d r = camera.linear();
  const Eigen::Vector3d o = camera.translation();
  const double lo[3] = {-kRoomHalf, -kRoomHalf, floor};
  const double hi[3] = {kRoomHalf, kRoomHalf, floor + kRoomHeight};
  // A ray direction is r times ((u - cx)/fx, (v - cy)/fy, 1), so stepping one column adds
  // r.col(0)/fx; each row starts at u = 0.
  const Eigen::Vector3d du = r.col(0) / k_.fx;
  for (int v = 0; v < height_; ++v) {
    Eigen::Vector3d d = r * Eigen::Vector3d(-k_.cx / k_.fx, (v - k_.cy) / k_.fy, 1.0);
    auto* crow = color.ptr<cv::Vec3b>(v);
    auto* zrow = z.ptr<float>(v);
    for (int u = 0; u < width_; ++u, d += du) {
      // The room is a box around the robot: the ray leaves it through the
      // nearest face in its direction.
      double t = std::numeric_limits<double>::infinity();
      int face = 0;
      for (int i = 0; i < 3; ++i) {
        if (std::fabs(d[i]) < 1e-12) continue;
        // Distance to the face the ray heads towards on each axis; the smallest is where it leaves
        // the box. Faces 0 to 2 are the low ones and 3 to 5 the high ones, so 2 is the floor and 5
        // the ceiling.
        const double ti = ((d[i] > 0 ? hi[i] : lo[i]) - o[i]) / d[i];
        if (ti < t) {
          t = ti;
          face = d[i] > 0 ? i + 3 : i;
        }
      }
      // A camera outside the room or a degenerate ray gives depth 0.
      if (!(t > 0) || !std::isfinite(t)) t = 0;
      const Eigen::Vector3d p = o + t * d;
      double g;
      if (face == 2) {  // floor: 0.5 m tiles
        // Parity of floor(2x) + floor(2y) makes a checkerboard; p = (0.3, 0.7) gives 0 + 1, odd,
        // so g = 0.62.
        const int cell = static_cast<int>(std::floor(p.x() * 2)) + static_cast<int>(std::floor(p.y() * 2));
        g = (cell & 1) ? 0.62 : 0.45;
        crow[u] = cv::Vec3b(static_cast<uchar>(160 * g), static_cast<uchar>(175 * g), static_cast<uchar>(190 * g));
      } else if (face == 5) {  // ceiling
        crow[u] = cv::Vec3b(235, 235, 235);
      } else {  // walls, a little darker towards the floor
        // 0.75 at the floor, 0.08 brighter per metre up; at 2.7 m this gives 0.966.
        g = std::clamp(0.75 + 0.08 * (p.z() - floor), 0.6, 1.0);
        crow[u] = cv::Vec3b(static_cast<uchar>(200 * g), static_cast<uchar>(215 * g), static_cast<uchar>(225 * g));
      }
      // The direction's camera-frame z component is 1, so t is depth along the optical axis, not
      // distance along the ray.
      zrow[u] = static_cast<float>(t);
    }
  }
}

void WorldRenderer::drawSolids(const Eigen::Isometry3d& camera, const std::vector<Solid>& solids, cv::Mat& color,
                               cv::Mat& z) const {
  const Eigen::Isometry3d world_to_cam = camera.inverse();
  // Light from above, in front and to the left of the robot.
  const Eigen::Vector3d light = (camera.linear().transpose() * Eigen::Vector3d(0.4, 0.3, 1.0)).normalized();
  for (const Solid& sol : solids) {
    const Eigen::Isometry3d in_cam = world_to_cam * sol.pose;
    const Eigen::Vector3d c = in_cam.translation();
    // The whole bounding sphere lies at or behind the near plane.
    if (c.z() + boundingRadius(sol) <= kNear) continue;  // behind the camera
    // The screen box of the solid's own bounding box: tight for long thin
    // things (legs, arms) and flat ones (the table top), unlike a sphere's.
    Eigen::Vector3d hb = sol.half;
    if (sol.kind == Solid::kSphere) hb = Eigen::Vector3d::Constant(sol.half.x());
    if (sol.kind == Solid::kCylinder) hb = Eigen::Vector3d(sol.half.x(), sol.half.x(), sol.half.z());
    if (sol.kind == Solid::kCapsule) hb = Eigen::Vector3d(sol.half.x(), sol.half.x(), sol.half.z() + sol.half.x());
    // Corners behind the near plane are replaced by where the box's edges
    // cross it: the screen box of what is in front, and none when nothing is.
    Eigen::Vector3d corner[8];
    for (int i = 0; i < 8; ++i) {
      // Bits 0, 1 and 2 of i choose the sign of x, y and z, so corners differing in one bit share
      // an edge.
      corner[i] =
          in_cam * Eigen::Vector3d((i & 1) ? hb.x() : -hb.x(), (i & 2) ? hb.y() : -hb.y(), (i & 4) ? hb.z() : -hb.z());
    }
    double xmin = 1e30, xmax = -1e30, ymin = 1e30, ymax = -1e30;
    auto take = [&](const Eigen::Vector3d& p) {
      xmin = std::min(xmin, p.x() / p.z());
      xmax = std::max(xmax, p.x() / p.z());
      ymin = std::min(ymin, p.y() / p.z());
      ymax = std::max(ymax, p.y() / p.z());
    };
    for (int i = 0; i < 8; ++i) {
      if (corner[i].z() > kNear) take(corner[i]);
      // Each edge is visited once, from the corner whose bit is clear.
      for (int bit : {1, 2, 4}) {
        const int j = i | bit;
        if (j == i) continue;
        const bool fi = corner[i].z() > kNear, fj = corner[j].z() > kNear;
        if (fi == fj) continue;
        // Fraction along the edge where it crosses z = kNear.
        const double t = (kNear - corner[i].z()) / (corner[j].z() - corner[i].z());
        Eigen::Vector3d p = corner[i] + t * (corner[j] - corner[i]);
        p.z() = kNear;
        take(p);
      }
    }
    // Nothing was taken, so xmin is still 1e30.
    if (xmin > xmax) continue;  // wholly behind the camera
    const double lim = 1e6;     // keeps the casts below defined
    xmin = std::clamp(xmin, -lim, lim);
    xmax = std::clamp(xmax, -lim, lim);
    ymin = std::clamp(ymin, -lim, lim);
    ymax = std::clamp(ymax, -lim, lim);
    // Normalised bounds to pixel columns and rows, widened by floor and ceil and clamped to the
    // image; cx = 320, fx = 600, xmin = -0.1 gives u0 = 260.
    int u0 = std::max(0, static_cast<int>(std::floor(k_.cx + k_.fx * xmin)));
    int u1 = std::min(width_ - 1, static_cast<int>(std::ceil(k_.cx + k_.fx * xmax)));
    int v0 = std::max(0, static_cast<int>(std::floor(k_.cy + k_.fy * ymin)));
    int v1 = std::min(height_ - 1, static_cast<int>(std::ceil(k_.cy + k_.fy * ymax)));
    if (u0 > u1 || v0 > v1) continue;
    const Eigen::Matrix3d rt = in_cam.linear().transpose();
    // Rays are cast in the solid's local frame: o is the camera centre there, and each direction
    // is the camera ray rotated by rt, so the hit parameter s is still optical-axis depth,
    // comparable with zrow.
    const Eigen::Vector3d o = -(rt * c);
    const Eigen::Vector3d du = rt.col(0) / k_.fx;
    for (int v = v0; v <= v1; ++v) {
      auto* crow = color.ptr<cv::Vec3b>(v);
      auto* zrow = z.ptr<float>(v);
      Eigen::Vector3d d = rt * Eigen::Vector3d((u0 - k_.cx) / k_.fx, (v - k_.cy) / k_.fy, 1.0);
      for (int u = u0; u <= u1; ++u, d += du) {
        double s;
        Eigen::Vector3d n;
        // The depth test needs z already filled, which drawRoom guarantees.
        if (!hitSolid(sol, o, d, s, n) || s >= zrow[u]) continue;
        zrow[u] = static_cast<float>(s);
        // The normal is rotated into the camera frame to meet the light; 0.35 ambient plus 0.65
        // Lambert keeps shade in 0.35..1.
        const double lambert = std::max(0.0, (in_cam.linear() * n).dot(light));
        crow[u] = shadeColour(sol.colour, 0.35 + 0.65 * lambert);
      }
    }
  }
}

// ---------------------------------------------------------------- the source

WorldSource::WorldSource(std::shared_ptr<tovak::sim::World> world, std::string camera, int width, int height,
                         const Rs2Intrinsics& k)
    : world_(std::move(world)),
      camera_(std::move(camera)),
      width_(width),
      height_(height),
      renderer_(width, height, k) {
  const tovak::sim::CameraMount* m = world_->cameraMount(camera_);
  // A camera without a mount gets no noise.
  noise_ = m ? m->noise : 0;
  depth_noise_ = m ? m->depth_noise : 0;
  // Uniform noise, drawn once: every frame reads it from a new offset.
  uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(std::hash<std::string>()(camera_));
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  if (noise_ > 0) {
    color_noise_.resize(static_cast<size_t>(width) * height * 3 + kNoiseSlack);
    // Uniform in [-noise, noise]: noise 3 gives next() % 7 - 3, so -3..3.
    for (auto& n : color_noise_) n = static_cast<int8_t>(static_cast<int>(next() % (2 * noise_ + 1)) - noise_);
  }
  if (depth_noise_ > 0) {
    depth_noise_table_.resize(static_cast<size_t>(width) * height + kNoiseSlack);
    for (auto& n : depth_noise_table_)
      n = static_cast<int8_t>(static_cast<int>(next() % (2 * depth_noise_ + 1)) - depth_noise_);
  }
}

void WorldSource::grab(double, cv::Mat& color, cv::Mat* depth_mm) {
  // The lock serialises grabs, which share the cached images and draw_.
  std::lock_guard<std::mutex> lk(mtx_);
  world_->view(camera_, view_);
  const Eigen::Matrix4d pose = view_.camera.matrix();
  // The fixed layer is redrawn only on a new camera pose or fixed_key, and then the full layer
  // must be rebuilt too.
  if (!have_fixed_ || pose != fixed_pose_ || view_.fixed_key != fixed_key_) {
    renderer_.drawRoom(view_.camera, view_.floor, fixed_color_, fixed_z_);
    renderer_.drawSolids(view_.camera, view_.fixed, fixed_color_, fixed_z_);
    have_fixed_ = true;
    fixed_pose_ = pose;
    fixed_key_ = view_.fixed_key;
    have_full_ = false;
  }
  // Full layer: the fixed images plus the moving solids, redrawn when moving_key changes.
  if (!have_full_ || view_.moving_key != moving_key_) {
    fixed_color_.copyTo(full_color_);
    fixed_z_.copyTo(full_z_);
    renderer_.drawSolids(view_.camera, view_.moving, full_color_, full_z_);
    full_mm_.create(height_, width_, CV_16UC1);
    const float* zs = full_z_.ptr<float>();
    uint16_t* mm = full_mm_.ptr<uint16_t>();
    const size_t n = static_cast<size_t>(width_) * height_;
    // Metres to millimetres, rounded and capped at 65535; 2.5 m gives 2500, and depth 0 stays 0.
    for (size_t i = 0; i < n; ++i) mm[i] = static_cast<uint16_t>(std::min(65535.0f, std::round(zs[i] * 1000.0f)));
    have_full_ = true;
    moving_key_ = view_.moving_key;
  }

  // Each call advances draw_, so colour and depth start at different offsets below kNoiseSlack.
  auto offset = [&] {
    draw_ ^= draw_ << 13;
    draw_ ^= draw_ >> 17;
    draw_ ^= draw_ << 5;
    return draw_ % kNoiseSlack;
  };
  color.create(height_, width_, CV_8UC3);
  {
    const size_t n = static_cast<size_t>(width_) * height_ * 3;
    const uint8_t* src = full_color_.ptr<uint8_t>();
    uint8_t* dst = color.ptr<uint8_t>();
    if (noise_ > 0) {
      const int8_t* nz = color_noise_.data() + offset();
      for (size_t i = 0; i < n; ++i) {
        const int v = src[i] + nz[i];
        dst[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    } else {
      std::copy(src, src + n, dst);
    }
  }
  if (depth_mm) {
    depth_mm->create(height_, width_, CV_16UC1);
    const size_t n = static_cast<size_t>(width_) * height_;
    const uint16_t* src = full_mm_.ptr<uint16_t>();
    uint16_t* dst = depth_mm->ptr<uint16_t>();
    if (depth_noise_ > 0) {
      const int8_t* nz = depth_noise_table_.data() + offset();
      for (size_t i = 0; i < n; ++i) {
        // A zero depth, no reading, stays zero.
        const int v = src[i] + (src[i] != 0 ? nz[i] : 0);
        dst[i] = static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
      }
    } else {
      std::copy(src, src + n, dst);
    }
  }
}

}  // namespace tovak::device::sim
