// `tovakctl record` against the real server, judged by readers that share no
// code with the recorder: the TypeScript MCAP library (mcap_check.mjs, when
// the test set-up installed it: plain builds) and ffprobe for the video; and
// by the project's own reader (`tovakctl inspect`, mcap::Reader) in every
// build. Recordings are a few seconds long.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mcap_reader.h"
#include "tests/support/ctl_process.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using tovak::test::CtlChild;
using tovak::test::CtlRun;
using tovak::test::describe;
using tovak::test::runCtl;
using tovak::test::startCtl;

// Runs a command through the shell; its standard output.
std::string shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The independent reader: available when the CTest fixture installed it.
bool haveNodeReader() { return std::getenv("TOVAK_NODE_MODULES") != nullptr; }

Json::Value nodeCheck(const std::string& file, const std::string& extract_topic = "", const std::string& out = "") {
  std::string cmd =
      "node " + quote(std::string(TOVAK_SOURCE_DIR) + "/tests/e2e/record/mcap_check.mjs") + " " + quote(file);
  if (!extract_topic.empty()) cmd += " --extract " + quote(extract_topic) + " " + quote(out);
  int status = -1;
  const std::string text = shell(cmd + " 2>&1", &status);
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::istringstream in(text);
  EXPECT_EQ(status, 0) << text;
  EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << errs << "\n" << text;
  return v;
}

int ffprobeFrames(const std::string& h264) {
  const std::string out = shell(
      "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
      "stream=nb_read_frames -of csv=p=0 " +
      quote(h264));
  return std::atoi(out.c_str());
}

uint64_t wholeChunks(const std::string& path) {
  try {
    tovak::mcap::Reader r(path);
    return r.scan().chunks;
  } catch (const std::exception&) {
    return 0;
  }
}

// Waits until the recording has `n` whole chunks on disk. A scan decompresses
// the file, so it is not repeated more than ten times a second.
bool waitForChunks(const std::string& path, uint64_t n, std::chrono::milliseconds limit) {
  return tovak::test::waitFor(
      [&] {
        if (wholeChunks(path) >= n) return true;
        std::this_thread::sleep_for(100ms);
        return false;
      },
      limit);
}

class RecordE2E : public tovak::test::CtlServerTest {};

