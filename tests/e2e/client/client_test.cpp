// tovakctl as a user runs it: a child process talking to the real tovak_es
// over 127.0.0.1, judged by its exit status, its output and the files it
// writes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/include/ffmpeg_raii.h"
#include "tests/support/ctl_process.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using tovak::test::CtlRun;
using tovak::test::describe;
using tovak::test::runCtl;

// Counts newline characters only, so a message with one trailing newline counts as 1 and a message
// without any newline counts as 0; the reason and usage checks rely on this.
size_t lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Treats the text as newline-delimited JSON: each line is parsed on its own. A bad or non-object
// line records a test failure but is still pushed, so size checks still see it.
std::vector<Json::Value> parseJsonLines(const std::string& text) {
  std::vector<Json::Value> out;
  std::istringstream in(text);
  Json::CharReaderBuilder b;
  for (std::string line; std::getline(in, line);) {
    Json::Value v;
    std::string errs;
    // Each line gets its own stream, so one malformed line cannot swallow the lines after it.
    std::istringstream ls(line);
    EXPECT_TRUE(Json::parseFromStream(b, ls, &v, &errs)) << errs << " in: " << line;
    EXPECT_TRUE(v.isObject()) << line;
    out.push_back(v);
  }
  return out;
}

// Decodes a raw H.264 file the way a player opens it (demuxer, then decoder).
struct Decoded {
  // frames counts every picture the decoder returned, including those flushed at the end; width
  // and height are those of the last picture and stay 0 if none decoded.
  int frames = 0, width = 0, height = 0;
  // Empty means success. A failure to open, probe or open the decoder returns at once with zero
  // counts, while a rejected packet sets this and decoding goes on.
  std::string error;
};

// Reads the file packet by packet and feeds each packet to the decoder, then flushes it; the
// result reports how many pictures came out and their size.
Decoded decodeH264File(const std::string& path) {
  namespace ff = tovak::ffmpeg;
  Decoded d;
  AVFormatContext* raw = nullptr;
  // The raw H.264 demuxer is forced because a bare elementary stream has no container header to
  // probe.
  if (int e = avformat_open_input(&raw, path.c_str(), av_find_input_format("h264"), nullptr); e < 0) {
    d.error = "open: " + ff::errorText(e);
    return d;
  }
  // The context passes to the owning pointer only after a successful open, so every later early
  // return frees it.
  ff::InputFormatPtr in(raw);
  if (int e = avformat_find_stream_info(in.get(), nullptr); e < 0 || in->nb_streams < 1) {
    d.error = "stream info: " + ff::errorText(e);
    return d;
  }
  // Only the first stream is used; a raw H.264 file carries one video stream.
  const AVCodec* codec = avcodec_find_decoder(in->streams[0]->codecpar->codec_id);
  ff::CodecContextPtr cc(avcodec_alloc_context3(codec));
  // Stream parameters such as dimensions and extradata reach the context before it is opened.
  avcodec_parameters_to_context(cc.get(), in->streams[0]->codecpar);
  if (int e = avcodec_open2(cc.get(), codec, nullptr); e < 0) {
    d.error = "decoder: " + ff::errorText(e);
    return d;
  }
  auto pkt = ff::makePacket();
  auto frame = ff::makeFrame();
  // Pulls every picture that is ready; a non-zero return (more input needed, or end after the
  // flush) ends the loop.
  auto drain = [&] {
    while (avcodec_receive_frame(cc.get(), frame.get()) == 0) {
      ++d.frames;
      d.width = frame->width;
      d.height = frame->height;
    }
  };
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (avcodec_send_packet(cc.get(), pkt.get()) < 0) d.error = "a packet did not decode";
    // The packet is unreferenced before the next read so the same packet object can be reused.
    av_packet_unref(pkt.get());
    drain();
  }
  // A null packet puts the decoder in flush mode, so it releases the pictures it is still holding
  // back. Without this, a 20-frame clip would count fewer than 20.
  avcodec_send_packet(cc.get(), nullptr);
  drain();
  return d;
}

class ClientE2E : public tovak::test::CtlServerTest {};

