// The shared simulated world: its configuration, objects held and let go,
// hands closing on what is between their fingers, and cameras on the body
// whose pixels land where the geometry says.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "common/utils/xml_parser/xml_parser.h"
#include "drivers/common/include/motors_info.h"
#include "drivers/common/include/sim_clock.h"
#include "drivers/common/include/sim_world.h"
#include "drivers/humanoid_robot/include/humanoid_robot.h"
#include "drivers/realsense_camera/include/realsense_camera.h"
#include "drivers/rh56dftp_dexhand/include/rh56dftp_dexhand.h"
#include "drivers/uvc_camera/include/uvc_camera.h"
#include "tests/unit/camera/camera_test_utils.h"

namespace tovak::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tovak::sim::World;

using tovak::test::thrownText;
XmlNode xml(const std::string& text) { return tovak::test::xmlElement(text); }

// The World element of the shipped configuration.
XmlNode shippedWorld() {
  const XmlNode root(std::string(TOVAK_SOURCE_DIR) + "/config/pelmo_robot.xml");
  return root.getChild("DeviceManager").getChild("World");
}

// A body whose links the test places by hand.
class FakeBody : public tovak::sim::Body {
 public:
  bool linkPose(const std::string& link, Eigen::Isometry3d& pose) const override {
    std::lock_guard<std::mutex> lk(mtx);
    auto it = links.find(link);
    if (it == links.end()) return false;
    pose = it->second;
    return true;
  }
  void solids(std::vector<tovak::sim::Solid>&, const std::string&) const override {}
  uint64_t revision() const override {
    std::lock_guard<std::mutex> lk(mtx);
    return rev;
  }
  void place(const std::string& link, const Eigen::Vector3d& p) {
    std::lock_guard<std::mutex> lk(mtx);
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.translation() = p;
    links[link] = t;
    ++rev;
  }
  mutable std::mutex mtx;
  std::map<std::string, Eigen::Isometry3d> links;
  uint64_t rev = 1;
};

const char* const kSmallWorld = R"(<World floor="-0.8">
  <Table x="0.45" y="0" top="0.1" length="0.4" width="0.9"/>
  <Object id="ball" shape="sphere" size="0.06" color="red" x="0.40" y="0.10"/>
  <Object id="box" shape="box" size="0.05" color="green" x="0.40" y="-0.10"/>
  <Hand id="hand" link="HAND"/>
</World>)";

World::ObjectState objectOf(const World& w, const std::string& id) {
  for (const auto& o : w.objects())
    if (o.id == id) return o;
  ADD_FAILURE() << "no object " << id;
  return {};
}

TEST(WorldConfig, ShippedSceneStandsOnTheTable) {
  const auto scene = World::parse(shippedWorld());
  World world(scene, std::make_shared<tovak::sim::ManualClock>());
  ASSERT_EQ(world.objects().size(), 3u);
  for (const auto& o : world.objects()) {
    SCOPED_TRACE(o.id);
    const auto& s =
        *std::find_if(scene.objects.begin(), scene.objects.end(), [&](const auto& x) { return x.id == o.id; });
    const double half = s.shape == tovak::sim::Solid::kSphere ? s.size / 2 : (s.height > 0 ? s.height : s.size) / 2;
    EXPECT_NEAR(o.position.z(), scene.table.top + half, 1e-12);
    EXPECT_NEAR(o.position.x(), s.x, 1e-12);
    EXPECT_TRUE(o.held_by.empty());
    // Sized for the hand: it fits between the open fingers.
    EXPECT_LE(s.size, World::kOpenGap);
  }
  EXPECT_NE(world.cameraMount("head_camera"), nullptr);
  EXPECT_EQ(world.cameraMount("head_camera")->link, "HEAD_CAMERA");
  EXPECT_EQ(world.cameraMount("chest_camera")->link, "TORSO");
  EXPECT_EQ(world.handMount("left_hand")->link, "L_HAND");
  EXPECT_EQ(world.handMount("nobody"), nullptr);
}