TEST_F(RecordE2E, RecordsEverySensorOnOneTimeLineForAnIndependentReader) {
  must({"camera", "start", "head_camera"});
  must({"camera", "start", "chest_camera"});
  const std::string file = path("session.mcap");
  const std::vector<std::string> args = {"record", "-o", file, "--seconds", "3"};
  const CtlRun r = ctl(args);
  ASSERT_EQ(r.code, 0) << describe(args, r);
  EXPECT_NE(r.err.find("0 dropped"), std::string::npos) << r.err;

  // The project's reader, through the summary.
  const CtlRun in = runCtl({"inspect", file}, dir_);
  ASSERT_EQ(in.code, 0) << describe({"inspect", file}, in);
  for (const char* text : {"/humanoid/joint_states", "/head_camera/color", "foxglove.CompressedVideo",
                           "foxglove.FrameTransforms", "server_version", "command_line"})
    EXPECT_NE(in.out.find(text), std::string::npos) << text << " in:\n" << in.out;

  if (!haveNodeReader()) GTEST_SKIP() << "the npm reader runs in the plain build only";
  const std::string h264 = path("head.h264");
  const Json::Value v = nodeCheck(file, "/head_camera/color", h264);
  ASSERT_TRUE(v["indexed"].asBool()) << v.toStyledString();
  EXPECT_FALSE(v.isMember("streamError")) << v["streamError"];
  EXPECT_TRUE(v["streamDone"].asBool()) << "the stream reader reached the footer";
  EXPECT_EQ(v["summary"]["messagesRead"].asUInt64(), v["messages"].asUInt64());
  EXPECT_EQ(v["summary"]["messageCount"].asUInt64(), v["messages"].asUInt64());

  struct Expect {
    std::string topic, schema;
    double min_rate, max_rate;  // messages per second, generous: the machine is shared
  };
  const std::vector<Expect> expected = {
      {"/humanoid/joint_states", "tovak.api.JointResponse", 60, 110},
      {"/humanoid/tf", "foxglove.FrameTransforms", 15, 33},
      {"/head_camera/color", "foxglove.CompressedVideo", 10, 35},
      {"/chest_camera/color", "foxglove.CompressedVideo", 10, 35},
      {"/chest_camera/depth", "foxglove.CompressedVideo", 5, 35},
      {"/left_hand/tactile", "tovak.api.GetSensorDataStreamCommand_Feedback", 15, 35},
      {"/right_hand/tactile", "tovak.api.GetSensorDataStreamCommand_Feedback", 15, 35},
      {"/left_hand/status", "tovak.api.GetDexHandStateCommand_Feedback", 2, 6},
      {"/right_hand/status", "tovak.api.GetDexHandStateCommand_Feedback", 2, 6},
      {"/head/status", "tovak.api.GetStatus_Feedback", 2, 6},
      {"/speaker/status", "tovak.api.GetSpeakerStateCommand_Feedback", 2, 6},
      {"/microphone/status", "tovak.api.GetMicStateCommand_Feedback", 2, 6},
  };
  const Json::Value& ch = v["channels"];
  for (const auto& e : expected) {
    SCOPED_TRACE(e.topic);
    ASSERT_TRUE(ch.isMember(e.topic)) << v.toStyledString();
    const Json::Value& c = ch[e.topic];
    EXPECT_EQ(c["schema"].asString(), e.schema);
    EXPECT_EQ(c["schemaEncoding"].asString(), "protobuf");
    EXPECT_EQ(c["messageEncoding"].asString(), "protobuf");
    EXPECT_GE(c["rate"].asDouble(), e.min_rate);
    EXPECT_LE(c["rate"].asDouble(), e.max_rate);
    EXPECT_TRUE(c["monotonic"].asBool());
    EXPECT_EQ(c["sequenceGaps"].asInt(), 0);
    EXPECT_EQ(c["undecodable"].asInt(), 0);
    if (e.schema == "foxglove.CompressedVideo") {
      EXPECT_EQ(c["formats"]["h264"].asUInt64(), c["count"].asUInt64());
      EXPECT_FALSE(c.isMember("timestampNotLogTime")) << "log time is the frame's capture time";
    }
  }
  // The skeleton: every link under its parent.
  std::set<std::string> frames;
  for (const auto& f : ch["/humanoid/tf"]["frames"]) frames.insert(f.asString());
  for (const char* edge : {"PELVIS_S>WAIST", "TORSO>L_SHOULDER_1", "L_WRIST_3>L_HAND", "HEAD>HEAD_CAMERA"})
    EXPECT_TRUE(frames.count(edge)) << edge;
  EXPECT_EQ(frames.size(), 21u);
  // Chained from the root, the transforms put the hands where the body's
  // geometry does with every joint at zero (arms hanging).
  const Json::Value& lh = ch["/humanoid/tf"]["leaves"]["L_HAND"];
  EXPECT_EQ(lh["root"].asString(), "PELVIS_S");
  EXPECT_NEAR(lh["x"].asDouble(), 0.0, 1e-3);
  EXPECT_NEAR(lh["y"].asDouble(), 0.24, 1e-3);
  EXPECT_NEAR(lh["z"].asDouble(), -0.14, 1e-3);
  EXPECT_NEAR(ch["/humanoid/tf"]["leaves"]["R_HAND"]["y"].asDouble(), -0.24, 1e-3);

  const Json::Value& md = v["metadata"]["recording"];
  EXPECT_FALSE(md["server_version"].asString().empty());
  EXPECT_NE(md["devices"].asString().find("humanoid (Robot)"), std::string::npos) << md.toStyledString();
  EXPECT_NE(md["command_line"].asString().find("record -o " + file), std::string::npos);

  // The colour stream, taken out of the file, is a playable H.264 stream of
  // exactly the recorded frames.
  EXPECT_EQ(ffprobeFrames(h264), ch["/head_camera/color"]["count"].asInt());
}

