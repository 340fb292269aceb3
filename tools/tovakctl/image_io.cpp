/*
 * Turns frames received from the server into OpenCV matrices and writes them to image files. toMat
 * checks a frame's type, size and byte count against each other before copying its pixels.
 * writeImage picks the writer by file extension and pixel format: 8- or 16-bit PNGs with one or
 * three channels are encoded here with zlib alone, and every other case goes through an
 * image-codec plugin that is loaded once, on first need. frameTypeText, bytesPerPixel and cvType
 * switch over the same six frame types, so toMat can size both the copy and the matrix from them.
 */
#include "image_io.h"

#include <dlfcn.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "cli.h"
#include "client.h"
#include "codecs/image_writer.h"
#include "../../utils/base/include/plugin.h"

namespace tovakctl {

using tovak::api::FrameData;

// Readable name for error messages; a type outside the six known ones is shown by its number, so
// the error can still name it.
std::string frameTypeText(FrameData::FrameType t) {
  switch (t) {
    case FrameData::U8C1:
      return "U8C1 (8-bit, 1 channel)";
    case FrameData::U16C1:
      return "U16C1 (16-bit, 1 channel)";
    case FrameData::U8C3:
      return "U8C3 (8-bit, 3 channels)";
    case FrameData::U16C3:
      return "U16C3 (16-bit, 3 channels)";
    case FrameData::F16C1:
      return "F16C1 (16-bit float, 1 channel)";
    case FrameData::F32C1:
      return "F32C1 (32-bit float, 1 channel)";
    default:
      return "type " + std::to_string(static_cast<int>(t));
  }
}

// Bytes of one pixel across all its channels, e.g. U16C3 is 2 bytes × 3 channels = 6. Zero marks
// an unknown type, which toMat rejects.
int bytesPerPixel(FrameData::FrameType t) {
  switch (t) {
    case FrameData::U8C1:
      return 1;
    case FrameData::U16C1:
      return 2;
    case FrameData::U8C3:
      return 3;
    case FrameData::U16C3:
      return 6;
    case FrameData::F16C1:
      return 2;
    case FrameData::F32C1:
      return 4;
    default:
      return 0;
  }
}

// OpenCV element type for each frame type, or -1 when there is none. toMat sizes the byte count
// with bytesPerPixel and the matrix with this, so the two switches must agree.
static int cvType(FrameData::FrameType t) {
  switch (t) {
    case FrameData::U8C1:
      return CV_8UC1;
    case FrameData::U16C1:
      return CV_16UC1;
    case FrameData::U8C3:
      return CV_8UC3;
    case FrameData::U16C3:
      return CV_16UC3;
    case FrameData::F16C1:
      return CV_16FC1;
    case FrameData::F32C1:
      return CV_32FC1;
    default:
      return -1;
  }
}

// Copies the pixels into a new matrix that owns them, so the result does not depend on the
// FrameData staying alive.
cv::Mat toMat(const FrameData& f) {
  const int bpp = bytesPerPixel(f.type());
  const int type = cvType(f.type());
  if (bpp == 0 || type < 0) throw CallFailed("the server sent an image of unknown type " + std::to_string(f.type()));
  if (f.width() < 0 || f.height() < 0)
    throw CallFailed(fmt("the server sent an image of size %dx%d", f.width(), f.height()));
  // Example: a 640x480 U16C3 frame must carry 640 × 480 × 6 = 1,843,200 bytes; any other length is
  // refused instead of being read short or past the end.
  const size_t expected = static_cast<size_t>(f.width()) * static_cast<size_t>(f.height()) * static_cast<size_t>(bpp);
  if (f.data().size() != expected)
    throw CallFailed(fmt("the server sent %zu bytes for a %dx%d %s image, expected %zu", f.data().size(), f.width(),
                         f.height(), frameTypeText(f.type()).c_str(), expected));
  cv::Mat m(f.height(), f.width(), type);
  // A 0-wide or 0-high frame passes the checks with expected 0, and the copy is skipped.
  if (expected) std::memcpy(m.data, f.data().data(), expected);
  return m;
}

namespace {

// Appends v as four bytes, most significant first, the byte order PNG uses for every integer.
void putU32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

// Appends one PNG chunk: body length, four-letter type, body, then a CRC-32 over type and body but
// not the length; at marks where the type starts. An empty body, as for IEND, gives length 0 and a
// CRC of the type alone.
void putChunk(std::string& out, const char* type, const std::string& body) {
  putU32(out, static_cast<std::uint32_t>(body.size()));
  const std::size_t at = out.size();
  out.append(type, 4);
  out += body;
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + at);
  putU32(out, static_cast<std::uint32_t>(crc32(0L, bytes, static_cast<uInt>(out.size() - at))));
}

// PNG through zlib alone, so that writing one does not load OpenCV's image
// codecs. 8- or 16-bit, 1 or 3 channels; three channels are stored the way
// OpenCV stores them (its B, G, R as the file's R, G, B reversed), so files
// read back with OpenCV as the camera sent them, as before.
void writePng(const std::string& path, const cv::Mat& m) {
  const int channels = m.channels();
  const int bytes = m.depth() == CV_16U ? 2 : 1;
  // Example: 4 pixels of 16-bit with 3 channels give row_bytes = 4 × 3 × 2 = 24, and each row
  // takes 25 bytes in raw with its filter byte.
  const std::size_t row_bytes = static_cast<std::size_t>(m.cols) * static_cast<std::size_t>(channels * bytes);
  // Each row: filter type 0 (none), then the samples, big-endian.
  std::vector<Bytef> raw(static_cast<std::size_t>(m.rows) * (row_bytes + 1));
  for (int y = 0; y < m.rows; ++y) {
    Bytef* out = raw.data() + static_cast<std::size_t>(y) * (row_bytes + 1);
    *out++ = 0;
    const std::uint8_t* in = m.ptr<std::uint8_t>(y);
    for (int x = 0; x < m.cols; ++x) {
      for (int c = 0; c < channels; ++c) {
        // With three channels, output sample c comes from input channel 2 − c, so the matrix's
        // channel 2 is written first.
        const int from = channels == 3 ? 2 - c : c;
        const std::uint8_t* sample = in + (static_cast<std::size_t>(x) * channels + from) * bytes;
        if (bytes == 2) {
          std::uint16_t v;
          // The sample is read in host order, then stored high byte first as PNG requires.
          std::memcpy(&v, sample, 2);
          *out++ = static_cast<Bytef>(v >> 8);
          *out++ = static_cast<Bytef>(v & 0xff);
        } else {
          *out++ = *sample;
        }
      }
    }
  }
  // compressBound is the largest output zlib can produce for this input, so compress2 has room;
  // packed_size comes back as the real length and the string is cut to it. The zlib-wrapped stream
  // is what an IDAT chunk holds.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, raw.data(), static_cast<uLong>(raw.size()),
                Z_BEST_SPEED) != Z_OK) {
    throw LocalError("cannot write " + path + ": compression failed");
  }
  packed.resize(packed_size);

  std::string ihdr;
  putU32(ihdr, static_cast<std::uint32_t>(m.cols));
  putU32(ihdr, static_cast<std::uint32_t>(m.rows));
  ihdr += static_cast<char>(bytes * 8);
  ihdr += static_cast<char>(channels == 3 ? 2 : 0);  // colour type: truecolour or greyscale
  ihdr.append(3, '\0');                              // deflate, adaptive filtering, no interlace
  // The eight-byte PNG signature, then IHDR, one IDAT holding every row, and the empty IEND.
  std::string file = "\x89PNG\r\n\x1a\n";
  putChunk(file, "IHDR", ihdr);
  putChunk(file, "IDAT", packed);
  putChunk(file, "IEND", "");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw LocalError("cannot write " + path + ": " + std::strerror(errno));
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  out.close();
  // Errors of the final flush show only after close, so the stream is checked again.
  if (!out) throw LocalError("cannot write " + path + ": " + std::strerror(errno));
}