TEST(WorldConfig, BadScenesAreRefusedNamingWhatIsWrong) {
  struct Case {
    const char* body;
    std::vector<const char*> parts;
  };
  const Case cases[] = {
      {R"(<Object id="b" colour="red" x="0.4"/>)", {"world object b", "unknown setting 'colour'", "color"}},
      {R"(<Object id="b" shape="cone" x="0.4"/>)", {"world object b", "shape", "cone", "sphere, box, cylinder"}},
      {R"(<Object id="b" size="2" x="0.4"/>)", {"world object b", "size", "'2'", "0.01 to 0.3"}},
      {R"(<Object id="b" color="mauve" x="0.4"/>)", {"world object b", "mauve", "#rrggbb"}},
      {R"(<Object id="b" x="1.5" y="0"/>)", {"world object b", "(1.5, 0)", "not on the table", "x 0.25 to 0.65"}},
      {R"(<Object id="b" x="0.4" y="0.44"/>)", {"world object b", "not on the table", "y -0.45 to 0.45"}},
      {R"(<Object id="b" x="0.4"/><Object id="b" x="0.5"/>)", {"two Object elements", "b"}},
      {R"(<Object x="0.4"/>)", {"Object element has no id"}},
      {R"(<Object id="b" shape="sphere" height="0.1" x="0.4"/>)", {"world object b", "sphere has no height"}},
      {R"(<Table top="-0.9"/>)", {"world table", "top", "-0.9", "floor"}},
      {R"(<Table lenght="1"/>)", {"world table", "unknown setting 'lenght'", "length"}},
      {R"(<Camera id="c" link="HEAD_CAMERA" noise="-1"/>)", {"world camera c", "noise", "0 to 50"}},
      {R"(<Camera id="c" mount="HEAD_CAMERA"/>)", {"world camera c", "unknown setting 'mount'", "link"}},
      {R"(<Hand id="h"/>)", {"world hand h", "link"}},
      {R"(<Lamp id="l"/>)", {"unknown element <Lamp>", "Table, Object, Camera, Hand"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string text = thrownText([&] {
      World w(World::parse(xml(std::string("<World>") + c.body + "</World>")),
              std::make_shared<tovak::sim::ManualClock>());
    });
    ASSERT_FALSE(text.empty()) << "accepted";
    for (const char* p : c.parts) EXPECT_NE(text.find(p), std::string::npos) << text;
  }
  // A mount on a link the robot does not have is refused when the robot comes.
  World w(World::parse(xml(R"(<World><Camera id="c" link="HEAD_CAM"/></World>)")),
          std::make_shared<tovak::sim::ManualClock>());
  auto body = std::make_shared<FakeBody>();
  const std::string text = thrownText([&] { w.attachBody(body); });
  EXPECT_NE(text.find("world camera c: setting link = 'HEAD_CAM'"), std::string::npos) << text;
}

// An object let go falls under gravity to the table (or the floor beside
// it) and rests; the world's loop then rests too.
TEST(WorldObjects, ALetGoObjectFallsToTheTableOrTheFloorAndRests) {
  auto clock = std::make_shared<tovak::sim::ManualClock>();
  World world(World::parse(xml(kSmallWorld)), clock);
  auto body = std::make_shared<FakeBody>();
  body->place("HAND", {0, 0.3, -0.3});
  world.attachBody(body);
  const Eigen::Vector3d ball0 = objectOf(world, "ball").position;
  // The hand's grasp zone around the ball.
  body->place("HAND", ball0 - World::kGraspCentre);
  EXPECT_EQ(world.between("hand").object, "ball");
  EXPECT_NEAR(world.between("hand").width, 0.06, 1e-12);
  world.setHand("hand", 0.06, 0.06, "ball");
  EXPECT_EQ(objectOf(world, "ball").held_by, "hand");

  // Held: it moves with the hand, and slides up in it rather than into the table.
  body->place("HAND", ball0 - World::kGraspCentre + Eigen::Vector3d(0, 0, 0.30));
  EXPECT_NEAR((objectOf(world, "ball").position - ball0 - Eigen::Vector3d(0, 0, 0.30)).norm(), 0, 1e-12);
  body->place("HAND", ball0 - World::kGraspCentre - Eigen::Vector3d(0, 0, 0.02));
  EXPECT_NEAR(objectOf(world, "ball").position.z(), ball0.z(), 1e-12);

  struct Drop {
    Eigen::Vector3d hand_offset;  // from where the ball stood
    double rest_z;                // centre height where it comes to rest
  };
  const Drop drops[] = {{{0, 0, 0.30}, ball0.z()},       // back onto the table
                        {{0.5, 0, 0.30}, -0.8 + 0.03}};  // beside the table: to the floor
  for (const auto& d : drops) {
    SCOPED_TRACE(d.rest_z);
    const auto at = objectOf(world, "ball").position;
    if (objectOf(world, "ball").held_by.empty()) {
      body->place("HAND", at - World::kGraspCentre);
      world.setHand("hand", 0.06, 0.06, "ball");
    }
    body->place("HAND", ball0 - World::kGraspCentre + d.hand_offset);
    const double z0 = objectOf(world, "ball").position.z();
    world.setHand("hand", World::kOpenGap, World::kOpenGap, "");
    EXPECT_TRUE(objectOf(world, "ball").falling);
    EXPECT_TRUE(objectOf(world, "ball").held_by.empty());
    clock->advance(milliseconds(100));
    // Free fall: 4.9 cm in the first 0.1 s (stepped at 100 Hz).
    EXPECT_NEAR(z0 - objectOf(world, "ball").position.z(), 0.5 * World::kGravity * 0.01, 0.006);
    ASSERT_TRUE(clock->advanceUntil([&] { return world.resting(); }, seconds(2), milliseconds(10)));
    EXPECT_NEAR(objectOf(world, "ball").position.z(), d.rest_z, 1e-12);
    EXPECT_NEAR(objectOf(world, "ball").position.x(), ball0.x() + d.hand_offset.x(), 1e-12);
    // At rest the world costs nothing: its loop sleeps (resting() says so)
    // and nothing changes while it does.
    const auto before = objectOf(world, "ball").position;
    clock->advance(seconds(1));
    EXPECT_TRUE(world.resting());
    EXPECT_EQ(objectOf(world, "ball").position, before);
  }
  // The box never moved.
  EXPECT_FALSE(objectOf(world, "box").falling);
}

// A placed hand closes on the object between its fingers: DOFs 0-4 stop
// where the contact force reaches the force limit, the tactile parts read
// it, the object goes with the hand and falls when the hand opens; with
// nothing between the fingers the hand closes fully and feels nothing.
TEST(WorldHands, FingersCloseOnTheObjectBetweenThemAndHoldIt) {
  auto clock = std::make_shared<tovak::sim::ManualClock>();
  auto world = std::make_shared<World>(World::parse(xml(kSmallWorld)), clock);
  auto body = std::make_shared<FakeBody>();
  body->place("HAND", {0, 0.3, -0.3});
  world->attachBody(body);
  const Eigen::Vector3d ball0 = objectOf(*world, "ball").position;
  tovak::device::RH56DFTPDexhand hand(xml(R"(<RH56DFTP id="hand"/>)"), clock, world);
  hand.init();
  auto settle = [&] { return clock->advanceUntil([&] { return hand.resting(); }, seconds(3)); };
  auto tactileSum = [&] {
    long sum = 0;
    const auto t = hand.sensorSnapshot();
    auto add = [&](const auto& part) {
      for (const auto& row : part.data)
        for (auto v : row) sum += v;
    };
    add(t.index.finger);
    add(t.thumb.finger);
    add(t.palm);
    return sum;
  };

  // Over the ball: the fingers meet it where their gap is 6 cm.
  body->place("HAND", ball0 - World::kGraspCentre);
  hand.setAngles({0, 0, 0, 0, 0, -1});
  ASSERT_TRUE(settle());
  tovak::device::DexHandState st;
  hand.getState(st);
  const double contact = 2000 * (1 - 0.06 / World::kOpenGap);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(st.hands[static_cast<size_t>(i)].position, static_cast<int>(std::lround(contact + 1000 / 20.0)));
    EXPECT_EQ(st.hands[static_cast<size_t>(i)].force, 1000);
  }
  EXPECT_EQ(st.hands[5].force, 0);
  EXPECT_GT(tactileSum(), 1000);
  EXPECT_EQ(objectOf(*world, "ball").held_by, "hand");
  // It moves with the hand.
  body->place("HAND", ball0 - World::kGraspCentre + Eigen::Vector3d(0, 0, 0.10));
  EXPECT_NEAR(objectOf(*world, "ball").position.z(), ball0.z() + 0.10, 1e-9);

  // Opened, the hand lets go: the ball falls back onto the table.
  hand.setAngles({1000, 1000, 1000, 1000, 1000, -1});
  ASSERT_TRUE(settle());
  hand.getState(st);
  EXPECT_EQ(st.hands[3].force, 0);
  EXPECT_EQ(tactileSum(), 0);
  ASSERT_TRUE(clock->advanceUntil([&] { return world->resting(); }, seconds(2), milliseconds(10)));
  EXPECT_TRUE(objectOf(*world, "ball").held_by.empty());
  EXPECT_NEAR(objectOf(*world, "ball").position.z(), ball0.z(), 1e-12);

  // Nothing between the fingers: closes fully, reads nothing, takes nothing.
  body->place("HAND", ball0 - World::kGraspCentre + Eigen::Vector3d(0, 0, 0.20));
  hand.setAngles({0, 0, 0, 0, 0, -1});
  ASSERT_TRUE(settle());
  hand.getState(st);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(st.hands[static_cast<size_t>(i)].position, 2000);
    EXPECT_EQ(st.hands[static_cast<size_t>(i)].force, 0);
  }
  EXPECT_EQ(tactileSum(), 0);
  // A closed hand brought down over the ball passes it by: it never opened on it.
  body->place("HAND", ball0 - World::kGraspCentre);
  hand.setForce({500, 500, 500, 500, 500, -1});
  ASSERT_TRUE(settle());
  EXPECT_TRUE(objectOf(*world, "ball").held_by.empty());
}