// A stream that ends is noted in the file, and the rest of the recording goes on.
TEST_F(RecordE2E, ACameraStoppedMidRecordingIsNotedAndTheRestGoesOn) {
  must({"camera", "start", "head_camera"});
  // The encoder is loaded by the first stream; one frame streamed first keeps
  // that load (seconds under a sanitizer) from landing between the recorder's
  // first chunk and the stop, which would leave the file without video.
  must({"camera", "stream", "rgb", "head_camera", "-o", path("warm.h264"), "--frames", "1"});
  const std::string file = path("stopped.mcap");
  const std::vector<std::string> args = {"record",    "-o", file, "--seconds", "8", "--devices", "head_camera,humanoid",
                                         "--no-poses"};
  const CtlChild rec = startCtl(withAddress(args), dir_, "rec");
  ASSERT_TRUE(waitForChunks(file, 1, 20s));
  must({"camera", "stop", "head_camera"});
  const int code = tovak::test::waitCtl(rec, 60s);
  ASSERT_EQ(code, 0) << tovak::test::readFile(rec.err_path);
  EXPECT_NE(tovak::test::readFile(rec.err_path).find("head_camera colour stream ended"), std::string::npos);

  tovak::mcap::Reader r(file);
  const auto s = r.readSummary();
  ASSERT_TRUE(s);
  uint16_t video = 0, joints = 0;
  for (const auto& [id, c] : s->channels) {
    if (c.topic == "/head_camera/color") video = id;
    if (c.topic == "/humanoid/joint_states") joints = id;
  }
  const auto times = r.messageTimes(*s);
  ASSERT_TRUE(times.count(video) && times.count(joints));
  // Joint states go on for a good while after the last video frame.
  EXPECT_GT(times.at(joints).back(), times.at(video).back() + 500'000'000ull);
  const CtlRun in = runCtl({"inspect", file}, dir_);
  EXPECT_NE(in.out.find("head_camera colour stream ended"), std::string::npos) << in.out;
}

// A killed recorder leaves every whole chunk readable; a reader sees the
// recording up to the last chunk written before the kill, with no summary.
TEST_F(RecordE2E, AKilledRecorderLeavesItsWholeChunksReadable) {
  must({"camera", "start", "head_camera"});
  const std::string file = path("killed.mcap");
  const CtlChild rec = startCtl(withAddress({"record", "-o", file, "--seconds", "60"}), dir_, "rec");
  ASSERT_TRUE(waitForChunks(file, 2, 30s));
  const auto killed_at = std::chrono::system_clock::now();
  kill(rec.pid, SIGKILL);
  EXPECT_EQ(tovak::test::waitCtl(rec, 10s), 128 + SIGKILL);

  tovak::mcap::Reader r(file);
  EXPECT_FALSE(r.readSummary());
  uint64_t last = 0;
  const auto scan = r.scan([&](const tovak::mcap::Message& m) { last = std::max(last, m.log_time); });
  EXPECT_GE(scan.chunks, 2u);
  EXPECT_GT(scan.messages, 100u);
  EXPECT_GE(scan.channels.size(), 10u);
  // Chunks close at least once a second: what is lost is the last second or so.
  const auto killed_ns =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(killed_at.time_since_epoch()).count());
  EXPECT_GT(last + 3'000'000'000ull, killed_ns);

  const CtlRun in = runCtl({"inspect", file}, dir_);
  EXPECT_EQ(in.code, 0) << in.err;
  EXPECT_NE(in.out.find("no summary"), std::string::npos) << in.out;
  EXPECT_NE(in.out.find("/head_camera/color"), std::string::npos) << in.out;

  if (!haveNodeReader()) GTEST_SKIP() << "the npm reader runs in the plain build only";
  const Json::Value v = nodeCheck(file);
  EXPECT_FALSE(v["indexed"].asBool());
  EXPECT_FALSE(v.isMember("streamError")) << v["streamError"];
  EXPECT_FALSE(v["streamDone"].asBool());
  EXPECT_EQ(v["messages"].asUInt64(), scan.messages);
  for (const auto& topic : v["channels"].getMemberNames()) {
    const Json::Value& c = v["channels"][topic];
    EXPECT_TRUE(c["monotonic"].asBool()) << topic;
    EXPECT_EQ(c["sequenceGaps"].asInt(), 0) << topic;
    EXPECT_EQ(c["undecodable"].asInt(), 0) << topic;
  }
}

