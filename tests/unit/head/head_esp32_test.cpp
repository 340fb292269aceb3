// The simulated face, driven directly (no gRPC in between, so ThreadSanitizer
// sees every synchronisation) on a clock the test moves.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/include/fault_injector.h"
#include "drivers/head_esp32/include/head_esp32.h"
#include "tests/support/wait.h"

namespace tovak::device {
namespace {

using F = FacialExpressionState;
using tovak::sim::ManualClock;
using namespace std::chrono_literals;

// Parses one XML element from a string, so tests can build a head from attributes written inline.
XmlNode element(const std::string& xml) {
  std::istringstream in(xml);
  return XmlNode(in);
}

// A started head on a clock the test moves.
struct SimHead {
  // The head shares this clock, so the head moves only when the test advances it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<BioHeadRobot> head;

  explicit SimHead(const std::string& attrs = "") {
    // The attrs string is spliced into the element as is, so each attribute (for example
    // max_speed="1") is a setting the constructor validates. init() runs at once because motion
    // calls before init are refused.
    head = std::make_unique<BioHeadRobot>(element("<esp32 id=\"face\" " + attrs + "/>"), clock);
    head->init();
  }
  BioHeadRobot* operator->() const { return head.get(); }
  BioHeadRobot& operator*() const { return *head; }

  // Advances time until `done` holds or `limit` has passed; true when it held.
  bool advanceUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    // The limit is measured on the manual clock, not in wall time.
    return clock->advanceUntil(done, limit);
  }
  // Seconds since `t0` on the head's clock.
  double since(tovak::sim::SimClock::time_point t0) const {
    // Gives fractional seconds, so expression timings held as doubles can be subtracted from it.
    return std::chrono::duration<double>(clock->now() - t0).count();
  }
};

// Maps an actuator field to its slot in joint_positions by matching the member pointer against
// headActuators(). It throws logic_error when no entry matches, so a wrong field fails loudly
// instead of reading slot 0.
std::size_t indexOf(float F::*field) {
  const auto& a = headActuators();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].field == field) return i;
  }
  throw std::logic_error("no such actuator");
}

// Reads positions through getState, the same call a client uses.
std::vector<double> positions(BioHeadRobot& head) {
  RobotState s;
  head.getState(s);
  return s.joint_positions;
}

// at() bounds-checks, so a state shorter than the actuator table throws instead of reading past
// its end.
double position(BioHeadRobot& head, float F::*field) { return positions(head).at(indexOf(field)); }

// Checks every actuator, so fields the pose leaves at zero must also be at zero. The 1e-5
// tolerance absorbs the float-to-double conversion.
bool atPose(BioHeadRobot& head, const F& pose) {
  const auto pos = positions(head);
  const auto& a = headActuators();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::abs(pos[i] - pose.*a[i].field) > 1e-5) return false;
  }
  return true;
}

TEST(HeadEsp32, ReportsThirtyTwoActuatorsInRecordOrder) {
  SimHead head;
  RobotState s;
  // error is set to true first, so the test proves getState clears it rather than leaving it as it
  // was.
  s.error = true;
  head->getState(s);
  ASSERT_EQ(s.joint_positions.size(), 32u);
  for (double p : s.joint_positions) EXPECT_EQ(p, 0.0);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.error_msg, "");
  // The table follows the record field by field.
  const auto& a = headActuators();
  // Writes i into each field through the table, then reads the record as a float array from its
  // first field. Table entry i must therefore be the i-th float member; for example, raw[3] must
  // equal 3.
  F probe{};
  for (std::size_t i = 0; i < a.size(); ++i) probe.*a[i].field = static_cast<float>(i);
  const float* raw = &probe.left_eyebrow_outside_y;
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(raw[i], static_cast<float>(i)) << a[i].name;
}

