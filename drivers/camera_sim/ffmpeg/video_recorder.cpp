/*
 * Writes H.264 video into a container chosen by the path's extension. The constructor checks the
 * path, builds the output context and an H264Encoder, copies the encoder's parameters into one
 * stream, opens a temporary file and writes the header. write turns seconds into frame timestamps,
 * and each packet goes through writePacket_ to the muxer. finish drains the encoder, writes the
 * trailer, closes the file and renames it over the path. Any failure in the constructor or in
 * finish goes through discard_, which closes and deletes the temporary file.
 */
#include "drivers/camera_sim/include/video_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <glog/logging.h>

#include "utils/base/include/client_text.h"

namespace tovak::device::sim {

namespace ff = tovak::ffmpeg;

VideoRecorder::VideoRecorder(const std::string& who, const std::string& path, int width, int height, int fps, int gop)
    : who_(who), path_(path), fps_(fps) {
  if (path.empty()) throw std::runtime_error(who + ": recording path is empty");
  // A NUL would silently cut the path at c_str(), so only the part before it is shown.
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    throw std::runtime_error(who + ": cannot record to '" + tovak::clientValue(path.substr(0, nul)) +
                             "...': the path contains a NUL byte at offset " + std::to_string(nul));
  }
  const AVOutputFormat* ofmt = av_guess_format(nullptr, path.c_str(), nullptr);
  // avformat_query_codec returns 1 only when the muxer can store H.264; 0 and negative answers are
  // both refused.
  if (!ofmt || avformat_query_codec(ofmt, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) != 1) {
    throw std::runtime_error(who + ": cannot record to '" + tovak::clientValue(path) +
                             "': the file extension names no video container for H.264 (use .mp4 or .mkv)");
  }
  AVFormatContext* raw = nullptr;
  ff::check(avformat_alloc_output_context2(&raw, ofmt, nullptr, path.c_str()),
            who + ": cannot record to '" + tovak::clientValue(path) + "'");
  fmt_.reset(raw);

  H264Encoder::Options opt;
  opt.width = width;
  opt.height = height;
  opt.fps = fps;
  opt.gop = gop;
  // Muxers such as MP4 and Matroska set this flag, so the encoder puts SPS/PPS in extradata.
  opt.global_header = (ofmt->flags & AVFMT_GLOBALHEADER) != 0;
  encoder_ = std::make_unique<H264Encoder>(opt);

  stream_ = avformat_new_stream(fmt_.get(), nullptr);
  if (!stream_) throw std::bad_alloc();
  ff::check(avcodec_parameters_from_context(stream_->codecpar, encoder_->context()),
            who + ": cannot set up the video stream");
  // avformat_write_header may still change the stream's time base, which is why writePacket_
  // rescales every packet.
  stream_->time_base = encoder_->context()->time_base;
  stream_->avg_frame_rate = AVRational{fps, 1};

  // Formats with AVFMT_NOFILE do their own I/O, so they get no temporary file and no rename.
  if (!(ofmt->flags & AVFMT_NOFILE)) openTemporary_();
  try {
    ff::check(avformat_write_header(fmt_.get(), nullptr),
              who + ": cannot write the header of '" + tovak::clientValue(path) + "'");
  } catch (...) {
    // A throwing constructor never runs the destructor, so the temporary file must be removed
    // here.
    discard_();
    throw;
  }
}