// The server goes away: every source fails, the recorder notes it, ends the
// file validly and exits 3.
TEST_F(RecordE2E, AServerStoppedMidRecordingEndsWithACompleteFile) {
  must({"camera", "start", "head_camera"});
  const std::string file = path("gone.mcap");
  const CtlChild rec = startCtl(withAddress({"record", "-o", file, "--seconds", "60"}), dir_, "rec");
  ASSERT_TRUE(waitForChunks(file, 1, 30s));
  server_->stop();
  EXPECT_EQ(tovak::test::waitCtl(rec, 30s), 3) << tovak::test::readFile(rec.err_path);
  const std::string err = tovak::test::readFile(rec.err_path);
  EXPECT_NE(err.find("every source failed"), std::string::npos) << err;

  tovak::mcap::Reader r(file);
  const auto s = r.readSummary();
  ASSERT_TRUE(s) << "the file was finished";
  const auto scan = r.scan();
  EXPECT_TRUE(scan.data_end) << scan.stopped;
  ASSERT_TRUE(s->statistics);
  EXPECT_EQ(scan.messages, s->statistics->message_count);

  if (!haveNodeReader()) GTEST_SKIP() << "the npm reader runs in the plain build only";
  const Json::Value v = nodeCheck(file);
  EXPECT_TRUE(v["indexed"].asBool()) << v.toStyledString();
  std::string logs;
  for (const auto& l : v["logs"]) logs += l.asString() + "\n";
  EXPECT_NE(logs.find("head_camera colour stream ended"), std::string::npos) << logs;
  EXPECT_NE(logs.find("every source has failed"), std::string::npos) << logs;
}

// Disk full (here: the file may not grow past 600 KiB): a clear error, exit
// 1, and a file that ends with a summary of the chunks it holds.
TEST_F(RecordE2E, ADiskFullEndsWithAClearErrorAndAValidFile) {
  must({"camera", "start", "head_camera"});
  const std::string file = path("full.mcap");
  // The output files of the child are limited too: they stay small.
  const CtlChild rec = startCtl(withAddress({"record", "-o", file, "--seconds", "60"}), dir_, "rec", 600 * 1024);
  const int code = tovak::test::waitCtl(rec, 60s);
  const std::string err = tovak::test::readFile(rec.err_path);
  ASSERT_EQ(code, 1) << err;
  EXPECT_NE(err.find("recording stopped: writing " + file + " failed: File too large"), std::string::npos) << err;
  EXPECT_NE(err.find("ends with a valid summary"), std::string::npos) << err;

  tovak::mcap::Reader r(file);
  EXPECT_LE(r.size(), 600u * 1024);
  const auto s = r.readSummary();
  ASSERT_TRUE(s) << "the summary fits in the room the cut chunk gave back";
  ASSERT_TRUE(s->statistics);
  const auto scan = r.scan();
  EXPECT_TRUE(scan.data_end) << scan.stopped;
  EXPECT_GT(scan.messages, 0u);
  EXPECT_EQ(scan.messages, s->statistics->message_count);

  if (!haveNodeReader()) GTEST_SKIP() << "the npm reader runs in the plain build only";
  const Json::Value v = nodeCheck(file);
  EXPECT_TRUE(v["indexed"].asBool()) << v.toStyledString();
  EXPECT_EQ(v["summary"]["messagesRead"].asUInt64(), scan.messages);
}

TEST_F(RecordE2E, WrongUseIsRefusedWithTheRightStatus) {
  std::ofstream(path("text.mcap")) << "not a recording";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"record", "--seconds", "1"}, 64, "missing -o FILE"},
      {{"record", "-o", path("x.mcap"), "--devices", "nosuch"}, 64, "no device 'nosuch'"},
      {{"record", "-o", path("x.mcap"), "--rate-joints", "0"}, 64, "--rate-joints"},
      {{"record", "-o", path("no/such/dir/x.mcap"), "--seconds", "1"}, 1, "cannot create"},
      {{"inspect", path("text.mcap")}, 1, "not an MCAP file"},
      {{"inspect"}, 64, "missing FILE"},
  };
  for (const auto& c : cases) {
    const CtlRun r = ctl(c.args);
    EXPECT_EQ(r.code, c.code) << describe(c.args, r);
    EXPECT_NE(r.err.find(c.text), std::string::npos) << describe(c.args, r);
  }
  const CtlRun help = ctl({"record", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--rate-joints HZ"), std::string::npos) << help.out;
}

}  // namespace
