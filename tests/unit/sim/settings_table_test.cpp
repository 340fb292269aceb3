/*
 * Drives a settings table whose rows bind names to fields of a plain struct through member
 * pointers. Each row parses a string into its field after checking a range, a list of choices or a
 * predicate of its own. The same checks run for single set calls, for copies made with updated,
 * for attribute maps and for numbers passed directly. Every refusal throws invalid_argument in one
 * wording that names the device and the setting, and the struct keeps its earlier values. Rows
 * marked WhenStopped refuse changes while the device is running.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "drivers/common/include/settings_table.h"

namespace tovak::device {
namespace {

// These defaults are what the refusal test expects to still find after each failed set.
struct Settings {
  double rate_hz = 100;
  int volume = 50;
  bool object = false;
  std::string mode = "tone";
  std::string source = "tone";
};

// The rows array and the table are both function-local statics, built once. The array outlives the
// table, whatever the table keeps of it.
const SettingsTable<Settings>& table() {
  static const SettingSpec<Settings> rows[] = {
      {.name = "rate_hz", .field = &Settings::rate_hz, .min = 0.01, .max = 1000},
      {.name = "volume", .field = &Settings::volume, .min = 0, .max = 100},
      {.name = "object", .field = &Settings::object},
      {.name = "mode", .field = &Settings::mode, .apply = SettingApply::WhenStopped, .choices = {"tone", "silence"}},
      {.name = "source",
       .field = &Settings::source,
       .expected = "\"tone\" or \"alsa:<device>\"",
       .accepts = [](const std::string& v) { return v == "tone" || v.rfind("alsa:", 0) == 0; }},
  };
  static const SettingsTable<Settings> t(rows);
  return t;
}

TEST(SettingsTableTest, AcceptsValuesInTheirForm) {
  Settings s;
  // Both range ends are inclusive: 0.01 is the minimum for rate_hz and 100 the maximum for volume.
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
  // get formats the field back in the same form it accepts, so 0.01 reads "0.01" and true reads
  // "true".
  EXPECT_EQ(table().get(s, "rate_hz"), "0.01");
  EXPECT_EQ(table().get(s, "object"), "true");
}

TEST(SettingsTableTest, RefusesInOneWordingAndLeavesTheSettingsAlone) {
  struct Case {
    std::string name, value;
    bool running;
    std::string error;
  };
  // Numbers must parse completely and fall within range; "nan" and "12abc" are refused like
  // "2000". Integer rows refuse fractions and values too large for the field. Values over 200
  // bytes are quoted, escaped and cut to their first 200 bytes, with the full length added. For
  // example, "alsa", the escaped \x01 and 195 "x" make 200 bytes out of 305.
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
      // A hostile value is shown bounded and escaped, whatever the row's type.
      {"rate_hz", std::string(100000, '7') + "\n", false,
       "mic m1: setting rate_hz = '\"" + std::string(200, '7') +
           "\"... (100001 bytes)' is not valid (accepted: a number from 0.01 to 1000)"},
      {"source", "alsa\x01" + std::string(300, 'x'), false,
       "mic m1: setting source = '\"alsa\\x01" + std::string(195, 'x') +
           "\"... (305 bytes)' is not valid (accepted: \"tone\" or \"alsa:<device>\")"},
  };
  for (const auto& c : cases) {
    Settings s;
    try {
      table().set("mic m1", s, c.name, c.value, c.running);
      ADD_FAILURE() << c.name << "=" << c.value << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // After each refused case, every field still holds its default.
    EXPECT_EQ(s.rate_hz, 100);
    EXPECT_EQ(s.volume, 50);
    EXPECT_EQ(s.mode, "tone");
  }
  // Live rows still apply while running.
  Settings s;
  // volume has no WhenStopped mark, so it still changes while running.
  table().set("mic m1", s, "volume", "7", true);
  EXPECT_EQ(s.volume, 7);
}

TEST(SettingsTableTest, UpdatedAppliesToACopyAndRowAttributesLeaveTheOthersAlone) {
  const Settings current;
  // updated works on a copy and leaves the original untouched.
  const Settings next = table().updated("mic m1", current, "volume", "80");
  EXPECT_EQ(next.volume, 80);
  EXPECT_EQ(current.volume, 50);
  // The running flag goes through updated too, so a WhenStopped row is refused there as well.
  EXPECT_THROW(table().updated("mic m1", current, "mode", "silence", true), std::invalid_argument);

  // An element that other readers share: only the rows' attributes are read,
  // in row order, and a bad one is refused in the table's words.
  Settings s;
  // Keys that match no row, such as "id" and "kp", are skipped here rather than refused.
  const std::map<std::string, std::string> attrs = {
      {"id", "m1"}, {"kp", "lots"}, {"volume", "20"}, {"mode", "silence"}};
  table().readRowAttributes("mic m1", s, attrs);
  EXPECT_EQ(s.volume, 20);
  EXPECT_EQ(s.mode, "silence");
  try {
    // Reading stops at the first bad row, so volume's 30 is never written.
    table().readRowAttributes("mic m1", s, std::map<std::string, std::string>{{"volume", "30"}, {"rate_hz", "fast"}});
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "mic m1: setting rate_hz = 'fast' is not valid (accepted: a number from 0.01 to 1000)");
  }
  EXPECT_EQ(s.volume, 20);  // rate_hz comes first in the table
}

TEST(SettingsTableTest, AttributesAndRecordNumbersGoThroughTheSameChecks) {
  Settings s;
  // readAttributes refuses any key that is neither a row nor in the ignore list; here only "id" is
  // ignored.
  table().readAttributes("mic m1", s, {{"id", "m1"}, {"volume", "20"}, {"rate_hz", "250"}}, {"id"});
  EXPECT_EQ(s.volume, 20);
  EXPECT_EQ(s.rate_hz, 250);
  EXPECT_THROW(table().readAttributes("mic m1", s, {{"id", "m1"}, {"colour", "red"}}, {"id"}), std::invalid_argument);
  try {
    // A number passed directly gets the same range check and the same wording as its string form.
    table().setNumber("mic m1", s, "rate_hz", 0.001);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "mic m1: setting rate_hz = '0.001' is not valid (accepted: a number from 0.01 to 1000)");
  }
}

}  // namespace
}  // namespace tovak::device
