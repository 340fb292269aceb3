#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "utils/base/include/plugin.h"

namespace tovak {
namespace {

// pluginTable keeps one load per table type: each case has its own.
struct SpeakerTable {};
struct EncoderTable {};

template <class Table>
std::string loadFailure(const std::string& who) {
  try {
    pluginTable<Table>("libtovak_no_such_plugin.so", "no_such_table",
                       reinterpret_cast<const void*>(&loadFailure<Table>), who);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(loaded)";
}

// A library that is not installed fails the operation that needed it with a
// text naming the device, the library and the loader's reason; the second
// attempt says the same (the load is not retried).
TEST(PluginTest, AMissingLibraryNamesTheDeviceTheLibraryAndWhy) {
  const std::string speaker = loadFailure<SpeakerTable>("speaker front");
  EXPECT_EQ(speaker.rfind("speaker front: libtovak_no_such_plugin.so cannot be loaded (", 0), 0u) << speaker;
  EXPECT_NE(speaker.find("No such file"), std::string::npos) << speaker;
  EXPECT_EQ(loadFailure<SpeakerTable>("speaker front"), speaker);

  const std::string encoder = loadFailure<EncoderTable>("");
  EXPECT_EQ(encoder.rfind("libtovak_no_such_plugin.so cannot be loaded (", 0), 0u) << encoder;
}

}  // namespace
}  // namespace tovak
