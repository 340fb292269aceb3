#include "drivers/rh56dftp_dexhand/include/rh56dftp_dexhand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drivers/common/include/fault_injector.h"
#include "tests/support/wait.h"

namespace tovak::device {
namespace {

using ::testing::HasSubstr;
using tovak::sim::ManualClock;
using namespace std::chrono_literals;

XmlNode element(const std::string& xml) {
  std::istringstream in(xml);
  return XmlNode(in);
}

DexHandState stateOf(RH56DFTPDexhand& hand) {
  DexHandState s;
  hand.getState(s);
  return s;
}

bool atRest(const DexHandState& s) {
  return std::all_of(s.hands.begin(), s.hands.end(), [](const auto& d) { return d.speed == 0; });
}

// A started hand on a clock the test moves.
struct SimHand {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<RH56DFTPDexhand> hand;

  explicit SimHand(const std::string& attrs = "") {
    hand = std::make_unique<RH56DFTPDexhand>(element("<RH56DFTPDexhand id=\"hand\" " + attrs + "/>"), clock);
    hand->init();
  }
  RH56DFTPDexhand* operator->() const { return hand.get(); }
  RH56DFTPDexhand& operator*() const { return *hand; }

  // Advances time until `done` holds; the last state seen either way.
  DexHandState waitState(const std::function<bool(const DexHandState&)>& done, std::chrono::milliseconds limit = 5s) {
    clock->advanceUntil([&] { return done(stateOf(*hand)); }, limit);
    return stateOf(*hand);
  }