TEST(HeadEsp32, PoseReachesItsTargetNoFasterThanTheSpeedLimit) {
  // With max_speed 1, an actuator covers at most 1 unit per second, so the brow's 0.5 takes at
  // least half a second. The loop samples it every 10 ms.
  SimHead head("max_speed=\"1\"");
  F pose{};
  pose.left_eyebrow_outside_y = 0.5f;
  pose.right_eye_ball_x = -0.4f;
  pose.jaw_y = 0.3f;
  pose.lower_right_lip_y = -0.2f;

  const auto t0 = head.clock->now();
  head->setExpressionPose(pose, 0.0, 0.0);
  bool moved_gradually = false;
  // The loop is capped at 3 s, so a pose that never arrives fails the check below instead of
  // hanging.
  while (!atPose(*head, pose) && head.clock->now() - t0 < 3s) {
    const double brow = position(*head, &F::left_eyebrow_outside_y);
    const double elapsed = std::chrono::duration<double>(head.clock->now() - t0).count();
    // At elapsed time t, the brow may be at most 1 × t; after 0.2 s, for example, it must be at or
    // below 0.2. The 1e-6 covers rounding.
    EXPECT_LE(brow, 1.0 * elapsed + 1e-6) << "faster than max_speed";
    // Set only when a sample falls strictly between start and target, which rules out a jump
    // straight to 0.5.
    if (brow > 0.05 && brow < 0.45) moved_gradually = true;
    head.clock->advance(10ms);
  }
  EXPECT_TRUE(atPose(*head, pose));
  EXPECT_TRUE(moved_gradually);
  // The head keeps the accepted pose as its own.
  EXPECT_EQ(head->expression_state_.jaw_y, 0.3f);
}

TEST(HeadEsp32, DurationMovesActuatorsInStep) {
  SimHead head;
  F pose{};
  pose.left_nose_y = 0.2f;
  pose.right_nose_y = 0.8f;
  // A 0.6 s duration fixes the travel time, so both noses must arrive together even though the
  // right one travels four times farther.
  head->setExpressionPose(pose, 0.6, 0.0);
  // Mid-way both have covered the same share of their distance.
  ASSERT_TRUE(head.advanceUntil([&] { return position(*head, &F::right_nose_y) > 0.3; }));
  const auto pos = positions(*head);
  const double left = pos[indexOf(&F::left_nose_y)];
  const double right = pos[indexOf(&F::right_nose_y)];
  // Sampled after arrival, both ratios would be 1 and the comparison below would prove nothing.
  ASSERT_LT(right, 0.75) << "sampled after arrival";
  // Both must have covered equal fractions: right at 0.4 is half of 0.8, so left must be near 0.1,
  // half of 0.2.
  EXPECT_NEAR(left / 0.2, right / 0.8, 0.05);
  EXPECT_TRUE(head.advanceUntil([&] { return atPose(*head, pose); }));
}

// An invalid value, through either entry point, is refused with its field and
// range, and the face does not move.
TEST(HeadEsp32, RefusesNonFiniteAndOutOfRangeSetPoints) {
  struct Case {
    float F::*field;
    float value;
    std::string expected;
  };
  // The expected messages report non-finite values as not finite, with the range in brackets,
  // rather than as out of range.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {&F::left_eyebrow_outside_y, 1.5f, "face: left_eyebrow_outside_y = 1.5 is outside its range [-1, 1]"},
      {&F::lower_right_lip_x, -1.01f, "lower_right_lip_x = -1.01 is outside its range [-1, 1]"},
      {&F::jaw_y, -0.1f, "jaw_y = -0.1 is outside its range [0, 1]"},
      {&F::upper_lip_z, nan, "upper_lip_z = nan is not a finite number (range [-1, 1])"},
      {&F::right_eye_ball_y, -inf, "right_eye_ball_y = -inf is not a finite number (range [-1, 1])"},
  };
  SimHead head;
  // Each row runs through setExpressionPose and then through streamFacialPose, and both must
  // produce the same message text.
  for (bool stream : {false, true}) {
    for (const auto& c : cases) {
      F pose{};
      // If a refused call applied part of the pose, left_nose_y would move, and the checks after
      // the loops would catch it.
      pose.left_nose_y = 0.5f;  // a valid field next to the bad one
      pose.*c.field = c.value;
      try {
        if (stream)
          head->streamFacialPose(pose, 0.0, 0.0);
        else
          head->setExpressionPose(pose, 0.0, 0.0);
        // Reached only when nothing was thrown. Any exception other than invalid_argument escapes
        // the try and fails the test.
        ADD_FAILURE() << "accepted " << c.expected;
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      }
    }
  }
  // Gives the control loop 50 ms in which any accepted target would start to move.
  head.clock->advance(50ms);
  EXPECT_EQ(position(*head, &F::left_nose_y), 0.0);
  // The stored expression state must also stay untouched, not only the reported positions.
  EXPECT_EQ(head->expression_state_.left_nose_y, 0.0f);
}