// ---- cameras on the real body --------------------------------------------------

class WorldCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<tovak::sim::ManualClock>();
    world_ = std::make_shared<World>(World::parse(shippedWorld()), clock_);
    const XmlNode cfg = xml(R"(<Humanoid id="humanoid"/>)");
    MotorsInfo::getInstance()->init(cfg);
    robot_ = std::make_unique<tovak::device::HumanoidRobot<14>>(cfg, clock_, world_);
    robot_->init();
    cam_ = std::make_shared<tovak::device::RealsenseCamera>(xml(R"(<RealsenseCamera id="head_depth_camera"/>)"), clock_,
                                                            world_);
    cam_->init();
    cam_->start();
  }

  void moveJ(std::vector<std::pair<std::string, double>> targets) {
    std::vector<tovak::device::JointPoint> pts;
    for (const auto& [name, rad] : targets) {
      tovak::device::JointPoint p;
      p.joint_name = name;
      p.rad = rad;
      pts.push_back(p);
    }
    robot_->moveJ(pts, 1.0, 5.0);
    ASSERT_TRUE(clock_->advanceUntil([&] { return robot_->resting(); }, seconds(300), milliseconds(20)));
  }

  // The camera's optical frame in PELVIS_S, as a client works it out:
  // getPose(PELVIS_S, HEAD_CAMERA) and the optical-frame convention.
  Eigen::Isometry3d opticalPose() {
    const auto p = robot_->fk("PELVIS_S", "HEAD_CAMERA");
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.translation() = Eigen::Vector3d(p.position().x(), p.position().y(), p.position().z());
    t.linear() = Eigen::Quaterniond(p.quaternion().w(), p.quaternion().x(), p.quaternion().y(), p.quaternion().z())
                     .toRotationMatrix();
    Eigen::Matrix3d opt;
    opt << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    t.linear() = t.linear() * opt;
    return t;
  }

  // The red ball's pixels, lit side and shadow side (the table is brown,
  // the room grey).
  static bool isRed(const cv::Vec3b& px) { return px[2] > 40 && px[2] > 2 * px[1] + 10 && px[2] > 2 * px[0] + 10; }

  // Centroid (u, v) and count of the red ball's pixels.
  Eigen::Vector3d redBlob(const cv::Mat& color) {
    Eigen::Vector3d acc = Eigen::Vector3d::Zero();
    for (int v = 0; v < color.rows; ++v)
      for (int u = 0; u < color.cols; ++u) {
        const cv::Vec3b px = color.at<cv::Vec3b>(v, u);
        if (isRed(px)) acc += Eigen::Vector3d(u, v, 1);
      }
    return acc.z() > 0 ? Eigen::Vector3d(acc.x() / acc.z(), acc.y() / acc.z(), acc.z()) : acc;
  }

  Eigen::Vector2d project(const Eigen::Vector3d& p_pelvis, const tovak::device::Rs2Intrinsics& k) {
    const Eigen::Vector3d c = opticalPose().inverse() * p_pelvis;
    return {k.cx + k.fx * c.x() / c.z(), k.cy + k.fy * c.y() / c.z()};
  }

  std::shared_ptr<tovak::sim::ManualClock> clock_;
  std::shared_ptr<World> world_;
  std::unique_ptr<tovak::device::HumanoidRobot<14>> robot_;
  std::shared_ptr<tovak::device::RealsenseCamera> cam_;
};