// Any other format: OpenCV's codecs, loaded on first use and only then.
struct Codecs {
  TovakctlWriteImageFn write = nullptr;
  TovakctlHaveImageWriterFn have = nullptr;

  // Loads the plugin on the first call through a function-local static; later calls reuse the
  // result, a failed load included. When the plugin or either symbol is missing, both pointers
  // stay null and canWrite is false for every path.
  static const Codecs& get() {
    static const Codecs codecs = [] {
      Codecs c;
      if (void* lib = tovak::openPlugin("libtovakctl_imgcodecs.so", reinterpret_cast<const void*>(&Codecs::get))) {
        c.write = reinterpret_cast<TovakctlWriteImageFn>(dlsym(lib, "tovakctl_write_image"));
        c.have = reinterpret_cast<TovakctlHaveImageWriterFn>(dlsym(lib, "tovakctl_have_image_writer"));
      }
      return c;
    }();
    return codecs;
  }
  // The plugin's answer for the path must be exactly 1 for a write to be tried.
  bool canWrite(const std::string& path) const { return write && have && have(path.c_str()) == 1; }
};

void writeWithCodecs(const std::string& path, const cv::Mat& m) {
  const Codecs& codecs = Codecs::get();
  if (!codecs.canWrite(path)) throw LocalError("cannot write images of the kind " + path + " names");
  // The plugin gets one data pointer and a row step, so a matrix with gaps between its rows is
  // cloned into one contiguous block first.
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  // The plugin may fill error; when it stays empty the message ends without a colon.
  char error[512] = "";
  switch (codecs.write(path.c_str(), c.rows, c.cols, c.type(), c.data, c.step, error, sizeof error)) {
    case kTovakctlWritten:
      return;
    case kTovakctlNoWriter:
      throw LocalError("cannot write images of the kind " + path + " names");
    default:
      throw LocalError("cannot write " + path + (error[0] ? std::string(": ") + error : std::string()));
  }
}

}  // namespace

