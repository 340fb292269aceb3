// Look, locate, reach, grasp: finds the red ball with the head's depth
// camera, works out where it is in PELVIS_S, brings the left hand above it
// and down with moveL, closes the hand until the tactile sensors feel it,
// lifts it 10 cm and checks in a new image that the ball rose with the hand.
//
//   grasp_red_ball [--address HOST:PORT]      (default 127.0.0.1:50051)
//
// Everything goes through the public API (generated gRPC stubs). Exit status
// 0 when the ball rose 10 cm (within 2 cm), 1 when it did not, 2 on an error.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"

namespace api = tovak::api;
using namespace std::chrono_literals;

namespace {

const char* const kRobot = "humanoid";
const char* const kCamera = "head_depth_camera";  // on HEAD_CAMERA, colour and depth
const char* const kCameraLink = "HEAD_CAMERA";
const char* const kHand = "left_hand";
const char* const kHandLink = "L_HAND";
// The point between the fingers, in the hand link's frame: 8 cm beyond the
// palm centre along the fingers (docs/hands.md).
const Eigen::Vector3d kGraspPoint(0, 0, -0.08);

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `resp` is read only after the call: its header is filled by it.
template <class Response>
void check(const grpc::Status& status, const Response& resp, const char* what) {
  if (!status.ok()) throw Failed(std::string(what) + ": " + status.error_message());
  if (!resp.header().success()) throw Failed(std::string(what) + ": " + resp.header().error_message());
}

template <class Req>
Req request(const char* device) {
  Req r;
  r.mutable_header()->set_device_id(device);
  return r;
}

Eigen::Isometry3d toIsometry(const api::Pose3D& p) {
  Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
  t.translation() = Eigen::Vector3d(p.x(), p.y(), p.z());
  t.linear() =
      (Eigen::AngleAxisd(p.rz(), Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(p.ry(), Eigen::Vector3d::UnitY()) *
       Eigen::AngleAxisd(p.rx(), Eigen::Vector3d::UnitX()))
          .toRotationMatrix();
  return t;
}

class Robot {
 public:
  explicit Robot(const std::shared_ptr<grpc::Channel>& ch)
      : robot_(api::HumanoidRobotService::NewStub(ch)),
        camera_(api::CameraService::NewStub(ch)),
        hand_(api::DexHandService::NewStub(ch)) {}

  api::Pose3D pose(const char* link) {
    auto req = request<api::GetPose_Request>(kRobot);
    req.set_base_link("PELVIS_S");
    req.set_ee_link(link);
    api::GetPose_Response resp;
    grpc::ClientContext ctx;
    check(robot_->getPose(&ctx, req, &resp), resp, "getPose");
    return resp.pose();
  }

  void moveJ(const std::vector<std::pair<const char*, double>>& targets) {
    auto req = request<api::MoveJ_Request>(kRobot);
    for (const auto& [joint, rad] : targets) {
      auto* c = req.add_cmds();
      c->set_joint_name(joint);
      c->set_rad(rad);
    }
    req.set_vel(1.0);
    req.set_acc(5.0);
    api::MoveJ_Response resp;
    grpc::ClientContext ctx;
    check(robot_->moveJ(&ctx, req, &resp), resp, "moveJ");
  }

  void moveL(const api::Pose3D& target) {
    auto req = request<api::MoveL_Request>(kRobot);
    req.set_ee_link(kHandLink);
    *req.mutable_targetpose() = target;
    req.set_vel(0.15);
    req.set_acc(0.8);
    api::MoveL_Response resp;
    grpc::ClientContext ctx;
    check(robot_->moveL(&ctx, req, &resp), resp, "moveL");
  }

  // Waits until the hand and the camera stand still (moves run on the robot).
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Eigen::Vector3d last_hand(1e9, 0, 0), last_cam(1e9, 0, 0);
    int still = 0;
    while (still < 3) {
      if (std::chrono::steady_clock::now() > deadline) throw Failed("the robot did not come to rest within 30 s");
      std::this_thread::sleep_for(100ms);
      const auto h = pose(kHandLink), c = pose(kCameraLink);
      const Eigen::Vector3d hand(h.x(), h.y(), h.z()), cam(c.x(), c.y(), c.z());
      still = ((hand - last_hand).norm() < 1e-4 && (cam - last_cam).norm() < 1e-4) ? still + 1 : 0;
      last_hand = hand;
      last_cam = cam;
    }
  }

  void startCamera() {
    auto req = request<api::StartCameraCommand_Request>(kCamera);
    api::StartCameraCommand_Feedback resp;
    grpc::ClientContext ctx;
    check(camera_->StartCamera(&ctx, req, &resp), resp, "StartCamera");
  }

  struct Ball {
    Eigen::Vector3d centre;  // PELVIS_S
    double radius = 0;
    int pixels = 0;
  };

  // The red ball in a fresh colour + depth image, located in PELVIS_S.
  // `radius` > 0: the ball's known size (the hand may hide part of it then).
  Ball locate(double radius = 0) {
    auto req = request<api::GetRGBDImagesCommand_Request>(kCamera);
    api::GetRGBDImagesCommand_Feedback resp;
    grpc::ClientContext ctx;
    check(camera_->GetRGBDImages(&ctx, req, &resp), resp, "GetRGBDImages");
    const auto& c = resp.color_frame();
    const auto& d = resp.depth_frame();
    if (c.type() != api::FrameData::U8C3 || d.type() != api::FrameData::U16C1 || c.width() != d.width() ||
        c.height() != d.height()) {
      throw Failed("GetRGBDImages: expected aligned U8C3 colour and U16C1 depth");
    }
    const auto& k = resp.intrinsics();
    const auto* bgr = reinterpret_cast<const uint8_t*>(c.data().data());
    const auto* mm = reinterpret_cast<const uint16_t*>(d.data().data());
    // The optical frame (x right, y down, z forward) in PELVIS_S: the camera
    // link's pose turned by the optical-frame convention (docs/cameras.md).
    Eigen::Isometry3d cam = toIsometry(pose(kCameraLink));
    Eigen::Matrix3d optical;
    optical << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    cam.linear() = cam.linear() * optical;

    std::vector<Eigen::Vector3d> surface;
    double zsum = 0;
    int red = 0;
    for (int v = 0; v < c.height(); ++v) {
      for (int u = 0; u < c.width(); ++u) {
        const size_t i = static_cast<size_t>(v) * c.width() + u;
        const int b = bgr[3 * i], g = bgr[3 * i + 1], r = bgr[3 * i + 2];
        if (!(r > 40 && r > 2 * g + 10 && r > 2 * b + 10)) continue;
        ++red;
        if (mm[i] == 0) continue;
        // Depth is the distance along the optical axis, in millimetres.
        const double z = mm[i] / 1000.0;
        surface.push_back(cam * Eigen::Vector3d((u - k.cx()) * z / k.fx(), (v - k.cy()) * z / k.fy(), z));
        zsum += z;
      }
    }
    if (surface.size() < 30) throw Failed("no red ball in view (" + std::to_string(red) + " red pixels)");
    Ball ball;
    ball.pixels = red;
    // The ball's size from its image (the whole blob, as if unoccluded), its
    // centre by fitting a sphere of that size to the seen surface.
    const double zmean = zsum / static_cast<double>(surface.size());
    ball.radius = radius > 0 ? radius : std::sqrt(red / M_PI) * zmean / k.fx();
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto& p : surface) mean += p;
    mean /= static_cast<double>(surface.size());
    Eigen::Vector3d centre = mean + ball.radius * (mean - cam.translation()).normalized();
    for (int it = 0; it < 20; ++it) {
      Eigen::Vector3d acc = Eigen::Vector3d::Zero();
      for (const auto& p : surface) acc += p + ball.radius * (centre - p).normalized();
      centre = acc / static_cast<double>(surface.size());
    }
    ball.centre = centre;
    return ball;
  }

