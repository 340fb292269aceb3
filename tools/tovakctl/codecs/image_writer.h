#pragma once

// The entry point of libtovakctl_imgcodecs, the library tovakctl loads only
// when asked for an image format it does not write itself (everything but
// PNG): OpenCV's image codecs and the many libraries they pull in stay out of
// every other run of the client (docs/performance.md counts them).

#include <cstddef>

extern "C" {

enum TovakctlWriteResult { kTovakctlWritten = 0, kTovakctlNoWriter = 1, kTovakctlWriteFailed = 2 };

// Writes the rows x cols image of OpenCV type `type` (rows `step` bytes apart)
// to `path` in the format its extension names. On kTovakctlWriteFailed,
// `error` holds OpenCV's reason (possibly empty), NUL-terminated.
int tovakctl_write_image(const char* path, int rows, int cols, int type, const void* data, std::size_t step,
                         char* error, std::size_t error_size);

// Whether OpenCV writes the format `path`'s extension names (1) or not (0).
int tovakctl_have_image_writer(const char* path);

using TovakctlWriteImageFn = decltype(&tovakctl_write_image);
using TovakctlHaveImageWriterFn = decltype(&tovakctl_have_image_writer);
}