// The video goes to a new file beside `path` (created exclusively, so no
// symlink or other file there is followed) that finish() renames to `path`:
// what `path` named before is replaced only if it was a regular file.
void VideoRecorder::openTemporary_() {
  auto cannot = [&](const std::string& reason) {
    return std::runtime_error(who_ + ": cannot open '" + tovak::clientValue(path_) + "' for writing: " + reason);
  };
  const auto slash = path_.find_last_of('/');
  // "a.mp4" gives ".", "/a.mp4" gives "/", "out/a.mp4" gives "out".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) throw cannot("folder '" + tovak::clientValue(folder) + "' does not exist");
  if (!S_ISDIR(st.st_mode)) throw cannot("'" + tovak::clientValue(folder) + "' is not a folder");
  // Checked before the temporary file exists, so a refused path leaves nothing behind.
  requireReplaceable_();

  std::string tmpl = path_ + ".XXXXXX.part";
  // 5 is the length of ".part", so mkostemps replaces the six X's in front of it.
  const int fd = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
  if (fd < 0) throw cannot(std::error_code(errno, std::generic_category()).message());
  // Stored before avio_open so that discard_ can unlink it if the open fails.
  temp_path_ = tmpl;
  ::fchmod(fd, 0644);
  // Through the descriptor's own /proc entry: FFmpeg writes the very file
  // just created, whatever has been put at its name since.
  const std::string url = "file:/proc/self/fd/" + std::to_string(fd);
  // avio_open gets its own descriptor from the /proc path, so fd is closed whether or not this
  // succeeds.
  const int err = avio_open(&fmt_->pb, url.c_str(), AVIO_FLAG_WRITE);
  ::close(fd);
  if (err < 0) {
    discard_();
    throw cannot(ff::errorText(err));
  }
}

void VideoRecorder::requireReplaceable_() const {
  struct stat st {};
  // lstat does not follow a symlink; a missing path or a regular file may be replaced.
  if (::lstat(path_.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  throw std::runtime_error(
      who_ + ": cannot record to '" + tovak::clientValue(path_) + "': " +
      (S_ISDIR(st.st_mode) ? std::string("it is a directory") : std::string("it exists and is not a regular file")));
}

void VideoRecorder::discard_() {
  // pb is closed only when this class opened it, that is, for formats without AVFMT_NOFILE.
  if (fmt_ && !(fmt_->oformat->flags & AVFMT_NOFILE) && fmt_->pb) avio_closep(&fmt_->pb);
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

VideoRecorder::~VideoRecorder() {
  try {
    finish();
  } catch (const std::exception& e) {
    LOG(ERROR) << "[VideoRecorder] " << who_ << ": " << e.what();
  }
}

void VideoRecorder::write(const cv::Mat& bgr, double t) {
  if (finished_) return;
  // At 30 fps, t = 1.0 gives 30; if the next t is 1.01, llround(30.3) = 30, so max(31, 30) = 31
  // keeps timestamps increasing.
  const int64_t pts = std::max(last_pts_ + 1, static_cast<int64_t>(std::llround(t * fps_)));
  last_pts_ = pts;
  ++frames_;
  // Never forces a key frame: the encoder's gop alone spaces them.
  encoder_->encode(bgr, pts, false, [this](AVPacket* p) { writePacket_(p); });
}

void VideoRecorder::writePacket_(AVPacket* p) {
  // For example, if the muxer picked 1/1000, pts 30 at 1/30 becomes 1000.
  av_packet_rescale_ts(p, encoder_->context()->time_base, stream_->time_base);
  p->stream_index = stream_->index;
  ff::check(av_interleaved_write_frame(fmt_.get(), p), who_ + ": writing '" + tovak::clientValue(path_) + "' failed");
}

void VideoRecorder::finish() {
  if (finished_) return;
  // Set before the work, so after a failure neither the destructor nor a later write touches the
  // muxer again.
  finished_ = true;
  try {
    encoder_->flush([this](AVPacket* p) { writePacket_(p); });
    ff::check(av_write_trailer(fmt_.get()), who_ + ": cannot finish '" + tovak::clientValue(path_) + "'");
    if (!(fmt_->oformat->flags & AVFMT_NOFILE)) {
      ff::check(avio_closep(&fmt_->pb), who_ + ": cannot finish '" + tovak::clientValue(path_) + "'");
    }
    // Empty for AVFMT_NOFILE formats, which wrote to the path directly.
    if (temp_path_.empty()) return;
    // Something else may have been put at the path while recording.
    requireReplaceable_();
    // The temporary file lies in the same folder as the path, so the rename replaces the path in
    // one step.
    if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
      throw std::runtime_error(who_ + ": cannot rename '" + tovak::clientValue(temp_path_) + "' to '" +
                               tovak::clientValue(path_) +
                               "': " + std::error_code(errno, std::generic_category()).message());
    }
    // Cleared so that a later discard_ does not unlink the file now named by the path.
    temp_path_.clear();
  } catch (...) {
    discard_();
    throw;
  }
}

}  // namespace tovak::device::sim