// One or more calls of every service, each with the text that shows the
// answer was understood and printed.
TEST_F(ClientE2E, CallsOfEveryServiceSucceedWithReadableOutput) {
  // args go to tovakctl as given; expect must appear somewhere in standard output.
  struct Case {
    std::vector<std::string> args;
    std::string expect;
  };
  // Cases run in order against one server, so later ones depend on earlier ones. For example,
  // update-params volume=40 comes before get-volume expects "volume 40", and chest_camera is
  // started before depth is read.
  const std::vector<Case> cases = {
      {{"list"}, "left_hand"},
      {{"system", "info"}, "tovak_es"},
      {{"system", "status"}, "MiB"},
      {{"system", "update-params", "speaker", "volume=40"}, "1 parameter(s) handed to speaker"},
      {{"camera", "status", "head_camera"}, "640x480 px"},
      {{"camera", "start", "chest_camera"}, "ok"},
      {{"camera", "depth", "chest_camera"}, "U16C1"},
      {{"camera", "GetRGBImage", "chest_camera"}, "fx "},
      {{"robot", "joints", "humanoid"}, "L_SHOULDER_P"},
      {{"robot", "movej", "humanoid", "L_SHOULDER_P=0.2", "--vel", "0.5"}, "moving 1 joint"},
      {{"robot", "pose", "humanoid", "L_HAND"}, "L_HAND in PELVIS_S"},
      {{"hand", "status", "left_hand"}, "TEMP"},
      {{"hand", "set-angles", "left_hand", "2=0.7", "3=0.5"}, "angles set for 2 DOF"},
      {{"hand", "tactile", "left_hand"}, "thumb middle"},
      {{"head", "status", "head"}, "ok"},
      {{"head", "set", "head", "eyebrow.left_outside_y=0.2"}, "pose set"},
      {{"head", "happy", "head"}, "ok"},
      {{"speaker", "get-volume", "speaker"}, "volume 40"},
      {{"mic", "status", "microphone"}, "recording"},
      {{"hlc", "touch"}, "answered in"},
  };
  for (const auto& c : cases) {
    const CtlRun r = ctl(c.args);
    // EXPECT rather than ASSERT, so one failing case does not hide the others.
    EXPECT_EQ(r.code, 0) << describe(c.args, r);
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << "expected '" << c.expect << "' in\n" << describe(c.args, r);
  }
}

// Every failure ends with its documented status and a one-line reason; a
// usage error also prints the usage line.
TEST_F(ClientE2E, FailuresExitWithTheirStatusAndOneLineReason) {
  struct Case {
    std::vector<std::string> args;
    // The cases use 2 for a call the server refused and 64 for a bad command line.
    int code;
    std::string expect;  // in standard error
  };
  const std::vector<Case> cases = {
      {{"camera", "rgb", "no_such_camera"}, 2, "Device ID no_such_camera not found"},
      {{"speaker", "status", "head_camera"}, 2, "type mismatch"},
      // The robot service fails with status INTERNAL; its message is the reason.
      {{"robot", "joints", "no_such_robot"},
       2,
       "getJointState failed: [DeviceManager]: Device ID no_such_robot not found."},
      {{"robot", "movej", "humanoid", "NO_SUCH_JOINT=0.1"}, 2, "NO_SUCH_JOINT"},
      {{"hand", "set-angles", "left_hand", "9=0.5"}, 2, "9"},
      {{"camera", "stream", "rgb", "no_such_camera", "--frames", "1"}, 2, "not found"},
      {{"hand", "tactile", "no_such_hand", "--stream"}, 2, "without data"},
      {{}, 64, "missing <service>"},
      {{"nosuch"}, 64, "unknown service 'nosuch'"},
      {{"camera", "nosuch"}, 64, "camera has no call 'nosuch'"},
      {{"camera", "rgb"}, 64, "missing <device-id>"},
      {{"hand", "set-angles", "left_hand", "2=abc"}, 64, "'abc' is not a number"},
      {{"robot", "movej", "humanoid", "L_SHOULDER_P=0.1", "--bogus"}, 64, "unknown option '--bogus'"},
      {{"camera", "stream", "rgb", "head_camera", "--frames", "2", "--seconds", "1"}, 64, "not both"},
      {{"--timeout", "0", "list"}, 64, "--timeout"},
  };
  for (const auto& c : cases) {
    const CtlRun r = ctl(c.args);
    EXPECT_EQ(r.code, c.code) << describe(c.args, r);
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << "expected '" << c.expect << "' in\n" << describe(c.args, r);
    // A usage error prints its reason plus the usage line, which makes two newlines. Every other
    // failure prints exactly one.
    EXPECT_EQ(lines(r.err), c.code == 64 ? 2u : 1u) << describe(c.args, r);
    if (c.code == 64) {
      EXPECT_NE(r.err.find("usage: tovakctl"), std::string::npos) << describe(c.args, r);
    }
  }
}

