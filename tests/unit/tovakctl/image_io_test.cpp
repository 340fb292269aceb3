// Image files written by tovakctl must read back, with OpenCV, exactly as the
// camera sent the pixels: every sample, channel order and 16-bit value.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cli.h"
#include "client.h"
#include "image_io.h"

namespace fs = std::filesystem;

namespace {

class ImageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps concurrent test runs from sharing files.
    dir_ = fs::temp_directory_path() / ("tovakctl_image_io_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Random samples over the type's whole range, odd sizes (row padding).
  static cv::Mat randomImage(int type, int rows = 37, int cols = 53) {
    cv::Mat m(rows, cols, type);
    // Seeded from the type, so each layout gets the same samples on every run.
    cv::RNG rng(static_cast<std::uint64_t>(type) * 7919 + 1);
    if (CV_MAT_DEPTH(type) == CV_32F) {
      rng.fill(m, cv::RNG::UNIFORM, -1000.0, 1000.0);
    } else {
      // The integer upper bound is exclusive, so every 8-bit or 16-bit value can occur.
      rng.fill(m, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
    }
    return m;
  }
  static bool same(const cv::Mat& a, const cv::Mat& b) {
    // Type and size are compared first because cv::norm needs matching operands. A NORM_INF of
    // zero then means every sample is equal.
    return a.type() == b.type() && a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0;
  }

  fs::path dir_;
};

TEST_F(ImageFileTest, PngKeepsEverySampleOfEveryIntegerLayout) {
  const struct {
    const char* label;
    int type;
  } cases[] = {{"U8C1", CV_8UC1}, {"U16C1", CV_16UC1}, {"U8C3", CV_8UC3}, {"U16C3", CV_16UC3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const cv::Mat m = randomImage(c.type);
    // The upper-case extension checks that the format is recognised regardless of case.
    const std::string file = path(std::string(c.label) + ".PNG");
    tovakctl::writeImage(file, m, false);
    EXPECT_TRUE(same(cv::imread(file, cv::IMREAD_UNCHANGED), m));
  }
}

TEST_F(ImageFileTest, SwapRbExchangesFirstAndThirdChannel) {
  const cv::Mat m = randomImage(CV_8UC3);
  tovakctl::writeImage(path("swapped.png"), m, true);
  // The expectation is built independently of writeImage, by splitting the channels, swapping the
  // first and third and merging them back.
  cv::Mat expected(m.size(), m.type());
  std::vector<cv::Mat> channels;
  cv::split(m, channels);
  std::swap(channels[0], channels[2]);
  cv::merge(channels, expected);
  EXPECT_TRUE(same(cv::imread(path("swapped.png"), cv::IMREAD_UNCHANGED), expected));
}

TEST_F(ImageFileTest, OtherFormatsGoThroughTheCodecLibrary) {
  const cv::Mat depth = randomImage(CV_32FC1);
  // PNG has no float samples, so the 32-bit float image goes to TIFF and must read back bit for
  // bit.
  tovakctl::writeImage(path("float.tiff"), depth, false);
  EXPECT_TRUE(same(cv::imread(path("float.tiff"), cv::IMREAD_UNCHANGED), depth));
  const cv::Mat colour = randomImage(CV_8UC3);
  tovakctl::writeImage(path("colour.bmp"), colour, false);
  EXPECT_TRUE(same(cv::imread(path("colour.bmp"), cv::IMREAD_UNCHANGED), colour));
}

TEST_F(ImageFileTest, RefusalsWriteNothing) {
  const struct {
    const char* file;
    int type;
    const char* text;
  } cases[] = {
      {"float.png", CV_32FC1, "a float image cannot be stored in"},
      {"image.unknownformat", CV_8UC3, "cannot write images of the kind"},
      {"no_extension", CV_8UC1, "cannot write images of the kind"},
      {"no_such_folder/depth.png", CV_16UC1, "no_such_folder/depth.png: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      tovakctl::writeImage(path(c.file), randomImage(c.type), false);
      ADD_FAILURE() << "written";
    } catch (const tovakctl::LocalError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // Each refusal must leave no file behind, not even a partial one.
    EXPECT_FALSE(fs::exists(path(c.file)));
  }
}

}  // namespace
