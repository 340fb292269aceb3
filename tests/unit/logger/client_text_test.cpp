// How client-supplied values and long error texts are bounded.

#include "utils/base/include/client_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tovak::capText;
using tovak::clientValue;
using tovak::kClientValueMaxBytes;

TEST(ClientValueTest, OrdinaryValuesAreUnchangedAndOthersQuotedEscapedAndCut) {
  ASSERT_EQ(kClientValueMaxBytes, 200u);
  const std::string a199(199, 'a');
  const std::string a200(200, 'a');
  const struct {
    const char* name;
    std::string value;
    std::string shown;
  } cases[] = {
      {"plain", "head_camera", "head_camera"},
      {"empty", "", ""},
      {"utf8", "kamera_\xc3\xa4", "kamera_\xc3\xa4"},
      {"at_limit", a200, a200},
      {"one_beyond", a200 + "b", "\"" + a200 + "\"... (201 bytes)"},
      {"megabyte", std::string(1 << 20, 'x'), "\"" + std::string(200, 'x') + "\"... (1048576 bytes)"},
      {"newline_and_quote", "a\n\"b\"\\", "\"a\\n\\\"b\\\"\\\\\""},
      {"control_and_bad_utf8", std::string("a\x01\xff", 3), "\"a\\x01\\xff\""},
      {"overlong_and_surrogate", "\xc0\xaf\xed\xa0\x80", "\"\\xc0\\xaf\\xed\\xa0\\x80\""},
      // A two-byte character that would straddle the cut is left out whole.
      {"no_half_character", a199 + "\xc3\xa4" + "b", "\"" + a199 + "\"... (202 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clientValue(c.value), c.shown);
  }
}

TEST(CapTextTest, LongTextsEndInAnEllipsisWithinTheLimit) {
  EXPECT_EQ(capText("short", 10), "short");
  EXPECT_EQ(capText("0123456789", 10), "0123456789");
  EXPECT_EQ(capText("0123456789a", 10), "0123456...");
  // "ä" is two bytes: the cut moves before it rather than through it.
  EXPECT_EQ(capText("012345\xc3\xa4xyz", 10), "012345...");
  const std::string capped = capText(std::string(100000, 'e'), 2048);
  EXPECT_EQ(capped.size(), 2048u);
  EXPECT_EQ(capped.substr(2045), "...");
}

}  // namespace