  // Every DOF at rest after the motion a command started (which begins on the
  // hand's next step; a command that moves nothing costs the first wait).
  DexHandState waitSettled() {
    waitState([](const DexHandState& s) { return !atRest(s); }, 1s);
    return waitState(atRest);
  }
};

template <class P>
int peak(const P& part) {
  int m = 0;
  for (const auto& row : part.data) {
    for (auto v : row) m = std::max<int>(m, v);
  }
  return m;
}

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(RH56DFTPDexhand, StartsOpenAndIdleWithAnElementHoldingOnlyItsId) {
  SimHand hand;
  const DexHandState s = stateOf(*hand);
  EXPECT_TRUE(s.is_initialized);
  for (const auto& d : s.hands) {
    EXPECT_EQ(d.angle, 1000);
    EXPECT_EQ(d.position, 0);
    EXPECT_EQ(d.speed, 0);
    EXPECT_EQ(d.force, 0);
    EXPECT_EQ(d.current, 0);
    EXPECT_EQ(d.temperature, 30);
    EXPECT_EQ(d.error, 0);
    EXPECT_TRUE(d.error_message.empty());
  }
  const HandTactileSensors t = hand->sensorSnapshot();
  EXPECT_EQ(t.index.finger.rows, 12);
  EXPECT_EQ(peak(t.index.finger), 0);
  EXPECT_EQ(peak(t.palm), 0);
}

TEST(RH56DFTPDexhand, ConstructorsRefuseInvalidSettings) {
  const auto clock = std::make_shared<ManualClock>();
  struct Case {
    std::string attrs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"side=\"middle\"", "setting side = 'middle' is not valid (accepted: one of left, right)"},
      {"update_rate_hz=\"0\"", "setting update_rate_hz = '0' is not valid (accepted: an integer from 1 to 1000)"},
      {"update_rate_hz=\"fast\"", "setting update_rate_hz = 'fast' is not valid"},
      {"update_rate_hz=\"50.5\"", "setting update_rate_hz = '50.5' is not valid"},
      {"baudrate=\"1234\"",
       "setting baudrate = '1234' is not valid (accepted: one of 9600, 19200, 38400, 57600, "
       "115200, 230400, 460800, 921600)"},
      {"default_speed=\"1001\"", "setting default_speed = '1001' is not valid (accepted: an integer from 0 to 1000)"},
      {"default_force=\"-5\"", "setting default_force = '-5' is not valid (accepted: an integer from 0 to 3000)"},
      {"object=\"maybe\"", "setting object = 'maybe' is not valid (accepted: true, false, on, off, yes, no, 1 or 0)"},
      {"object_position=\"2001\"", "setting object_position = '2001' is not valid"},
      {"object_stiffness=\"0\"", "setting object_stiffness = '0' is not valid (accepted: an integer from 1 to 1000)"},
      {"tactile_noise=\"12x\"", "setting tactile_noise = '12x' is not valid"},
      {"serial_port=\"\"", "setting serial_port = '' is not valid (accepted: a device path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attrs);
    const std::string msg = messageOf([&] { RH56DFTPDexhand h(element("<H id=\"hand7\" " + c.attrs + "/>"), clock); });
    EXPECT_THAT(msg, HasSubstr("hand hand7: " + c.expected));
  }
  EXPECT_THROW(RH56DFTPDexhand(element("<H id=\"h\" side=\"up\"/>"), clock), std::invalid_argument);
  // The switch reads in any of its spellings and letter cases; attributes
  // that are no setting belong to someone else.
  for (const char* on : {"OFF", "No", "0", "yes", "On", "TRUE"}) {
    SCOPED_TRACE(on);
    EXPECT_NO_THROW(RH56DFTPDexhand(element(std::string("<H id=\"h\" note=\"x\" object=\"") + on + "\"/>"), clock));
  }
}

TEST(RH56DFTPDexhand, ConfigRecordUsesDefaultsForZeroAndRefusesBadValues) {
  const auto clock = std::make_shared<ManualClock>();
  tovak::config::RH56DFTPDexHandConfig cfg;
  cfg.set_id("left_hand");
  {
    RH56DFTPDexhand hand(cfg, clock);  // every other field 0 or empty
    hand.init();
    EXPECT_EQ(hand.id(), "left_hand");
    EXPECT_TRUE(stateOf(hand).is_initialized);
  }
  cfg.set_side("left");
  cfg.set_update_rate_hz(50);
  cfg.set_baudrate(921600);
  EXPECT_NO_THROW((RH56DFTPDexhand{cfg, clock}));
  cfg.set_update_rate_hz(-3);
  EXPECT_EQ(messageOf([&] { RH56DFTPDexhand h(cfg, clock); }),
            "hand left_hand: setting update_rate_hz = '-3' is not valid (accepted: an integer from 1 to 1000)");
  cfg.set_update_rate_hz(0);
  cfg.set_baudrate(1000);
  EXPECT_THAT(messageOf([&] { RH56DFTPDexhand h(cfg, clock); }),
              HasSubstr("hand left_hand: setting baudrate = '1000' is not valid"));
  cfg.set_baudrate(0);
  cfg.set_side("both");
  EXPECT_THROW((RH56DFTPDexhand{cfg, clock}), std::invalid_argument);
}

TEST(RH56DFTPDexhand, CommandsAreRefusedBeforeInit) {
  RH56DFTPDexhand hand(element("<H id=\"cold\"/>"), std::make_shared<ManualClock>());
  EXPECT_FALSE(stateOf(hand).is_initialized);
  EXPECT_THAT(messageOf([&] { hand.setAngles(std::vector<int>(6, 500)); }),
              HasSubstr("setAngles: hand cold is not initialised"));
  EXPECT_THAT(messageOf([&] { hand.setPresetAct(1); }), HasSubstr("hand cold is not initialised"));
  EXPECT_THAT(messageOf([&] { hand.start(); }), HasSubstr("hand cold is not initialised"));
  hand.init();
  EXPECT_THAT(messageOf([&] { hand.init(); }), HasSubstr("hand cold is already initialised"));
}

TEST(RH56DFTPDexhand, OutOfRangeValuesAreRefusedAndChangeNothing) {
  SimHand hand("object=\"off\"");
  using Op = std::function<void(RH56DFTPDexhand&, const std::vector<int>&)>;
  struct Case {
    const char* name;
    Op op;
    std::vector<int> values;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"angle high",
       [](auto& h, auto& v) { h.setAngles(v); },
       {0, -1, 1001, -1, -1, -1},
       "angle 1001 for DOF 2 is outside 0-1000 on hand hand (-1 leaves a DOF unchanged)"},
      {"angle -2",
       [](auto& h, auto& v) { h.setAngles(v); },
       {0, -2, -1, -1, -1, -1},
       "angle -2 for DOF 1 is outside 0-1000"},
      {"position",
       [](auto& h, auto& v) { h.setPositions(v); },
       {0, -1, -1, -1, -1, 2001},
       "position 2001 for DOF 5 is outside 0-2000"},
      {"speed",
       [](auto& h, auto& v) { h.setVelocities(v); },
       {0, -300, -1, -1, -1, -1},
       "speed -300 for DOF 1 is outside 0-1000"},
      {"force",
       [](auto& h, auto& v) { h.setForce(v); },
       {0, -1, -1, 3001, -1, -1},
       "force 3001 for DOF 3 is outside 0-3000"},
      {"too few",
       [](auto& h, auto& v) { h.setAngles(v); },
       {0, 0, 0, 0, 0},
       "setAngles on hand hand needs 6 values (one per DOF), got 5"},
      {"too many", [](auto& h, auto& v) { h.setForce(v); }, std::vector<int>(7, 0), "got 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(messageOf([&] { c.op(*hand, c.values); }), HasSubstr(c.expected));
  }
  // DOF 0 was named with a valid value in every refused command: it never moved,
  // and its speed and force limit were not changed (a later close runs normally).
  hand.clock->advance(100ms);
  EXPECT_EQ(stateOf(*hand).hands[0].position, 0);
  hand->setAngles({0, -1, -1, -1, -1, -1});
  const auto s = hand.waitState([](auto& st) { return st.hands[0].position == 2000; });
  EXPECT_EQ(s.hands[0].position, 2000);
  EXPECT_EQ(s.hands[1].position, 0);  // -1: unchanged
}

TEST(RH56DFTPDexhand, DofsMoveOnTheSimulationLoopAtTheCommandedSpeed) {
  SimHand hand("object=\"false\"");
  hand->setVelocities({100, 1000, -1, -1, -1, -1});
  const auto start = hand.clock->now();
  hand->setAngles({0, 0, -1, -1, -1, 500});
  // The call returns at once; the motion takes time.
  DexHandState s = stateOf(*hand);
  EXPECT_LT(s.hands[1].position, 2000);
  s = hand.waitState([](auto& st) { return st.hands[1].position == 2000; });
  EXPECT_EQ(s.hands[1].angle, 0);
  // DOF 0 at a tenth of the speed has covered a tenth of the stroke (it
  // reports its speed while moving).
  EXPECT_LT(s.hands[0].position, 1000);
  EXPECT_GT(s.hands[0].position, 0);
  EXPECT_NEAR(s.hands[0].position, 200, 3);
  EXPECT_NEAR(std::chrono::duration<double>(hand.clock->now() - start).count(), 0.8, 0.011);
  EXPECT_EQ(s.hands[0].speed, 100);
  EXPECT_GT(s.hands[0].current, 0);  // moving draws current
  s = hand.waitState([](auto& st) { return st.hands[5].position == 1000; });
  EXPECT_EQ(s.hands[5].angle, 500);
  EXPECT_EQ(s.hands[5].speed, 0);
  EXPECT_EQ(s.hands[5].current, 0);
}

TEST(RH56DFTPDexhand, ClosingOnTheObjectRaisesForceCurrentAndTheTouchingPartsReadings) {
  SimHand hand;  // object on by default, at stroke 1000, 20 gf per unit
  hand->setForce({-1, -1, -1, 200, -1, -1});
  hand->setPresetAct(2);  // fist
  const DexHandState s = hand.waitSettled();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto& d = s.hands[static_cast<size_t>(i)];
    const int limit = i == 3 ? 200 : 1000;
    // Stopped at the object where the force reached its limit.
    EXPECT_EQ(d.position, 1000 + limit / 20);
    EXPECT_EQ(d.force, limit);
    EXPECT_EQ(d.current, static_cast<int>(std::lround(0.3 * limit)));
    EXPECT_EQ(d.speed, 0);
  }
  // The thumb rotation turns past the object.
  EXPECT_EQ(s.hands[5].position, 2000);
  EXPECT_EQ(s.hands[5].force, 0);