// Every red pixel, back-projected through get3DPointFromPixel, getPose and
// the optical-frame convention, lands on the ball's surface; turning the
// head moves the ball in the image the way the geometry says.
TEST_F(WorldCamera, PixelsBackProjectOntoTheSurfaceTheyShow) {
  moveJ({{"HEAD_P", 0.7}, {"WAIST_P", 0.2}});
  const Eigen::Vector3d ball = objectOf(*world_, "red_ball").position;
  const double r = 0.03;
  double shift = 0;
  double last_u = 0;
  for (double yaw : {0.0, 0.15}) {
    SCOPED_TRACE(yaw);
    moveJ({{"HEAD_Y", yaw}});
    cv::Mat color, depth;
    tovak::device::Rs2Intrinsics k;
    cam_->getRGBDImages(color, depth, k);
    const Eigen::Vector3d blob = redBlob(color);
    ASSERT_GT(blob.z(), 300) << "the red ball is not in view";
    const Eigen::Isometry3d optical = opticalPose();
    int checked = 0;
    double worst = 0;
    for (int v = 0; v < color.rows; v += 2)
      for (int u = 0; u < color.cols; u += 2) {
        const cv::Vec3b px = color.at<cv::Vec3b>(v, u);
        if (!isRed(px)) continue;
        const Eigen::Vector3d p = optical * cam_->get3DPointFromPixel(u, v).cast<double>();
        worst = std::max(worst, std::fabs((p - ball).norm() - r));
        ++checked;
      }
    EXPECT_GT(checked, 50);
    // Within 1 cm at about 0.7 m.
    EXPECT_LT(worst, 0.01);
    // The centre of the blob is where the ball's centre projects (the blob
    // of a sphere is centred a little off its centre's image: 3 px).
    const Eigen::Vector2d expected = project(ball, k);
    EXPECT_NEAR(blob.x(), expected.x(), 3.0);
    EXPECT_NEAR(blob.y(), expected.y(), 3.0);
    if (yaw == 0.0) {
      last_u = blob.x();
    } else {
      shift = blob.x() - last_u;
    }
  }
  // Looking 0.15 rad further left moves the ball about f * 0.15 px to the right.
  EXPECT_GT(shift, 40);
}