  void handAngles(float fingers, float thumb_bend) {
    auto req = request<api::SetDexHandAnglesCommand_Request>(kHand);
    for (int dof = 0; dof < 5; ++dof) {
      auto* v = req.add_values();
      v->set_id(dof);
      v->set_value(dof == 4 ? thumb_bend : fingers);
    }
    api::SetDexHandAnglesCommand_Feedback resp;
    grpc::ClientContext ctx;
    check(hand_->SetDexHandAngle(&ctx, req, &resp), resp, "SetDexHandAngle");
  }

  // Sum of every tactile reading of the hand.
  long touch() {
    auto req = request<api::GetSensorDataCommand_Request>(kHand);
    api::GetSensorDataCommand_Feedback resp;
    grpc::ClientContext ctx;
    check(hand_->GetSensorData(&ctx, req, &resp), resp, "GetSensorData");
    long sum = 0;
    for (const auto& part : resp.sensor())
      for (const auto& row : part.data())
        for (int v : row.values()) sum += v;
    return sum;
  }

  std::vector<int> forces() {
    auto req = request<api::GetDexHandStateCommand_Request>(kHand);
    api::GetDexHandStateCommand_Feedback resp;
    grpc::ClientContext ctx;
    check(hand_->GetStatus(&ctx, req, &resp), resp, "GetStatus");
    std::vector<int> f;
    for (const auto& s : resp.state().hands()) f.push_back(s.force());
    return f;
  }