TEST(HeadEsp32, RefusesInvalidMotionArguments) {
  SimHead head;
  F pose{};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each pair is (duration, speed). Durations that are negative, NaN or over 60 s are bad, and so
  // are speeds that are negative or NaN.
  const std::vector<std::pair<double, double>> bad = {{-1.0, 0.0}, {nan, 0.0}, {61.0, 0.0}, {0.0, -2.0}, {0.0, nan}};
  for (const auto& [duration, speed] : bad) {
    EXPECT_THROW(head->setExpressionPose(pose, duration, speed), std::invalid_argument) << duration << " " << speed;
  }
  try {
    // Checks the exact text for a negative duration. EXPECT_THROW above already fails the test if
    // nothing is thrown.
    head->setExpressionPose(pose, -1.0, 0.0);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "head face: duration -1 is not valid: expected 0 (speed-limited) or seconds up to 60");
  }
}

TEST(HeadEsp32, MotionBeforeInitIsRefused) {
  // Built without init() and without a clock argument, so the head exists but is not started.
  BioHeadRobot head(element("<esp32 id=\"face\"/>"));
  F pose{};
  const std::vector<std::function<void()>> calls = {[&] { head.setExpressionPose(pose, 0, 0); },
                                                    [&] { head.streamFacialPose(pose, 0, 0); },
                                                    [&] { head.expressionHappy(); }, [&] { head.speakstart(); }};
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "accepted before init";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "head face is not initialised");
    }
  }
}