// The left arm raised in front of the head camera shows in its depth image
// where getPose puts the hand.
TEST_F(WorldCamera, TheRaisedArmAppearsInDepthWhereGetPoseSaysIt) {
  cv::Mat color, before, after;
  tovak::device::Rs2Intrinsics k;
  cam_->getRGBDImages(color, before, k);
  // Raised forwards, the forearm swung in before the face.
  moveJ({{"L_SHOULDER_P", -2.0}, {"L_SHOULDER_Y", -1.2}, {"L_ELBOW_P", -1.2}});
  clock_->advance(milliseconds(100));
  cam_->getRGBDImages(color, after, k);
  const auto hp = robot_->fk("PELVIS_S", "L_WRIST_2");
  const Eigen::Vector3d wrist(hp.position().x(), hp.position().y(), hp.position().z());
  const Eigen::Vector3d c = opticalPose().inverse() * wrist;
  ASSERT_GT(c.z(), 0.1);
  const int u = static_cast<int>(std::lround(k.cx + k.fx * c.x() / c.z()));
  const int v = static_cast<int>(std::lround(k.cy + k.fy * c.y() / c.z()));
  ASSERT_TRUE(u >= 0 && u < after.cols && v >= 0 && v < after.rows) << u << "," << v;
  // The forearm capsule around that point: its near surface, 3.8 cm or less in front.
  const double d = after.at<uint16_t>(v, u) / 1000.0;
  EXPECT_LT(d, c.z() + 0.005);
  EXPECT_GT(d, c.z() - 0.045);
  EXPECT_GT(before.at<uint16_t>(v, u) / 1000.0, c.z() + 0.3) << "the arm was not there before";
}

}  // namespace
}  // namespace tovak::test
