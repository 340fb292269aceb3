// Settings, lifecycle and single images of the simulated cameras.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "drivers/camera_sim/include/pixel_types.h"
#include "drivers/camera_sim/include/scene_renderer.h"
#include "drivers/common/include/sim_clock.h"
#include "tests/unit/camera/camera_test_utils.h"

namespace tovak::test {
namespace {

using tovak::device::CameraState;
using tovak::device::RealsenseCamera;
using tovak::device::Rs2Intrinsics;
using tovak::device::UVCCamera;

// Takes a fresh snapshot through getState on each call, so one check can read a single field
// inline, and successive calls see any change made in between.
CameraState stateOf(tovak::device::AbstractCamera& cam) {
  CameraState s;
  cam.getState(s);
  return s;
}

// Both ways of building a camera must give the same defaults: an XML element through makeCamera,
// and a config record with only its id set. That is 640x480 at 30 fps, not yet opened. Only the
// default hfov differs: 69 degrees for the RealSense camera and 60 for the UVC camera.
TEST(CameraSettings, ElementOrRecordWithOnlyAnIdGivesTheDefaults) {
  auto from_xml = makeCamera<RealsenseCamera>("rs");
  tovak::config::UVCCameraConfig rec;
  rec.set_id("uvc");
  UVCCamera from_record(rec);
  // Each pointer is cast to the common base so that the brace list deduces a single
  // initializer_list<AbstractCamera*>.
  for (tovak::device::AbstractCamera* cam : {static_cast<tovak::device::AbstractCamera*>(from_xml.get()),
                                             static_cast<tovak::device::AbstractCamera*>(&from_record)}) {
    const CameraState s = stateOf(*cam);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
    EXPECT_EQ(s.fps, 30);
    EXPECT_FALSE(s.is_opened);
  }
  EXPECT_EQ(from_record.id(), "uvc");
  // settings() exposes values that CameraState does not carry, such as gop and hfov.
  EXPECT_EQ(from_xml->settings().gop, 30);
  EXPECT_DOUBLE_EQ(from_xml->settings().hfov, 69.0);
  EXPECT_DOUBLE_EQ(from_record.settings().hfov, 60.0);
}

// Each case puts one bad attribute on an element with id rs9. The constructor must throw
// invalid_argument, and its text must name the camera, the setting and the raw value.
TEST(CameraSettings, InvalidValuesAreRefusedNamingDeviceSettingAndValue) {
  struct Case {
    const char* attr;
    const char* value;
  };
  // The cases cover several kinds of bad value. 641 is odd, 8000 is above the width limit and 0 is
  // below any limit. "wide" and "nan" are not numbers, and "30fps" has trailing text, so a prefix
  // that parses as a number is still refused.
  const Case cases[] = {{"width", "641"}, {"width", "wide"}, {"width", "8000"}, {"height", "0"}, {"fps", "0"},
                        {"fps", "500"},   {"gop", "0"},      {"hfov", "10"},    {"hfov", "nan"}, {"fps", "30fps"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attr) + "=" + c.value);
    try {
      RealsenseCamera cam(xmlElement(std::string("<RealsenseCamera id=\"rs9\" ") + c.attr + "=\"" + c.value + "\"/>"));
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("rs9"), std::string::npos) << text;
      EXPECT_NE(text.find(c.attr), std::string::npos) << text;
      EXPECT_NE(text.find(c.value), std::string::npos) << text;
    }
  }
  // The record path reaches the same check: a negative height set on a record is refused as well.
  tovak::config::RealSenseCameraConfig rec;
  rec.set_id("rs8");
  rec.set_height(-4);
  EXPECT_THROW(RealsenseCamera{rec}, std::invalid_argument);
}