  const HandTactileSensors t = hand->sensorSnapshot();
  for (const auto* f : {&t.pinky, &t.ring, &t.middle}) {
    EXPECT_GT(peak(f->tip), 0);
    EXPECT_GT(peak(f->finger), peak(f->pad));  // inner sections press hardest
    EXPECT_GT(peak(f->pad), peak(f->tip));
    EXPECT_NEAR(peak(f->finger), 1000, 1);
  }
  EXPECT_NEAR(peak(t.index.finger), 200, 1);  // its lower limit shows
  EXPECT_GT(peak(t.thumb.middle), 0);
  EXPECT_GT(peak(t.thumb.pad), 0);
  EXPECT_GT(peak(t.palm), 0);

  // Opening releases the object: every reading falls back to 0.
  hand->setPresetAct(1);
  hand.waitSettled();
  hand.clock->advance(50ms);
  const HandTactileSensors open = hand->sensorSnapshot();
  EXPECT_EQ(peak(open.middle.finger), 0);
  EXPECT_EQ(peak(open.palm), 0);
  EXPECT_EQ(stateOf(*hand).hands[2].force, 0);
}

TEST(RH56DFTPDexhand, PalmPressureSitsTowardTheThumb) {
  for (const char* side : {"right", "left"}) {
    SCOPED_TRACE(side);
    SimHand hand(std::string("side=\"") + side + "\"");
    hand->setPresetAct(2);
    hand.waitSettled();
    hand.clock->advance(50ms);
    const auto palm = hand->sensorSnapshot().palm;
    const int left_edge = palm.data[4][0];
    const int right_edge = palm.data[4][13];
    if (std::string(side) == "right") {
      EXPECT_GT(right_edge, left_edge);
    } else {
      EXPECT_GT(left_edge, right_edge);
    }
  }
}

TEST(RH56DFTPDexhand, WithoutTheObjectTheHandClosesFullyAndFeelsNothing) {
  SimHand hand("object=\"off\"");
  hand->setPresetAct(2);
  const DexHandState s = hand.waitSettled();
  for (const auto& d : s.hands) {
    EXPECT_EQ(d.position, 2000);
    EXPECT_EQ(d.force, 0);
  }
  EXPECT_EQ(peak(hand->sensorSnapshot().index.finger), 0);
}

TEST(RH56DFTPDexhand, PresetsSetTheirTargetAnglesAndUnknownNumbersAreRefused) {
  SimHand hand("object=\"off\"");
  for (const auto& [number, angles] : RH56DFTPDexhand::presets()) {
    SCOPED_TRACE(number);
    hand->execPresetAct(number);
    const DexHandState s = hand.waitSettled();
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(s.hands[i].angle, angles[i]);
  }
  for (int bad : {0, 7, -1}) {
    EXPECT_THAT(messageOf([&] { hand->setPresetAct(bad); }),
                HasSubstr("preset action " + std::to_string(bad) + " is not one of 1-6 on hand hand"));
  }
}

TEST(RH56DFTPDexhand, InjectedDofErrorsAreReportedAndHoldTheDof) {
  SimHand hand("object=\"off\"");
  hand->updateParams({"dof_error", "2:3"});
  hand->updateParams({"dof_error", "4:16"});
  hand->setAngles({0, -1, 0, -1, -1, -1});
  DexHandState s = hand.waitSettled();
  EXPECT_EQ(s.hands[0].position, 2000);
  EXPECT_EQ(s.hands[2].position, 0);  // faulted: holds
  EXPECT_EQ(s.hands[2].error, 3);
  EXPECT_EQ(s.hands[2].error_message, (std::vector<std::string>{"locked rotor", "over temperature"}));
  EXPECT_EQ(s.hands[4].error_message, (std::vector<std::string>{"communication error"}));
  EXPECT_TRUE(s.hands[1].error_message.empty());

  hand->updateParams({"dof_error", "2:0"});
  s = hand.waitState([](auto& st) { return st.hands[2].position == 2000; });
  EXPECT_EQ(s.hands[2].position, 2000);
  EXPECT_EQ(s.hands[2].error, 0);
  EXPECT_TRUE(s.hands[2].error_message.empty());

  for (const char* bad : {"6:1", "2:32", "2", "x:1", "2:-1"}) {
    EXPECT_THAT(messageOf([&] {
                  hand->updateParams({"dof_error", bad});
                }),
                HasSubstr(std::string("hand hand: setting dof_error = '") + bad +
                          "' is not valid (accepted: <dof 0-5>:<error bits 0-31>)"));
  }
  EXPECT_EQ(RH56DFTPDexhand::errorTexts(31).size(), 5u);
}

TEST(RH56DFTPDexhand, SettingsChangeThroughUpdateParams) {
  SimHand hand;
  hand->updateParams({"object_stiffness", "100"});
  hand->updateParams({"default_force", "500"});
  hand->setPresetAct(2);
  DexHandState s = hand.waitSettled();
  EXPECT_EQ(s.hands[1].position, 1005);  // 1000 + 500 gf / 100 gf per unit
  EXPECT_EQ(s.hands[1].force, 500);

  hand->updateParams({"object", "off"});  // the object is taken away: the fist closes
  s = hand.waitSettled();
  EXPECT_EQ(s.hands[1].position, 2000);
  EXPECT_EQ(s.hands[1].force, 0);

  hand->updateParams({"update_rate_hz", "20"});
  hand->updateParams({"side", "left"});
  EXPECT_THAT(
      messageOf([&] {
        hand->updateParams({"update_rate_hz", "5000"});
      }),
      HasSubstr("hand hand: setting update_rate_hz = '5000' is not valid (accepted: an integer from 1 to 1000)"));
  EXPECT_EQ(messageOf([&] {
              hand->updateParams({"colour", "red"});
            }),
            "hand hand: unknown setting 'colour' (accepted: side, serial_port, baudrate, update_rate_hz, "
            "default_speed, default_force, object, object_position, object_stiffness, tactile_noise, dof_error, "
            "fault)");

  // The new rate applies at once: the hand now steps every 50 ms, each step
  // covering 50 ms of motion (125 stroke units at full speed).
  hand->setVelocities(std::vector<int>(6, 1000));
  hand->setPresetAct(1);
  hand.clock->advance(49ms);
  EXPECT_EQ(stateOf(*hand).hands[1].position, 2000);
  hand.clock->advance(1ms);
  EXPECT_EQ(stateOf(*hand).hands[1].position, 2000 - 125);
}

TEST(RH56DFTPDexhand, FaultInjectionFailsTheNamedOperationOnce) {
  SimHand hand;
  for (const char* op :
       {"getState", "setAngles", "setPositions", "setVelocities", "setForce", "setPresetAct", "getSensorData"}) {
    SCOPED_TRACE(op);
    hand->updateParams({"fault", std::string(op) + ":injected " + op});
    auto call = [&, name = std::string(op)] {
      DexHandState s;
      const std::vector<int> v(6, -1);
      if (name == "getState") hand->getState(s);
      if (name == "setAngles") hand->setAngles(v);
      if (name == "setPositions") hand->setPositions(v);
      if (name == "setVelocities") hand->setVelocities(v);
      if (name == "setForce") hand->setForce(v);
      if (name == "setPresetAct") hand->setPresetAct(1);
      if (name == "getSensorData") hand->sensorSnapshot();
    };
    EXPECT_EQ(messageOf(call), std::string("injected ") + op);
    EXPECT_NO_THROW(call());
  }
  hand->updateParams({"fault", "getState:!nonstd"});
  DexHandState s;
  EXPECT_THROW(hand->getState(s), NonStandardFault);
  // A fault for an operation the hand does not have would never fire.
  EXPECT_EQ(messageOf([&] {
              hand->updateParams({"fault", "explode:boom"});
            }),
            "device hand: fault for unknown operation 'explode' (operations: init, start, stop, updateParams, "
            "getState, setPositions, setAngles, setVelocities, setForce, setPresetAct, execPresetAct, getSensorData)");
  EXPECT_NO_THROW(hand->updateParams({"fault", "*:"}));
}

TEST(RH56DFTPDexhand, StopHaltsEveryDofAndTheHandStaysUsable) {
  SimHand hand("object=\"off\" default_speed=\"200\"");
  hand->setPresetAct(2);
  hand.clock->advance(200ms);
  hand->stop();
  hand->stop();  // idempotent
  const DexHandState halted = stateOf(*hand);
  hand.clock->advance(100ms);
  const DexHandState later = stateOf(*hand);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_GT(halted.hands[i].position, 0);
    EXPECT_LT(halted.hands[i].position, 2000);
    EXPECT_EQ(later.hands[i].position, halted.hands[i].position);
  }
  EXPECT_NO_THROW(hand->start());
  hand->setVelocities(std::vector<int>(6, 1000));
  hand->setPresetAct(1);
  const auto s = hand.waitSettled();
  EXPECT_EQ(s.hands[0].position, 0);
}