 private:
  std::unique_ptr<api::HumanoidRobotService::Stub> robot_;
  std::unique_ptr<api::CameraService::Stub> camera_;
  std::unique_ptr<api::DexHandService::Stub> hand_;
};

api::Pose3D handAt(const api::Pose3D& orientation, const Eigen::Vector3d& p) {
  api::Pose3D t = orientation;
  t.set_x(p.x());
  t.set_y(p.y());
  t.set_z(p.z());
  return t;
}

int run(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);  // raw 640x480 colour + depth: 1.5 MB
  Robot robot(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));

  // Lean over the table and look down at it; the left arm goes forward with
  // the elbow bent (straight, it is at a singularity moveL cannot start from).
  robot.startCamera();
  robot.handAngles(1.0f, 1.0f);
  robot.moveJ({{"WAIST_P", 0.3}, {"HEAD_P", 0.7}, {"L_SHOULDER_P", -1.0}, {"L_ELBOW_P", -0.6}, {"L_WRIST_P", 0.3}});
  robot.settle();

  const auto before = robot.locate();
  std::printf("red ball seen: %d pixels, at (%.3f, %.3f, %.3f) m in PELVIS_S, radius %.3f m\n", before.pixels,
              before.centre.x(), before.centre.y(), before.centre.z(), before.radius);

  // The hand keeps its orientation; its grasp point goes 10 cm above the
  // ball, then down onto it.
  const api::Pose3D now = robot.pose(kHandLink);
  const Eigen::Vector3d grasp_offset = toIsometry(now).linear() * kGraspPoint;
  const Eigen::Vector3d at_ball = before.centre - grasp_offset;
  robot.moveL(handAt(now, at_ball + Eigen::Vector3d(0, 0, 0.10)));
  robot.settle();
  robot.moveL(handAt(now, at_ball));
  robot.settle();
  std::printf("hand above and down at the ball\n");

  // Close until the tactile sensors feel it, then let the grip settle.
  robot.handAngles(0.0f, 0.0f);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  long felt = 0;
  while ((felt = robot.touch()) < 1000) {
    if (std::chrono::steady_clock::now() > deadline) throw Failed("the hand closed on nothing");
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);
  const auto f = robot.forces();
  std::printf("contact: tactile sum %ld; finger forces %d %d %d %d, thumb %d gf\n", robot.touch(), f[0], f[1], f[2],
              f[3], f[4]);

  robot.moveL(handAt(now, at_ball + Eigen::Vector3d(0, 0, 0.10)));
  robot.settle();
  const auto after = robot.locate(before.radius);
  const double rose = after.centre.z() - before.centre.z();
  std::printf("after the lift: ball at (%.3f, %.3f, %.3f) m, %d pixels: it rose %.3f m\n", after.centre.x(),
              after.centre.y(), after.centre.z(), after.pixels, rose);
  if (std::fabs(rose - 0.10) > 0.02) {
    std::printf("FAILED: the ball did not rise 10 cm with the hand\n");
    return 1;
  }
  std::printf("OK: the ball rose with the hand\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:50051";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--address") == 0 && i + 1 < argc) {
      address = argv[++i];
    } else {
      std::fprintf(stderr, "usage: grasp_red_ball [--address HOST:PORT]\n");
      return 2;
    }
  }
  try {
    return run(address);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "grasp_red_ball: %s\n", e.what());
    return 2;
  }
}