TEST(HeadEsp32, SettingsHaveDefaultsAndRefuseInvalidValues) {
  // A temporary started head supplies the defaults, which are copied before it is destroyed.
  const HeadSettings defaults = SimHead()->settings();
  EXPECT_EQ(defaults.rate_hz, 100.0);
  EXPECT_EQ(defaults.max_speed, 5.0);
  EXPECT_EQ(defaults.speak_rate_hz, 3.0);
  EXPECT_EQ(defaults.speak_amplitude, 0.4);

  struct Case {
    std::string name, value, expected;
  };
  // Each row is tried as a constructor attribute and through updateParams. Expected strings are
  // matched as substrings, so some rows check only the start of the message.
  const std::vector<Case> cases = {
      {"rate_hz", "abc", "head face: setting rate_hz = 'abc' is not valid (accepted: a number from 10 to 1000)"},
      {"rate_hz", "100x", "setting rate_hz = '100x' is not valid"},
      {"rate_hz", "5", "setting rate_hz = '5' is not valid"},
      {"max_speed", "0", "setting max_speed = '0' is not valid (accepted: a number from 0.01 to 100)"},
      {"max_speed", "nan", "setting max_speed = 'nan' is not valid"},
      {"speak_rate_hz", "", "setting speak_rate_hz = '' is not valid (accepted: a number from 0.5 to 10)"},
      {"speak_amplitude", "1.5", "setting speak_amplitude = '1.5' is not valid (accepted: a number from 0 to 1)"},
  };
  for (const auto& c : cases) {
    try {
      // Built without init(), this head only has to pass or fail validation in the constructor.
      BioHeadRobot head(element("<esp32 id=\"face\" " + c.name + "=\"" + c.value + "\"/>"),
                        std::make_shared<ManualClock>());
      ADD_FAILURE() << "constructor accepted " << c.name << "=" << c.value;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    SimHead head;
    try {
      head->updateParams({c.name, c.value});
      ADD_FAILURE() << "updateParams accepted " << c.name << "=" << c.value;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    // A refused update must leave the settings unchanged; rate_hz is the field compared.
    EXPECT_EQ(head->settings().rate_hz, defaults.rate_hz);
  }

  // Valid attributes apply at construction, and a valid updateParams replaces max_speed on a
  // running head.
  SimHead head("rate_hz=\"50\" speak_amplitude=\"0.8\"");
  EXPECT_EQ(head->settings().rate_hz, 50.0);
  EXPECT_EQ(head->settings().speak_amplitude, 0.8);
  head->updateParams({"max_speed", "2.5"});
  EXPECT_EQ(head->settings().max_speed, 2.5);
  try {
    // An unknown name is refused with the list of accepted names, which includes fault.
    head->updateParams({"volume", "3"});
    ADD_FAILURE() << "updateParams accepted volume";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "head face: unknown setting 'volume' (accepted: rate_hz, max_speed, speak_rate_hz, speak_amplitude, "
                 "fault)");
  }
}

// The control rate changes live: after rate_hz = 20 the face steps every
// 50 ms, each step covering 50 ms of motion.
TEST(HeadEsp32, RateChangesApplyToTheNextMotion) {
  SimHead head("max_speed=\"1\"");
  // Starts from a resting head, so the motion below is the first one after the rate change.
  ASSERT_TRUE(head.advanceUntil([&] { return head->resting(); }, 100ms));
  head->updateParams({"rate_hz", "20"});
  F pose{};
  pose.left_nose_y = 1.0f;
  head->setExpressionPose(pose, 0.0, 0.0);
  // At 20 Hz the first step is due 50 ms after the command, so nothing has moved at 49 ms.
  head.clock->advance(49ms);
  EXPECT_EQ(position(*head, &F::left_nose_y), 0.0);
  head.clock->advance(1ms);
  // One step covers 50 ms of motion at max_speed 1: 1 × 0.05 = 0.05.
  EXPECT_NEAR(position(*head, &F::left_nose_y), 0.05, 1e-6);
}

TEST(HeadEsp32, InjectedFaultFailsTheNamedOperationOnce) {
  SimHead head;
  // The value is an operation name, a colon and a message. The fault fires on the next call of
  // that operation only, and the second call succeeds.
  head->updateParams({"fault", "expressionHappy:servo 7 jammed"});
  try {
    head->expressionHappy();
    ADD_FAILURE() << "fault not raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "servo 7 jammed");
  }
  EXPECT_NO_THROW(head->expressionHappy());
  // Here a message starting with '!' makes getState throw NonStandardFault rather than a plain
  // runtime_error.
  head->updateParams({"fault", "getState:!nonstd"});
  RobotState s;
  EXPECT_THROW(head->getState(s), NonStandardFault);
}

TEST(HeadEsp32, EmergencyStopFreezesEveryActuatorUntilTheNextCommand) {
  // A slow max_speed of 0.5 keeps the brow moving long enough to stop it mid-way, with speaking
  // also running.
  SimHead head("max_speed=\"0.5\"");
  head->speakstart();
  F pose{};
  pose.left_eyebrow_inside_y = 1.0f;
  head->setExpressionPose(pose, 0.0, 0.0);
  ASSERT_TRUE(head.advanceUntil([&] { return position(*head, &F::left_eyebrow_inside_y) > 0.1; }));

  // The stop must freeze every actuator even though a pose target and speaking are both still
  // pending.
  head->eStop();
  EXPECT_TRUE(head->emergency_stop_requested);
  const auto frozen = positions(*head);
  head.clock->advance(200ms);
  EXPECT_EQ(positions(*head), frozen);
  RobotState s;
  head->getState(s);
  EXPECT_TRUE(s.error);
  EXPECT_EQ(s.error_msg, "head face is emergency-stopped: actuators frozen until the next motion command");

  // A stream frame racing with the stop does not move the face.
  F frame{};
  frame.right_nose_y = 0.5f;
  // While the flag is set, a stream frame is refused with runtime_error and the positions stay
  // frozen for the next 50 ms.
  EXPECT_THROW(head->streamFacialPose(frame, 0.0, 0.0), std::runtime_error);
  head.clock->advance(50ms);
  EXPECT_EQ(positions(*head), frozen);

  // A new stream clears the flag; its frames re-arm the head.
  head->emergency_stop_requested = false;
  head->streamFacialPose(frame, 0.0, 0.0);
  EXPECT_TRUE(head.advanceUntil([&] { return atPose(*head, frame); }));
  head->getState(s);
  EXPECT_FALSE(s.error);
}

TEST(HeadEsp32, SetExpressionPoseRearmsAfterEmergencyStop) {
  SimHead head;
  // Stopped with nothing moving. setExpressionPose alone re-arms the head and clears the reported
  // error.
  head->eStop();
  F pose{};
  pose.jaw_x = -0.3f;
  head->setExpressionPose(pose, 0.0, 0.0);
  EXPECT_TRUE(head.advanceUntil([&] { return atPose(*head, pose); }));
  RobotState s;
  head->getState(s);
  EXPECT_FALSE(s.error);
}

TEST(HeadEsp32, SpeakingMovesJawAndLipsUntilStopped) {
  // An amplitude of 0.5 caps the jaw opening. At 4 Hz the 600 ms sampling window spans about 2.4
  // cycles.
  SimHead head("speak_amplitude=\"0.5\" speak_rate_hz=\"4\"");
  F pose{};
  pose.left_eye_ball_x = 0.3f;
  head->setExpressionPose(pose, 0.0, 0.0);
  ASSERT_TRUE(head.advanceUntil([&] { return atPose(*head, pose); }));

  head->speakstart();
  double jaw_min = 1.0, jaw_max = 0.0, lower_lip_max = -1.0;
  head.clock->advance(300ms);  // past the first opening
  const auto end = head.clock->now() + 600ms;
  while (head.clock->now() < end) {
    const auto p = positions(*head);
    jaw_min = std::min(jaw_min, p[indexOf(&F::jaw_y)]);
    jaw_max = std::max(jaw_max, p[indexOf(&F::jaw_y)]);
    lower_lip_max = std::max(lower_lip_max, p[indexOf(&F::lower_lip_y)]);
    // Speaking must move only the mouth, so the eye stays at the commanded 0.3 throughout.
    EXPECT_NEAR(p[indexOf(&F::left_eye_ball_x)], 0.3, 1e-6) << "speaking moved an eye";
    head.clock->advance(5ms);
  }
  // The jaw must swing from near 0 up to close to the 0.5 amplitude without passing it. The lower
  // lip may only stay at 0 or go below it.
  EXPECT_GT(jaw_max, 0.4);
  EXPECT_LE(jaw_max, 0.5 + 1e-6);
  EXPECT_LT(jaw_min, 0.1);
  EXPECT_LE(lower_lip_max, 1e-6);

  head->speakstop();
  // After speakstop the mouth returns to the commanded pose within 1 s and stays there. A second
  // speakstop is harmless.
  EXPECT_TRUE(head.advanceUntil([&] { return atPose(*head, pose); }, 1s));
  head.clock->advance(100ms);
  EXPECT_TRUE(atPose(*head, pose)) << "the mouth kept moving after speakstop";
  EXPECT_NO_THROW(head->speakstop());
}

// Each built-in expression reaches its last step's pose, keeps the actuators
// it does not name at the commanded pose, and returns to that pose after its
// documented length.
class HeadExpression : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HeadExpression, PlaysItsStepsAndReturnsToTheCommandedPose) {
  // The parameter indexes both expressions() and the play table below, so the two must list the
  // expressions in the same order.
  const auto& expr = BioHeadRobot::expressions().at(GetParam());
  SimHead head("max_speed=\"20\"");
  F base{};
  // Two fields that this test expects no expression to touch; they must hold through the whole
  // expression.
  base.left_eye_ball_x = 0.25f;
  base.jaw_x = -0.2f;
  head->setExpressionPose(base, 0.0, 0.0);
  ASSERT_TRUE(head.advanceUntil([&] { return atPose(*head, base); }));

