#include <gtest/gtest.h>

#include "drivers/common/include/settings_table.h"

namespace tovak::device {
namespace {

struct Settings {
  double rate_hz = 100;
  int volume = 50;
  bool object = false;
  std::string mode = "tone";
  std::string source = "tone";
};

const SettingsTable<Settings>& table() {
  static const SettingsTable<Settings> t({
      {"rate_hz", &Settings::rate_hz, 0.01, 1000},
      {"volume", &Settings::volume, 0, 100},
      {"object", &Settings::object},
      {"mode", &Settings::mode, 0, 0, SettingApply::WhenStopped, {"tone", "silence"}},
      {"source",
       &Settings::source,
       0,
       0,
       SettingApply::Live,
       {},
       "\"tone\" or \"alsa:<device>\"",
       [](const std::string& v) { return v == "tone" || v.rfind("alsa:", 0) == 0; }},
  });
  return t;
}

TEST(SettingsTableTest, AcceptsValuesInTheirForm) {
  Settings s;
  table().set("mic m1", s, "rate_hz", "0.01");
  table().set("mic m1", s, "volume", "100");
  table().set("mic m1", s, "object", "true");
  table().set("mic m1", s, "mode", "silence");
  table().set("mic m1", s, "source", "alsa:hw:0");
  EXPECT_EQ(s.rate_hz, 0.01);
  EXPECT_EQ(s.volume, 100);
  EXPECT_TRUE(s.object);
  EXPECT_EQ(s.mode, "silence");
  EXPECT_EQ(s.source, "alsa:hw:0");
  EXPECT_EQ(table().get(s, "rate_hz"), "0.01");
  EXPECT_EQ(table().get(s, "object"), "true");
}

TEST(SettingsTableTest, RefusesInOneWordingAndLeavesTheSettingsAlone) {
  struct Case {
    std::string name, value;
    bool running;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rate_hz", "2000", false,
       "mic m1: setting rate_hz = '2000' is not valid (accepted: a number from 0.01 to 1000)"},
      {"rate_hz", "1e-5", false,
       "mic m1: setting rate_hz = '1e-5' is not valid (accepted: a number from 0.01 to 1000)"},
      {"rate_hz", "nan", false, "mic m1: setting rate_hz = 'nan' is not valid (accepted: a number from 0.01 to 1000)"},
      {"rate_hz", "12abc", false,
       "mic m1: setting rate_hz = '12abc' is not valid (accepted: a number from 0.01 to 1000)"},
      {"rate_hz", "", false, "mic m1: setting rate_hz = '' is not valid (accepted: a number from 0.01 to 1000)"},
      {"volume", "50.5", false, "mic m1: setting volume = '50.5' is not valid (accepted: an integer from 0 to 100)"},
      {"volume", "99999999999999999999", false,
       "mic m1: setting volume = '99999999999999999999' is not valid (accepted: an integer from 0 to 100)"},
      {"object", "yes", false, "mic m1: setting object = 'yes' is not valid (accepted: true or false)"},
      {"mode", "loud", false, "mic m1: setting mode = 'loud' is not valid (accepted: one of tone, silence)"},
      {"mode", "tone", true, "mic m1: setting mode can change only while the device is stopped"},
      {"source", "pulse", false,
       "mic m1: setting source = 'pulse' is not valid (accepted: \"tone\" or \"alsa:<device>\")"},
      {"gain", "1", false, "mic m1: unknown setting 'gain' (accepted: rate_hz, volume, object, mode, source)"},
  };
  for (const auto& c : cases) {
    Settings s;
    try {
      table().set("mic m1", s, c.name, c.value, c.running);
      ADD_FAILURE() << c.name << "=" << c.value << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(s.rate_hz, 100);
    EXPECT_EQ(s.volume, 50);
    EXPECT_EQ(s.mode, "tone");
  }
  // Live rows still apply while running.
  Settings s;
  table().set("mic m1", s, "volume", "7", true);
  EXPECT_EQ(s.volume, 7);
}

TEST(SettingsTableTest, AttributesAndRecordNumbersGoThroughTheSameChecks) {
  Settings s;
  table().readAttributes("mic m1", s, {{"id", "m1"}, {"volume", "20"}, {"rate_hz", "250"}}, {"id"});
  EXPECT_EQ(s.volume, 20);
  EXPECT_EQ(s.rate_hz, 250);
  EXPECT_THROW(table().readAttributes("mic m1", s, {{"id", "m1"}, {"colour", "red"}}, {"id"}), std::invalid_argument);
  try {
    table().setNumber("mic m1", s, "rate_hz", 0.001);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "mic m1: setting rate_hz = '0.001' is not valid (accepted: a number from 0.01 to 1000)");
  }
}

}  // namespace
}  // namespace tovak::device