TEST(RH56DFTPDexhand, DestroyedWhileMovingLeavesTheClock) {
  SimHand hand("update_rate_hz=\"1000\"");
  hand->setPresetAct(2);
  hand.clock->advance(20ms);
  EXPECT_FALSE(hand->resting());
  hand.hand.reset();  // no stop(): the destructor ends the loop
  // A loop left on the clock would step a destroyed hand here.
  hand.clock->advance(100ms);
}

// Readers on other threads copy the readings while the simulation steps on
// this one: each copy must be one reading, never a mix of two steps.
TEST(RH56DFTPDexhand, SnapshotsStayConsistentWhileTheDriverUpdates) {
  // A soft object: the contact force ramps up over most of the stroke, so
  // consecutive refreshes differ.
  SimHand hand("update_rate_hz=\"1000\" default_speed=\"300\" object_stiffness=\"1\"");
  std::atomic<bool> stop{false};
  std::atomic<int> copies{0};
  std::atomic<int> torn{0};
  auto reader = [&] {
    while (!stop) {
      const HandTactileSensors t = hand->sensorSnapshot();
      DexHandState s;
      hand->getState(s);
      // Within one refresh the finger section reads 1.25 times the pad
      // (gains 1.0 and 0.8 of the same force).
      const int f = peak(t.middle.finger);
      const int p = peak(t.middle.pad);
      if (std::abs(p - std::lround(f * 0.8)) > 1 || t.palm.data.size() != 8u) ++torn;
      ++copies;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  // The readers need a few copies in while the forces change.
  const auto stepUntilCopies = [&](int n, std::chrono::milliseconds span) {
    const auto end = hand.clock->now() + span;
    while (hand.clock->now() < end) {
      hand.clock->advance(1ms);
      if (copies.load() < n) tovak::test::waitFor([&] { return copies.load() >= n; }, 50ms);
      n += 1;
    }
  };
  hand->setPresetAct(2);
  stepUntilCopies(1, 1000ms);
  hand->setPresetAct(1);
  stepUntilCopies(copies.load(), 300ms);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(copies.load(), 10);
}

TEST(RH56DFTPDexhand, TactileNoiseAddsBoundedReadings) {
  SimHand hand("tactile_noise=\"20\" object=\"off\"");
  hand.clock->advance(50ms);
  const auto t = hand->sensorSnapshot();
  EXPECT_GT(peak(t.palm), 0);
  EXPECT_LE(peak(t.palm), 20);
  EXPECT_LE(peak(t.index.finger), 20);
}

// A hand at rest costs nothing, yet a client reading it sees a live sensor:
// every reading is taken when read and stamped with that time.
TEST(RH56DFTPDexhand, ReadingsAreTakenWhenReadEvenWhileTheHandRests) {
  for (const bool noisy : {false, true}) {
    SCOPED_TRACE(noisy ? "noise" : "no noise");
    SimHand hand(noisy ? "tactile_noise=\"50\"" : "");
    hand->setPresetAct(2);  // closes on the object
    hand.waitSettled();
    ASSERT_TRUE(hand.clock->advanceUntil([&] { return hand->resting(); }, 100ms));

    const HandTactileSensors first = hand->sensorSnapshot();
    EXPECT_EQ(first.capture_time, hand.clock->toSystem(hand.clock->now()));
    hand.clock->advance(33ms);
    const HandTactileSensors second = hand->sensorSnapshot();
    EXPECT_EQ(second.capture_time - first.capture_time, std::chrono::milliseconds(33));
    EXPECT_TRUE(hand->resting()) << "reading the sensors must not wake the simulation";
    // The grip shows either way; only noise makes two readings differ.
    EXPECT_NEAR(peak(second.middle.finger), 1000, noisy ? 51 : 1);
    EXPECT_EQ(first.middle.finger.data != second.middle.finger.data, noisy);

    // getSensorData hands out the same kind of fresh, stamped reading.
    hand.clock->advance(10ms);
    const HandTactileSensors& held = hand->getSensorData();
    EXPECT_EQ(held.capture_time, hand.clock->toSystem(hand.clock->now()));
    EXPECT_NEAR(peak(held.middle.finger), 1000, noisy ? 51 : 1);
  }
}

// The temperatures keep relaxing while the loop sleeps: a resting hand that
// holds the object warms toward the temperature its holding current sets.
TEST(RH56DFTPDexhand, TemperatureKeepsEvolvingWhileTheHandRests) {
  SimHand hand;
  hand->setPresetAct(2);
  hand.waitSettled();
  ASSERT_TRUE(hand.clock->advanceUntil([&] { return hand->resting(); }, 100ms));
  const int warm_start = stateOf(*hand).hands[1].temperature;
  // 1000 gf needs 300 mA: 45 degrees in the end, with a 30 s time constant.
  hand.clock->advance(30s);
  EXPECT_TRUE(hand->resting());
  EXPECT_NEAR(stateOf(*hand).hands[1].temperature, 45 - 15 * std::exp(-1.0), 1);
  hand.clock->advance(std::chrono::minutes(10));
  EXPECT_EQ(stateOf(*hand).hands[1].temperature, 45);
  EXPECT_LT(warm_start, 32);
  EXPECT_EQ(stateOf(*hand).hands[5].temperature, 30);  // the thumb rotation holds nothing
}

// Once everything has arrived the simulation sleeps; every kind of command
// wakes it and takes effect, after which it sleeps again.
TEST(RH56DFTPDexhand, ARestingHandWakesOnEachKindOfCommand) {
  struct Case {
    const char* name;
    std::function<void(RH56DFTPDexhand&)> command;
    std::function<bool(const DexHandState&)> took_effect;
  };
  const std::vector<Case> cases = {
      {"setAngles",
       [](auto& h) {
         h.setAngles({-1, -1, -1, -1, -1, 0});
       },
       [](const auto& s) { return s.hands[5].position == 2000; }},
      {"setPositions",
       [](auto& h) {
         h.setPositions({-1, -1, -1, -1, -1, 700});
       },
       [](const auto& s) { return s.hands[5].position == 700; }},
      {"setPresetAct", [](auto& h) { h.setPresetAct(1); }, [](const auto& s) { return s.hands[0].position == 0; }},
      {"execPresetAct", [](auto& h) { h.execPresetAct(1); }, [](const auto& s) { return s.hands[0].position == 0; }},
      // The index held at speed 0 short of its target goes on with a speed.
      {"setVelocities",
       [](auto& h) {
         h.setVelocities({-1, -1, -1, 1000, -1, -1});
       },
       [](const auto& s) { return s.hands[3].position == 1050; }},
      // A lower limit makes the little finger back off the object.
      {"setForce",
       [](auto& h) {
         h.setForce({200, -1, -1, -1, -1, -1});
       },
       [](const auto& s) { return s.hands[0].position == 1010 && s.hands[0].force == 200; }},
      {"updateParams object",
       [](auto& h) {
         h.updateParams({"object", "off"});
       },
       [](const auto& s) { return s.hands[1].position == 2000; }},
      {"updateParams default_force",
       [](auto& h) {
         h.updateParams({"default_force", "100"});
       },
       [](const auto& s) { return s.hands[2].position == 1005; }},
      {"dof_error cleared",
       [](auto& h) {
         h.updateParams({"dof_error", "4:0"});
       },
       [](const auto& s) { return s.hands[4].position == 1050; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closed on the object, the index held halfway, the thumb bend faulted open.
    SimHand hand;
    hand->updateParams({"dof_error", "4:1"});
    hand->setVelocities({-1, -1, -1, 0, -1, -1});
    hand->setPresetAct(2);
    ASSERT_TRUE(hand.clock->advanceUntil([&] { return hand->resting(); }, 5s));
    DexHandState before = stateOf(*hand);
    ASSERT_EQ(before.hands[1].position, 1050);
    ASSERT_EQ(before.hands[3].position, 0);
    ASSERT_EQ(before.hands[4].position, 0);
    hand.clock->advance(std::chrono::hours(1));  // nothing happens at rest
    EXPECT_TRUE(hand->resting());
    EXPECT_EQ(stateOf(*hand).hands[1].position, 1050);

    c.command(*hand);
    EXPECT_FALSE(hand->resting());
    EXPECT_TRUE(hand.clock->advanceUntil([&] { return c.took_effect(stateOf(*hand)); }, 5s));
    EXPECT_TRUE(hand.clock->advanceUntil([&] { return hand->resting(); }, 5s)) << "never rests again";
  }

  // stop() halts a moving hand, which then rests.
  SimHand hand("object=\"off\"");
  hand->setPresetAct(2);
  hand.clock->advance(100ms);
  hand->stop();
  EXPECT_TRUE(hand.clock->advanceUntil([&] { return hand->resting(); }, 20ms));
  EXPECT_GT(stateOf(*hand).hands[0].position, 0);
  EXPECT_LT(stateOf(*hand).hands[0].position, 2000);
}

}  // namespace
}  // namespace tovak::device