// The element, the configuration record and updateParams read a setting
// through one table: the same value is refused in the same words.
TEST(CameraSettings, ElementRecordAndUpdateParamsRefuseAValueAlike) {
  struct Case {
    const char* name;
    int value;
    const char* expected;
  };
  // The expected texts show why each value fails. 641 lies inside 16..3840 but is odd, -4 is below
  // 16, 500 is above 120 and 1001 is above 1000.
  const Case cases[] = {
      {"width", 641, "camera rs7: setting width = '641' is not valid (accepted: an even integer from 16 to 3840)"},
      {"height", -4, "camera rs7: setting height = '-4' is not valid (accepted: an even integer from 16 to 2160)"},
      {"fps", 500, "camera rs7: setting fps = '500' is not valid (accepted: an integer from 1 to 120)"},
      {"gop", 1001, "camera rs7: setting gop = '1001' is not valid (accepted: an integer from 1 to 1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = std::to_string(c.value);
    // The same exact string must come from all three routes: an element attribute, a record field
    // and updateParams.
    EXPECT_EQ(thrownText([&] {
                RealsenseCamera cam(
                    xmlElement(std::string("<RealsenseCamera id=\"rs7\" ") + c.name + "=\"" + value + "\"/>"));
              }),
              c.expected);
    tovak::config::RealSenseCameraConfig rec;
    rec.set_id("rs7");
    // Only the field the case names is set, so the record otherwise holds defaults and the refusal
    // can come only from that field.
    const std::string n = c.name;
    if (n == "width") rec.set_width(c.value);
    if (n == "height") rec.set_height(c.value);
    if (n == "fps") rec.set_fps(c.value);
    if (n == "gop") rec.set_gop(c.value);
    EXPECT_EQ(thrownText([&] { RealsenseCamera cam(rec); }), c.expected);
    // A fresh camera is made for each case. The size and fps checks that follow prove a refused
    // update left the defaults untouched, with nothing partly applied.
    auto cam = makeCamera<RealsenseCamera>("rs7");
    EXPECT_EQ(thrownText([&] { cam->updateParams({c.name, value}); }), c.expected);
    EXPECT_EQ(stateOf(*cam).width, 640);
    EXPECT_EQ(stateOf(*cam).height, 480);
    EXPECT_EQ(stateOf(*cam).fps, 30);
  }
  // Names a camera does not have, in an element or in updateParams.
  const std::string no_device =
      "camera rs7: unknown setting 'device' (accepted: width, height, fps, gop, hfov, serial, color_pixel_type, "
      "depth_pixel_type, empty_image)";
  // RealsenseCamera has no 'device' setting, so the element is refused and the message lists every
  // name it accepts.
  EXPECT_EQ(thrownText([] { RealsenseCamera cam(xmlElement(R"(<RealsenseCamera id="rs7" device="/dev/video0"/>)")); }),
            no_device);
  auto cam = makeCamera<RealsenseCamera>("rs7");
  // updateParams accepts one name more than the element, namely fault. Its message is therefore
  // the element's list with the closing parenthesis replaced by ", fault)".
  EXPECT_EQ(thrownText([&] {
              cam->updateParams({"device", "/dev/video0"});
            }),
            no_device.substr(0, no_device.size() - 1) + ", fault)");
}

// A width and height set while stopped take effect at start, giving a 320x240 image, and fps=60
// from the element survives them. While started, a size change is refused with an exact message
// and the width stays 320. Unknown names and bad values are still refused then. After stop the
// change is accepted again.
TEST(CameraSettings, UpdateParamsChangesSettingsOnlyWhileStopped) {
  auto cam = makeCamera<RealsenseCamera>("rs", "fps=\"60\"");
  cam->updateParams({"width", "320"});
  cam->updateParams({"height", "240"});
  EXPECT_EQ(stateOf(*cam).width, 320);
  EXPECT_EQ(stateOf(*cam).fps, 60);
  cam->start();
  cv::Mat img;
  Rs2Intrinsics k;
  cam->getRGBImage(img, k);
  EXPECT_EQ(img.cols, 320);
  EXPECT_EQ(img.rows, 240);
  const std::string refused = thrownText([&] { cam->updateParams({"width", "640"}); });
  EXPECT_EQ(refused, "camera rs: setting width can change only while the device is stopped");
  EXPECT_EQ(stateOf(*cam).width, 320);
  const std::string unknown = thrownText([&] { cam->updateParams({"zoom", "2"}); });
  EXPECT_NE(unknown.find("zoom"), std::string::npos) << unknown;
  // Only some refusal is required for fps=-1 while started. The code does not fix whether the
  // range check or the stopped check rejects it first.
  EXPECT_NE(thrownText([&] { cam->updateParams({"fps", "-1"}); }), "");
  cam->stop();
  cam->updateParams({"width", "640"});
  EXPECT_EQ(stateOf(*cam).width, 640);
}

// All seven operations must name the camera as not started, both before start and again after
// stop. The second round proves that stop returns the camera to the same refusing state. A
// repeated start or stop changes nothing.
TEST(CameraLifecycle, OperationsOnAStoppedCameraNameIt) {
  auto cam = makeCamera<RealsenseCamera>("chest_camera");
  cv::Mat a, b;
  Rs2Intrinsics k;
  size_t index = 0;
  tovak::device::StreamFrameData fd;
  const std::function<void()> ops[] = {
      [&] { cam->getRGBImage(a, k); },        [&] { cam->getDepthImage(a, k); },
      [&] { cam->getRGBDImages(a, b, k); },   [&] { cam->startRecording("/tmp/x.mp4"); },
      [&] { cam->startStreaming(); },         [&] { cam->getEncodedFrame(fd, index); },
      [&] { cam->get3DPointFromPixel(1, 1); }};
  for (int round = 0; round < 2; ++round) {
    for (const auto& op : ops) EXPECT_EQ(thrownText(op), "camera chest_camera is not started");
    cam->start();
    cam->start();  // already started: nothing changes
    EXPECT_TRUE(stateOf(*cam).is_opened);
    cam->getRGBImage(a, k);
    cam->stop();
    cam->stop();
    EXPECT_FALSE(stateOf(*cam).is_opened);
  }
  // A camera built straight from its element, rather than through makeCamera, reports
  // is_initialized false, and start refuses it with its own message.
  auto uninitialised = std::make_shared<RealsenseCamera>(xmlElement("<RealsenseCamera id=\"raw\"/>"));
  EXPECT_EQ(thrownText([&] { uninitialised->start(); }), "camera raw is not initialised");
  EXPECT_TRUE(stateOf(*cam).is_initialized);
  EXPECT_FALSE(stateOf(*uninitialised).is_initialized);
}

// Colour and depth have the same size and are continuous. The focal length is width / (2
// tan(hfov/2)): for 640 and 69 degrees, tan(34.5°) ≈ 0.6873, so fx = fy ≈ 465.6. The principal
// point is the pixel centre, (640-1)/2 = 319.5 and (480-1)/2 = 239.5. All distortion coefficients
// are zero.
TEST(CameraImages, DepthAndColourComeFromOneSceneThroughTheIntrinsics) {
  auto cam = makeCamera<RealsenseCamera>("rs");
  cam->start();
  cv::Mat color, depth;
  Rs2Intrinsics k;
  cam->getRGBDImages(color, depth, k);
  ASSERT_EQ(color.type(), CV_8UC3);
  ASSERT_EQ(depth.type(), CV_16UC1);
  EXPECT_TRUE(color.isContinuous());
  EXPECT_TRUE(depth.isContinuous());
  EXPECT_EQ(color.size(), cv::Size(640, 480));
  EXPECT_EQ(depth.size(), color.size());
  // 69 * pi / 360 is half the horizontal field of view, in radians.
  const double f = 640 / (2 * std::tan(69.0 * M_PI / 360));
  EXPECT_NEAR(k.fx, f, 1e-3);
  EXPECT_NEAR(k.fy, f, 1e-3);
  EXPECT_FLOAT_EQ(k.cx, 319.5f);
  EXPECT_FLOAT_EQ(k.cy, 239.5f);
  for (float c : k.coeffs) EXPECT_EQ(c, 0.0f);

  // The bottom rows always see the floor: deprojected through the
  // intrinsics, every such pixel lies at the camera's height below it.
  const double h = tovak::device::sim::SceneRenderer::kCameraHeight;
  // Steps of 71 visit ten columns, 0, 71, … 639, so both the left and right edges are checked.
  for (int u = 0; u < 640; u += 71) {
    const int v = 479;
    // Depth is stored in millimetres as uint16; dividing by 1000 gives metres.
    const double z = depth.at<uint16_t>(v, u) / 1000.0;
    // Deprojection y = (v - cy) * z / fy, with v - cy = 479 - 239.5 = 239.5. y grows downward, so
    // the floor lies at +h.
    EXPECT_NEAR((v - k.cy) * z / k.fy, h, 0.01) << "u=" << u;
    // get3DPointFromPixel must agree with the manual deprojection: y within 1 cm, and z and x
    // within 2 mm.
    const Eigen::Vector3f p = cam->get3DPointFromPixel(u, v);
    EXPECT_NEAR(p.y(), h, 0.01);
    EXPECT_NEAR(p.z(), z, 0.002);
    EXPECT_NEAR(p.x(), (u - k.cx) * z / k.fx, 0.002);
  }
  // The top row sees the back wall.
  EXPECT_EQ(depth.at<uint16_t>(0, 320), 6000);
  // Out-of-range pixels are refused with the valid range in the message. 640 is one past the last
  // column and -1 one before the first row.
  EXPECT_NE(thrownText([&] { cam->get3DPointFromPixel(640, 0); }).find("0..639"), std::string::npos);
  EXPECT_NE(thrownText([&] { cam->get3DPointFromPixel(0, -1); }).find("0..479"), std::string::npos);
}

// Nobody watches this camera: its single images are drawn when asked, for the
// clock's present time, and stamped with it.
TEST(CameraImages, SingleImagesOfAnUnwatchedCameraFollowTheClock) {
  // The ManualClock moves only when advanced here. It reaches the camera through makeCamera's
  // third argument.
  auto clock = std::make_shared<tovak::sim::ManualClock>();
  auto cam = makeCamera<UVCCamera>("uvc", "", clock);
  cam->start();
  // reshape(1) turns the three-channel difference into one channel, as countNonZero requires. The
  // count is therefore of differing channel values.
  auto changedPixels = [](const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::countNonZero(diff.reshape(1));
  };
  struct Step {
    std::chrono::milliseconds advance;
    bool moves;  // the scene moved, so the image changes
  };
  // Within one frame period the same frame; later ones show the scene at the
  // new time, also long after any call (the camera rested meanwhile).
  const Step steps[] = {{std::chrono::milliseconds(0), false},
                        {std::chrono::milliseconds(10), false},
                        {std::chrono::milliseconds(300), true},
                        {std::chrono::milliseconds(5000), true},
                        {std::chrono::milliseconds(40), true}};
  cv::Mat previous;
  Rs2Intrinsics k;
  std::chrono::system_clock::time_point previous_at;
  cam->getRGBImageAt(previous, k, previous_at);
  EXPECT_EQ(previous_at, clock->toSystem(clock->now()));
  // At 30 fps a period is about 33.3 ms. The 0 and 10 ms steps stay within the first period, so
  // they get the same image and stamp. The 300 ms, 5000 ms and 40 ms steps each pass at least one
  // period, so the scene is redrawn.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.advance.count());
    clock->advance(step.advance);
    cv::Mat image;
    std::chrono::system_clock::time_point at;
    cam->getRGBImageAt(image, k, at);
    if (step.moves) {
      // More than 1000 changed values are required, so the motion must be a visible scene change
      // rather than a few pixels.
      EXPECT_GT(changedPixels(previous, image), 1000);
      // Drawn now, or by the camera within the last frame period.
      EXPECT_LE(at, clock->toSystem(clock->now()));
      // The stamp must lie in (now - one period, now].
      EXPECT_GT(at, clock->toSystem(clock->now() - framePeriod(30)));
    } else {
      EXPECT_EQ(changedPixels(previous, image), 0);
      // An identical stamp shows the earlier image was handed back, not redrawn.
      EXPECT_EQ(at, previous_at);
    }
    previous = image;
    previous_at = at;
  }
}