// Plain TEST with no fixture: no server is started, so the client dials a port with nothing on it.
TEST(ClientWithoutServer, UnreachableServerExitsThreeWithinTheTimeout) {
  const std::string dir = tovak::test::makeTempDir("tovakctl_test_");
  // The port was free when picked, so connecting to it is expected to be refused.
  const std::string address = "127.0.0.1:" + std::to_string(tovak::test::pickFreePort());
  const std::vector<std::string> args = {"--address", address, "--timeout", "1", "list"};
  // How long the client takes to start and stop on this machine right now,
  // so that the bound below holds on a loaded one too.
  const double startup = runCtl({"--help"}, dir, 60s).seconds;
  const CtlRun r = runCtl(args, dir, 60s);
  tovak::test::removeTree(dir);
  EXPECT_EQ(r.code, 3) << describe(args, r);
  EXPECT_NE(r.err.find("cannot reach " + address), std::string::npos) << describe(args, r);
  EXPECT_NE(r.err.find("refused"), std::string::npos) << describe(args, r);
  EXPECT_EQ(lines(r.err), 1u) << describe(args, r);
  // Worked bound: with a start-up of 0.2 s the run must finish within 1 + 0.4 + 1 = 2.4 s.
  EXPECT_LT(r.seconds, 1.0 + 2 * startup + 1.0)
      << "a 1 s timeout took " << r.seconds << " s; start-up " << startup << " s";
}

