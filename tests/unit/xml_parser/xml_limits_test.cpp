// What the configuration loader refuses before RapidXML could crash on it,
// and where it says a malformed file goes wrong.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/utils/xml_parser/xml_parser.h"

namespace {

namespace fs = std::filesystem;

std::string nested(int depth, const std::string& inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  s += inner;
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

class XmlLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "xml_limits_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& text) {
    const std::string path = dir_ + "/robot.xml";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The text of what loading `text` from a file and from a stream throws as
  // `E`; both loaders must agree. Empty when nothing is thrown.
  template <class E>
  std::string thrownByBoth(const std::string& text) {
    std::string from_file;
    std::string from_stream;
    try {
      XmlNode n(write(text));
    } catch (const E& e) {
      from_file = e.what();
    }
    try {
      std::istringstream in(text);
      XmlNode n(in);
    } catch (const E& e) {
      from_stream = e.what();
    }
    EXPECT_EQ(from_file, from_stream);
    return from_file;
  }

  std::string dir_;
};

TEST_F(XmlLimitsTest, NestingUpToTheLimitLoadsAndBeyondItIsRefusedWithItsPosition) {
  ASSERT_EQ(XmlNode::kMaxDepth, 256);
  const struct {
    const char* name;
    std::string text;
    std::string refusal;  // empty: loads
  } cases[] = {
      {"at_limit", nested(256), ""},
      {"self_closing_at_limit", nested(255, "<b/>"), ""},
      // The 257th '<' opens level 257: line 1, byte 3 * 256 + 1.
      {"one_beyond", nested(257), "elements nested deeper than 256 levels at line 1, column 769"},
      {"on_a_later_line", "<?xml version=\"1.0\"?>\n<R>\n" + nested(256) + "</R>",
       "elements nested deeper than 256 levels at line 3, column 766"},
      // Markup that opens no element must not count towards the depth...
      {"comments_cdata_pi_doctype_quotes_close_nothing",
       "<!DOCTYPE R [<!ELEMENT a ANY>]>" + nested(255, "<!-- " + nested(10) + " --><![CDATA[" + nested(10) +
                                                           "]]><?pi " + nested(10) + "?><b x=\"<a><a>/\" y='>'/>"),
       ""},
      // ...nor hide an element that does: a self-closing tag closes only itself.
      {"siblings_do_not_add_up",
       "<R>" +
           [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "<b/><c></c>";
             return s;
           }() +
           "</R>",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thrownByBoth<std::runtime_error>(c.text), c.refusal);
  }
}

TEST_F(XmlLimitsTest, PathologicalNestingIsRefusedInsteadOfOverflowingTheStack) {
  // 50,000 levels (~350 KB) overflowed the stack inside RapidXML.
  const std::string text = nested(50000);
  ASSERT_LT(text.size(), XmlNode::kMaxBytes);
  EXPECT_EQ(thrownByBoth<std::runtime_error>(text), "elements nested deeper than 256 levels at line 1, column 769");
}

TEST_F(XmlLimitsTest, FilesLargerThanTheLimitAreRefused) {
  const std::string head = "<R>";
  const std::string tail = "</R>";
  const std::string fits = head + std::string(XmlNode::kMaxBytes - head.size() - tail.size(), ' ') + tail;
  ASSERT_EQ(fits.size(), XmlNode::kMaxBytes);
  EXPECT_EQ(thrownByBoth<std::runtime_error>(fits), "");
  EXPECT_EQ(XmlNode(write(fits)).getNodeName(), "R");

  const std::string one_more = head + " " + fits.substr(head.size());
  try {
    XmlNode n(write(one_more));
    ADD_FAILURE() << "file accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "file of 1048577 bytes exceeds the limit of 1048576 bytes");
  }
  std::istringstream in(one_more + std::string(4 * XmlNode::kMaxBytes, ' '));
  EXPECT_THROW(XmlNode n(in), std::runtime_error);
}

TEST_F(XmlLimitsTest, ParseErrorsNameLineAndColumnAndStayParseErrors) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"<R>\n<a b=1/>\n</R>", "expected ' or \" at line 2, column 6"},
      {"<Robot>\n  <Logger dir=\"/tmp\">\n</Robot>", "unexpected end of data at line 3, column 9"},
      // Entities before the fault are translated in place; the position is
      // still counted on the text as written.
      {"<R a=\"&#10;&#10;\">\n&amp;\n<b x=\"1\" <", "expected > at line 3, column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(thrownByBoth<rapidxml::parse_error>(c.text), c.expected);
    try {
      XmlNode n(write(c.text));
    } catch (const rapidxml::parse_error& e) {
      EXPECT_EQ(e.where<char>(), nullptr);  // its buffer is gone with the failed load
    }
  }
}

}  // namespace