// All three depth operations fail with one message, and depth_pixel_type is refused as a setting.
// Colour images still come back as CV_8UC3.
TEST(CameraImages, UvcCameraRefusesDepth) {
  auto cam = makeCamera<UVCCamera>("head_camera");
  cam->start();
  cv::Mat a, b;
  Rs2Intrinsics k;
  const std::string no_depth = "camera head_camera has no depth sensor (colour-only UVC camera)";
  EXPECT_EQ(thrownText([&] { cam->getDepthImage(a, k); }), no_depth);
  EXPECT_EQ(thrownText([&] { cam->getRGBDImages(a, b, k); }), no_depth);
  EXPECT_EQ(thrownText([&] { cam->get3DPointFromPixel(0, 0); }), no_depth);
  EXPECT_NE(thrownText([&] { cam->updateParams({"depth_pixel_type", "CV_16UC1"}); }), "");
  cam->getRGBImage(a, k);
  EXPECT_EQ(a.type(), CV_8UC3);
}

// A 64x48 image keeps the loop over eight pixel types cheap. Each type is set for both colour and
// depth, and all three getters must return that type at full size.
TEST(CameraImages, ChosenPixelTypesAndEmptyImagesReachTheCaller) {
  auto cam = makeCamera<RealsenseCamera>("rs", "width=\"64\" height=\"48\"");
  cam->start();
  const int types[] = {CV_8UC1, CV_8UC3, CV_16UC1, CV_16UC3, CV_16FC1, CV_32FC1, CV_32SC1, CV_64FC1};
  cv::Mat img, depth;
  Rs2Intrinsics k;
  for (int type : types) {
    // pixelTypeName gives the name updateParams accepts for an OpenCV type constant.
    const std::string name = tovak::device::sim::pixelTypeName(type);
    SCOPED_TRACE(name);
    cam->updateParams({"color_pixel_type", name});
    cam->updateParams({"depth_pixel_type", name});
    cam->getRGBImage(img, k);
    EXPECT_EQ(img.type(), type);
    EXPECT_EQ(img.size(), cv::Size(64, 48));
    EXPECT_TRUE(img.isContinuous());
    cam->getDepthImage(depth, k);
    EXPECT_EQ(depth.type(), type);
    EXPECT_EQ(depth.size(), cv::Size(64, 48));
    cam->getRGBDImages(img, depth, k);
    EXPECT_EQ(img.type(), type);
    EXPECT_EQ(depth.type(), type);
  }
  // "native" restores colour's CV_8UC3. CV_32FC1 depth is in metres, so the wall at row 0, column
  // 32 reads 6.0 rather than 6000.
  cam->updateParams({"color_pixel_type", "native"});
  cam->updateParams({"depth_pixel_type", "CV_32FC1"});
  cam->getRGBDImages(img, depth, k);
  EXPECT_EQ(img.type(), CV_8UC3);
  // Metres: the wall is 6 m away.
  EXPECT_NEAR(depth.at<float>(0, 32), 6.0f, 1e-3);
  // CV_8SC1 is not an accepted type. The refusal names it and lists accepted ones, CV_16UC1 among
  // them.
  const std::string bad = thrownText([&] { cam->updateParams({"color_pixel_type", "CV_8SC1"}); });
  EXPECT_NE(bad.find("CV_8SC1"), std::string::npos) << bad;
  EXPECT_NE(bad.find("CV_16UC1"), std::string::npos) << bad;

  // empty_image picks which images come back empty. With "color" only colour is empty while the
  // intrinsics are still filled: fx for width 64 is 64 / 1.3746 ≈ 46.56. "both" empties depth too,
  // "none" restores both, and any other value is refused.
  cam->updateParams({"empty_image", "color"});
  cam->getRGBDImages(img, depth, k);
  EXPECT_TRUE(img.empty());
  EXPECT_FALSE(depth.empty());
  EXPECT_NEAR(k.fx, 64 / (2 * std::tan(69.0 * M_PI / 360)), 1e-3);  // intrinsics still filled
  cam->updateParams({"empty_image", "both"});
  cam->getDepthImage(depth, k);
  EXPECT_TRUE(depth.empty());
  cam->updateParams({"empty_image", "none"});
  cam->getRGBImage(img, k);
  EXPECT_FALSE(img.empty());
  EXPECT_NE(thrownText([&] { cam->updateParams({"empty_image", "sometimes"}); }), "");
}

