/*
 * Wraps OpenCV's image writing in plain C functions: every OpenCV or standard exception becomes a
 * result code, with its text copied, truncated and NUL-terminated, into the caller's buffer.
 */
#include "image_writer.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <string>

int tovakctl_write_image(const char* path, int rows, int cols, int type, const void* data, std::size_t step,
                         char* error, std::size_t error_size) {
  auto fail = [&](const std::string& why) {
    if (error_size > 0) {
      std::strncpy(error, why.c_str(), error_size - 1);
      error[error_size - 1] = '\0';
    }
    return kTovakctlWriteFailed;
  };
  try {
    if (!cv::haveImageWriter(path)) return kTovakctlNoWriter;
    // The Mat wraps the caller's pixels in place, rows step bytes apart; no copy is made.
    const cv::Mat m(rows, cols, type, const_cast<void*>(data), step);
    return cv::imwrite(path, m) ? kTovakctlWritten : fail("");
  } catch (const cv::Exception& e) {
    return fail(e.err);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

int tovakctl_have_image_writer(const char* path) {
  try {
    return cv::haveImageWriter(path) ? 1 : 0;
  } catch (const std::exception&) {
    return 0;
  }
}