TEST_F(ClientE2E, JsonOutputIsOneObjectPerResponse) {
  {
    const CtlRun r = ctl({"--json", "list"});
    // ASSERT returns from the whole test, so a failure here skips the blocks below.
    ASSERT_EQ(r.code, 0) << r.err;
    const auto v = parseJsonLines(r.out);
    ASSERT_EQ(v.size(), 1u) << r.out;
    EXPECT_TRUE(v[0]["header"]["success"].asBool());
    bool hand = false;
    // |= keeps a match once found; the loop looks for one entry that is both left_hand and
    // DexHand.
    for (const auto& d : v[0]["device_list"]) hand |= d["device_id"] == "left_hand" && d["device_type"] == "DexHand";
    EXPECT_TRUE(hand) << r.out;
  }
  {
    const CtlRun r = ctl({"hand", "tactile", "right_hand", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto v = parseJsonLines(r.out);
    ASSERT_EQ(v.size(), 1u);
    // 17 sensor entries, indexed 0 to 16; the last one must be the palm.
    EXPECT_EQ(v[0]["sensor"].size(), 17u);
    EXPECT_EQ(v[0]["sensor"][16]["finger_type"], "PALM");
  }
  {
    // A failed call still prints its response, with the failure in it.
    const CtlRun r = ctl({"--json", "speaker", "get-volume", "no_such_speaker"});
    // Exit status 2 is expected, yet the JSON response must still reach standard output.
    EXPECT_EQ(r.code, 2);
    const auto v = parseJsonLines(r.out);
    ASSERT_EQ(v.size(), 1u) << r.out;
    EXPECT_FALSE(v[0]["header"]["success"].asBool());
    EXPECT_NE(v[0]["header"]["error_message"].asString().find("no_such_speaker"), std::string::npos);
  }
  {
    // The camera is started before streaming from it.
    must({"camera", "start", "head_camera"});
    const CtlRun r = ctl({"--json", "camera", "stream", "rgb", "head_camera", "--frames", "3"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto v = parseJsonLines(r.out);
    ASSERT_EQ(v.size(), 3u) << r.out;
    for (int i = 0; i < 3; ++i) {
      // seq_no starts at 0 and rises by one per response, so the three lines carry 0, 1, 2.
      EXPECT_EQ(v[static_cast<size_t>(i)]["seq_no"].asInt(), i);
      EXPECT_EQ(v[static_cast<size_t>(i)]["color_frame"]["width"].asInt(), 640);
    }
  }
}

TEST_F(ClientE2E, ImagesAreWrittenAsFilesOpenCvReads) {
  must({"camera", "start", "chest_camera"});
  const CtlRun rgb = ctl({"camera", "rgb", "chest_camera", "-o", path("colour.png")});
  ASSERT_EQ(rgb.code, 0) << rgb.err;
  EXPECT_NE(rgb.out.find("640x480"), std::string::npos) << rgb.out;
  EXPECT_NE(rgb.out.find("U8C3"), std::string::npos) << rgb.out;
  EXPECT_NE(rgb.out.find("coeffs ["), std::string::npos) << rgb.out;
  // IMREAD_UNCHANGED keeps the stored depth and channel count. Otherwise imread converts to 8-bit
  // BGR and the type checks below could not fail.
  const cv::Mat colour = cv::imread(path("colour.png"), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(colour.empty());
  EXPECT_EQ(colour.type(), CV_8UC3);
  EXPECT_EQ(colour.cols, 640);
  EXPECT_EQ(colour.rows, 480);
  cv::Scalar mean, stddev;
  cv::meanStdDev(colour, mean, stddev);
  // The summed per-channel spread must exceed 1, which a single flat colour would not.
  EXPECT_GT(stddev[0] + stddev[1] + stddev[2], 1.0) << "the scene should not be one flat colour";
  // The simulated scene has a blue sky at the top: a viewer of the file must
  // see it blue, so blue must be where image files keep it.
  const cv::Scalar sky = cv::mean(colour.rowRange(0, 150));
  // For example, B=180 and R=100 passes because 180 > 130; a file written as RGB would swap the
  // two and fail.
  EXPECT_GT(sky[0], 1.3 * sky[2]) << "sky B,G,R = " << sky[0] << "," << sky[1] << "," << sky[2];

  // Depth keeps its 16 bits.
  const CtlRun depth = ctl({"camera", "depth", "chest_camera", "-o", path("depth.png")});
  ASSERT_EQ(depth.code, 0) << depth.err;
  const cv::Mat d = cv::imread(path("depth.png"), cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.type(), CV_16UC1);
  double lo = 0, hi = 0;
  cv::minMaxLoc(d, &lo, &hi);
  // Any pixel above 255 shows the values were not squeezed into 8 bits.
  EXPECT_GT(hi, 255.0) << "16-bit depth values should survive the file";

  const CtlRun rgbd = ctl({"camera", "rgbd", "chest_camera", "-o", path("pair.png")});
  ASSERT_EQ(rgbd.code, 0) << rgbd.err;
  // The rgbd call writes two files: the colour image at the given path and the depth image with
  // "-depth" inserted before the extension.
  EXPECT_EQ(cv::imread(path("pair.png"), cv::IMREAD_UNCHANGED).type(), CV_8UC3);
  EXPECT_EQ(cv::imread(path("pair-depth.png"), cv::IMREAD_UNCHANGED).type(), CV_16UC1);

  // A float depth image cannot go into a PNG (a local error, nothing
  // written) but keeps its values in a TIFF.
  must({"system", "update-params", "chest_camera", "depth_pixel_type=CV_32FC1"});
  const CtlRun fl = ctl({"camera", "depth", "chest_camera", "-o", path("float.png")});
  // Status 1 marks a local failure, and the message points to .tiff as the format that works.
  EXPECT_EQ(fl.code, 1) << fl.err;
  EXPECT_NE(fl.err.find(".tiff"), std::string::npos) << fl.err;
  EXPECT_FALSE(std::filesystem::exists(path("float.png")));
  const CtlRun tiff = ctl({"camera", "depth", "chest_camera", "-o", path("float.tiff")});
  ASSERT_EQ(tiff.code, 0) << tiff.err;
  EXPECT_NE(tiff.out.find("F32C1"), std::string::npos) << tiff.out;
  EXPECT_EQ(cv::imread(path("float.tiff"), cv::IMREAD_UNCHANGED).type(), CV_32FC1);
}

TEST_F(ClientE2E, StreamFileIsPlayableH264) {
  must({"camera", "start", "head_camera"});
  const CtlRun r = ctl({"camera", "stream", "rgb", "head_camera", "-o", path("clip.h264"), "--frames", "20"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The summary goes to standard error, so standard output stays free for data.
  EXPECT_NE(r.err.find("20 frames of 640x480"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0 dropped"), std::string::npos) << r.err;
  const Decoded d = decodeH264File(path("clip.h264"));
  EXPECT_EQ(d.error, "");
  // Exactly 20 holds only because the decode helper flushes the decoder.
  EXPECT_EQ(d.frames, 20);
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 480);
}

TEST_F(ClientE2E, CtrlCEndsAStreamCleanly) {
  must({"camera", "start", "chest_camera"});
  // Without --frames the stream runs until it is interrupted.
  const std::vector<std::string> args = {"camera", "stream", "rgbd", "chest_camera", "-o", path("rgbd.h264")};
  // Ctrl-C once the stream is well under way (about 30 frames written).
  std::optional<std::chrono::steady_clock::time_point> pressed;
  const CtlRun r = ctl(args, 20s, [&] {
    std::error_code ec;
    // On error, file_size returns the largest uintmax_t, so the size test alone would pass. The ec
    // check makes a missing file mean "not yet".
    if (std::filesystem::file_size(path("rgbd.h264"), ec) < 100000 || ec) return false;
    pressed = std::chrono::steady_clock::now();
    return true;
  });
  ASSERT_EQ(r.code, 0) << describe(args, r);
  ASSERT_TRUE(pressed) << "the stream never got going: " << describe(args, r);
  // Measured after the client has exited, so it covers the whole shutdown.
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - *pressed).count();
  EXPECT_LT(after, 3.0) << "Ctrl-C should end the stream promptly";
  EXPECT_NE(r.err.find("(interrupted)"), std::string::npos) << r.err;
  const Decoded colour = decodeH264File(path("rgbd.h264"));
  const Decoded depth = decodeH264File(path("rgbd-depth.h264"));
  EXPECT_EQ(colour.error, "");
  EXPECT_EQ(depth.error, "");
  EXPECT_GE(colour.frames, 10);
  // Both files carry the same frames, so a cleanly ended stream gives equal counts.
  EXPECT_EQ(depth.frames, colour.frames);
}

TEST_F(ClientE2E, TactileStreamDrawsTheHeatMap) {
  const CtlRun r = ctl({"hand", "tactile", "left_hand", "--stream", "--frames", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  // "frame 3" present and "frame 4" absent means exactly three frames were drawn.
  EXPECT_NE(r.out.find("frame 3"), std::string::npos);
  EXPECT_EQ(r.out.find("frame 4"), std::string::npos);
  for (const char* finger : {"pinky", "ring", "middle", "index", "thumb", "palm"})
    EXPECT_NE(r.out.find(finger), std::string::npos) << finger;
  // ESC [ 38;5; is the ANSI prefix that selects a 256-colour foreground.
  EXPECT_NE(r.out.find("\x1b[38;5;"), std::string::npos) << "cells are drawn in 256-colour ANSI";
}

TEST_F(ClientE2E, HeadStreamSendsThePoseFile) {
  // The file holds a comment line, a blank line and three poses (text, JSON, text); only the three
  // poses are sent.
  tovak::test::writeFile(path("face.poses"),
                         "# a nod of the eyebrows\n"
                         "eyebrow.left_outside_y=0.2 eyebrow.right_outside_y=0.2\n"
                         "\n"
                         "{\"eyebrow\": {\"left_outside_y\": 0.4}, \"jaw\": {\"y\": 0.1}}\n"
                         "eyebrow.left_outside_y=0 jaw.y=0\n");
  const CtlRun r = ctl({"head", "stream", "head", path("face.poses"), "--rate", "5"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("sent 3 of 3 poses at 5 Hz, 3 applied"), std::string::npos) << r.out;

  tovak::test::writeFile(path("bad.poses"), "jaw.y=0.1\njaw.nope=1\n");
  const CtlRun bad = ctl({"head", "stream", "head", path("bad.poses")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("bad.poses:2: 'jaw.nope' is not a field"), std::string::npos) << bad.err;
}

}  // namespace