// A fault value has the form "operation:message". Only the named operation throws that message,
// and only once; the repeat call throws nothing. A fault naming an operation the camera lacks is
// refused with the list of valid ones.
TEST(CameraImages, InjectedFaultHitsTheNamedOperationOnce) {
  auto cam = makeCamera<RealsenseCamera>("rs");
  cam->start();
  cam->updateParams({"fault", "getDepthImage:sensor unplugged"});
  cv::Mat img;
  Rs2Intrinsics k;
  cam->getRGBImage(img, k);
  EXPECT_EQ(thrownText([&] { cam->getDepthImage(img, k); }), "sensor unplugged");
  EXPECT_EQ(thrownText([&] { cam->getDepthImage(img, k); }), "");
  // A fault for an operation the camera does not have would never fire.
  const std::string refusal = thrownText([&] { cam->updateParams({"fault", "explode:boom"}); });
  EXPECT_NE(refusal.find("explode"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("getRGBImage"), std::string::npos) << refusal;
}

// Both paths fail only at start, and the message names the camera and the path. One path does not
// exist and /dev/null is not a video device. The state then holds is_error, with error_message
// equal to the thrown text. Clearing device returns to the synthetic scene, and a new start clears
// the error.
TEST(UvcDevice, AMissingOrUnusableDeviceIsRefusedAtStartNamingIt) {
  for (const std::string device : {"/dev/video-does-not-exist", "/dev/null"}) {
    SCOPED_TRACE(device);
    auto cam = makeCamera<UVCCamera>("head_camera", "device=\"" + device + "\"");
    const std::string text = thrownText([&] { cam->start(); });
    EXPECT_NE(text.find("camera head_camera"), std::string::npos) << text;
    EXPECT_NE(text.find(device), std::string::npos) << text;
    // The device was tried through the V4L2 library, which must load.
    EXPECT_EQ(text.find("cannot be loaded"), std::string::npos) << text;
    const CameraState s = stateOf(*cam);
    EXPECT_FALSE(s.is_opened);
    EXPECT_TRUE(s.is_error);
    EXPECT_EQ(s.error_message, text);
    // Back to the synthetic scene: the camera starts and the error is cleared.
    cam->updateParams({"device", ""});
    cam->start();
    EXPECT_FALSE(stateOf(*cam).is_error);
  }
}

// mkdtemp gives a unique directory. A FIFO and a directory are each refused by kind before any
// open, so start cannot block.
TEST(UvcDevice, ADevicePathThatIsNotACharacterDeviceIsRefusedBeforeItIsOpened) {
  char tmpl[] = "/tmp/tovak_v4l2_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ASSERT_EQ(mkfifo((dir + "/cam").c_str(), 0600), 0);  // opening it would wait for a writer
  const struct {
    std::string path;
    const char* kind;
  } cases[] = {{dir + "/cam", "a FIFO"}, {dir, "a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto cam = makeCamera<UVCCamera>("head_camera", "device=\"" + c.path + "\"");
    EXPECT_EQ(thrownText([&] { cam->start(); }),
              "camera head_camera: V4L2 device " + c.path + " is " + c.kind + ", not a character device");
  }
  ::unlink((dir + "/cam").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tovak::test