void writeImage(const std::string& path, const cv::Mat& src, bool swap_rb) {
  if (src.empty()) throw LocalError("the image is empty; nothing written to " + path);
  const auto dot = path.find_last_of('.');
  // Extensions are compared after lowering, so "frame.PNG" takes the PNG path too; a path with no
  // dot has an empty extension and is left to the plugin.
  const std::string ext = dot == std::string::npos ? "" : lower(path.substr(dot));
  if (ext != ".png" && !Codecs::get().canWrite(path))
    throw LocalError("cannot write images of the kind " + path + " names");
  cv::Mat m = src;
  // Half floats become 32-bit floats, so the float check below covers both.
  if (m.depth() == CV_16F) m.convertTo(m, CV_32F);
  if (swap_rb && m.channels() == 3) {
    cv::Mat swapped;
    // Pairs of source and destination channel, 0→2, 1→1, 2→0, which swap the first and third
    // channels.
    const int from_to[] = {0, 2, 1, 1, 2, 0};
    swapped.create(m.size(), m.type());
    cv::mixChannels(&m, 1, &swapped, 1, from_to, 3);
    m = swapped;
  }
  if (m.depth() == CV_32F && ext != ".tif" && ext != ".tiff" && ext != ".exr" && ext != ".pfm")
    throw LocalError("a float image cannot be stored in " + path + "; use a .tiff or .pfm file name");
  const bool png_sample = m.depth() == CV_8U || m.depth() == CV_16U;
  // A .png with another depth or channel count, e.g. four channels, falls through to the plugin,
  // which checks again whether it can write the path.
  if (ext == ".png" && png_sample && (m.channels() == 1 || m.channels() == 3)) {
    writePng(path, m);
  } else {
    writeWithCodecs(path, m);
  }
}

// Inserts -tag before the extension: "out/colour.png" with tag "depth" gives
// "out/colour-depth.png". A dot before the last slash belongs to a directory, so "run.2/frame"
// gives "run.2/frame-depth".
std::string siblingPath(const std::string& path, const std::string& tag) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "-" + tag;
  return path.substr(0, dot) + "-" + tag + path.substr(dot);
}

}  // namespace tovakctl