  const std::vector<std::function<void()>> play = {
      [&] { head->expressionHappy(); }, [&] { head->expressionSurprised(); }, [&] { head->expressionTired(); },
      [&] { head->expressionAngry(); }, [&] { head->expressionSadness(); },   [&] { head->expressionYawn(); }};
  const auto t0 = head.clock->now();
  play.at(GetParam())();

  double until_last_hold = 0.0;
  // Sums move and hold times up to the end of the last hold; return_s is added after. For example,
  // steps of (0.3, 0.5) and (0.2, 0.4) give 1.4 s.
  for (const auto& s : expr.steps) until_last_hold += s.move_s + s.hold_s;
  const auto& last = expr.steps.back();
  const double total = until_last_hold + expr.return_s;

  // Middle of the last hold.
  head.clock->advanceSeconds(until_last_hold - last.hold_s / 2 - head.since(t0));
  const auto during = positions(*head);
  for (const auto& [field, value] : last.moves) EXPECT_NEAR(during[indexOf(field)], value, 1e-5) << expr.name;
  EXPECT_NEAR(during[indexOf(&F::left_eye_ball_x)], 0.25, 1e-6) << expr.name;
  EXPECT_NEAR(during[indexOf(&F::jaw_x)], -0.2, 1e-6) << expr.name;
  // Guards against having sampled during the return, where last.moves would no longer hold.
  EXPECT_LT(head.clock->now() - t0, std::chrono::duration<double>(until_last_hold)) << "sampled too late to judge";

  // Allows a 0.3 s margin past the expression's total length before expecting the base pose.
  head.clock->advanceSeconds(total + 0.3 - head.since(t0));
  EXPECT_TRUE(atPose(*head, base)) << expr.name;
}

// Each instance is named after its expression's name field.
INSTANTIATE_TEST_SUITE_P(Builtin, HeadExpression, ::testing::Range<std::size_t>(0, 6),
                         [](const auto& info) { return std::string(BioHeadRobot::expressions()[info.param].name); });

TEST(HeadEsp32, ANewPoseCancelsARunningExpression) {
  SimHead head("max_speed=\"20\"");
  head->expressionSurprised();
  // Surprised is interrupted only after its jaw has opened past 0.3.
  ASSERT_TRUE(head.advanceUntil([&] { return position(*head, &F::jaw_y) > 0.3; }));
  F pose{};
  pose.left_nose_y = -0.5f;
  head->setExpressionPose(pose, 0.0, 0.0);
  EXPECT_TRUE(head.advanceUntil([&] { return atPose(*head, pose); }));
}

// Every public operation at once, plus a caller that writes expression_state_
// under the head's lock the way the service does.
TEST(HeadEsp32, ConcurrentCallersAreSafe) {
  // At 500 Hz the face steps often during the 500 ms the main thread advances.
  SimHead head("rate_hz=\"500\"");
  std::atomic<bool> stop{false};
  std::array<std::atomic<int>, 4> rounds{};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    float v = 0.0f;
    while (!stop) {
      // The lock is held while expression_state_ is written and passed back into setExpressionPose
      // in the same iteration.
      auto lock = head->lockExpression();
      head->expression_state_.left_nose_y = v;
      head->setExpressionPose(head->expression_state_, 0.0, 0.0);
      // Steps v by 0.1 and wraps to -0.9 once it passes 0.9.
      v = v > 0.9f ? -0.9f : v + 0.1f;
      ++rounds[0];
    }
  });
  threads.emplace_back([&] {
    F frame{};
    while (!stop) {
      frame.jaw_y = frame.jaw_y > 0.9f ? 0.0f : frame.jaw_y + 0.05f;
      // Clears any stop from the third thread before each frame. The catch covers a stop that
      // lands in between.
      head->emergency_stop_requested = false;
      try {
        head->streamFacialPose(frame, 0.0, 0.0);
      } catch (const std::runtime_error&) {
        // An eStop from the other thread got in between.
      }
      ++rounds[1];
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      head->expressionYawn();
      head->speakstart();
      ++rounds[2];
      head->speakstop();
      // Stops every round, so the other threads keep running into a frozen head.
      head->eStop();
      head->stop();
    }
  });
  threads.emplace_back([&] {
    int i = 0;
    while (!stop) {
      head->updateParams({"max_speed", (i++ % 2) ? "3" : "7"});
      RobotState s;
      head->getState(s);
      ASSERT_EQ(s.joint_positions.size(), 32u);
      const auto& a = headActuators();
      for (std::size_t k = 0; k < a.size(); ++k) {
        // Every position must stay inside its actuator's declared range, whatever mix of calls is
        // running.
        ASSERT_GE(s.joint_positions[k], a[k].min - 1e-6) << a[k].name;
        ASSERT_LE(s.joint_positions[k], a[k].max + 1e-6) << a[k].name;
      }
      ++rounds[3];
    }
  });
  // The face steps on this thread while the callers run; each caller gets
  // some rounds in along the way.
  for (int ms = 0; ms < 500; ++ms) {
    head.clock->advance(1ms);
    // Every 50 simulated ms, waits until each thread has done at least ms/50 + 1 rounds; at ms
    // 100, for example, each needs 3.
    if (ms % 50 == 0) {
      const int want = ms / 50 + 1;
      EXPECT_TRUE(tovak::test::waitFor([&] {
        for (const auto& r : rounds) {
          if (r.load() < want) return false;
        }
        return true;
      }));
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  // Destroyed while it may still be moving: the destructor ends the loop, and
  // the clock steps it no more.
  head->speakstart();
  head.head.reset();
  head.clock->advance(100ms);
}

// Once nothing moves the control loop sleeps; each kind of motion command
// wakes it and takes effect, after which it sleeps again.
TEST(HeadEsp32, ARestingHeadWakesOnEachKindOfCommand) {
  struct Case {
    const char* name;
    std::function<void(BioHeadRobot&)> command;
    std::function<bool(BioHeadRobot&)> took_effect;
    F rests_at;
  };
  // Builds a check that the given field has moved more than 0.05 away from zero.
  const auto moved = [](float F::*field) {
    return [field](BioHeadRobot& h) { return std::abs(position(h, field)) > 0.05; };
  };
  F pose{};
  pose.left_nose_y = 0.5f;
  std::vector<Case> cases = {
      {"setExpressionPose", [&](auto& h) { h.setExpressionPose(pose, 0.0, 0.0); }, moved(&F::left_nose_y), pose},
      {"streamFacialPose", [&](auto& h) { h.streamFacialPose(pose, 0.2, 0.0); }, moved(&F::left_nose_y), pose},
      {"speakstart", [](auto& h) { h.speakstart(); }, moved(&F::jaw_y), F{}},
  };
  const std::vector<std::function<void(BioHeadRobot&)>> play = {
      [](auto& h) { h.expressionHappy(); },   [](auto& h) { h.expressionSurprised(); },
      [](auto& h) { h.expressionTired(); },   [](auto& h) { h.expressionAngry(); },
      [](auto& h) { h.expressionSadness(); }, [](auto& h) { h.expressionYawn(); }};
  for (std::size_t i = 0; i < play.size(); ++i) {
    // Each expression is judged by the first field named in its first step.
    const auto& first = BioHeadRobot::expressions()[i].steps.front().moves.front();
    cases.push_back({BioHeadRobot::expressions()[i].name, play[i], moved(first.first), F{}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimHead head;
    ASSERT_TRUE(head.advanceUntil([&] { return head->resting(); }, 100ms)) << "a still face must rest";
    // An hour of clock time in one jump: a sleeping loop must not wake or step on its own.
    head.clock->advance(std::chrono::hours(1));
    EXPECT_TRUE(head->resting());

    c.command(*head);
    // resting() must turn false as soon as the command is issued, before any time passes.
    EXPECT_FALSE(head->resting());
    EXPECT_TRUE(head.advanceUntil([&] { return c.took_effect(*head); }, 3s));
    // Speaking never ends on its own, so it is stopped after 5 s to let the head come to rest.
    if (std::string(c.name) == "speakstart") {
      head.clock->advance(5s);
      EXPECT_FALSE(head->resting()) << "speaking stops only on speakstop";
      head->speakstop();
    }
    EXPECT_TRUE(head.advanceUntil([&] { return head->resting(); }, 10s)) << "never rests again";
    // At rest the face holds the commanded pose (an expression returns to it).
    EXPECT_TRUE(atPose(*head, c.rests_at));
  }
}

}  // namespace
}  // namespace tovak::device
