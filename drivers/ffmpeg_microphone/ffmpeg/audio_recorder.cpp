/*
 * Records interleaved 16-bit PCM into an audio file through FFmpeg, choosing the container and
 * encoder from the file's extension. The constructor checks the path, folder, encoder and sample
 * rate and builds the muxer, encoder, sample converter and frame before any file is created. open
 * creates path.part and writes the header, write buffers samples and encodes whole encoder frames,
 * and finish flushes everything and renames the part file onto path. discard, also run by the
 * destructor on an unfinished take, frees the muxer and removes the part file.
 */
#include "drivers/ffmpeg_microphone/include/audio_recorder.h"
#include "utils/base/include/client_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace tovak::device::audio {

namespace {

struct Container {
  const char* extension;
  const char* muxer;
  const char* encoder;
};
// Extension -> libavformat muxer and libavcodec encoder.
constexpr Container kContainers[] = {
    {".wav", "wav", "pcm_s16le"}, {".flac", "flac", "flac"},     {".ogg", "ogg", "libvorbis"},
    {".opus", "opus", "libopus"}, {".mp3", "mp3", "libmp3lame"},
};

// Turns an errno value into its message text.
std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::string AudioRecorder::supportedExtensions() {
  std::string s;
  for (const auto& c : kContainers) s += (s.empty() ? "" : ", ") + std::string(c.extension);
  return s;
}

void AudioRecorder::fail_(const std::string& reason) const {
  throw std::runtime_error(who_ + " cannot record to '" + tovak::clientValue(path_) + "': " + reason);
}

AudioRecorder::AudioRecorder(const std::string& who, const std::string& path, int sample_rate, int channels)
    : who_(who), path_(path), part_path_(path + ".part"), sample_rate_(sample_rate), channels_(channels) {
  // C calls see only the part of the path before a NUL, so such a path is refused and the message
  // shows only that part.
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    throw std::runtime_error(who + " cannot record to '" + tovak::clientValue(path.substr(0, nul)) +
                             "...': the path contains a NUL byte at offset " + std::to_string(nul));
  }
  if (path.empty()) fail_("no file name given");
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // An extension exists only if the last dot comes after the last slash, so "dir.v2/take" has
  // none.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    fail_("no file extension (supported: " + supportedExtensions() + ")");
  }
  std::string ext = path.substr(dot);
  // The match ignores case, so ".WAV" also selects wav.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  const Container* container = nullptr;
  for (const auto& c : kContainers) {
    if (ext == c.extension) container = &c;
  }
  if (!container) {
    fail_("unknown file extension '" + path.substr(dot) + "' (supported: " + supportedExtensions() + ")");
  }

  // Checked now: the take would otherwise be lost at the end, when the
  // finished file cannot be renamed to its path.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) fail_("folder '" + folder + "' does not exist");
  if (!S_ISDIR(st.st_mode)) fail_("'" + folder + "' is not a folder");
  // lstat does not follow links, so a symbolic link at the path is refused as not a regular file.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fail_(S_ISDIR(st.st_mode) ? "it is a directory" : "it exists and is not a regular file");
  }
  if (::lstat(part_path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fail_("'" + part_path_ + "' exists and is not a regular file");
  }

  const AVCodec* codec = avcodec_find_encoder_by_name(container->encoder);
  if (!codec) fail_(std::string("this system's FFmpeg has no ") + container->encoder + " encoder");
  if (codec->supported_samplerates) {
    bool ok = false;
    std::string rates;
    for (const int* r = codec->supported_samplerates; *r; ++r) {
      ok = ok || *r == sample_rate;
      rates += (rates.empty() ? "" : ", ") + std::to_string(*r);
    }
    if (!ok) {
      fail_("the " + std::string(codec->name) + " encoder does not support " + std::to_string(sample_rate) +
            " Hz (supported: " + rates + ")");
    }
  }

  AVFormatContext* raw = nullptr;
  int err = avformat_alloc_output_context2(&raw, nullptr, container->muxer, part_path_.c_str());
  if (err < 0 || !raw) fail_("cannot set up the " + std::string(container->muxer) + " container");
  out_.reset(raw);

  encoder_.reset(avcodec_alloc_context3(codec));
  if (!encoder_) throw std::bad_alloc();
  AVCodecContext* enc = encoder_.get();
  // The encoder takes its first listed sample format and falls back to S16 when it lists none.
  enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  enc->sample_rate = sample_rate;
  av_channel_layout_default(&enc->ch_layout, channels);
  enc->time_base = AVRational{1, sample_rate};
  if (out_->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  err = avcodec_open2(enc, codec, nullptr);
  if (err < 0) fail_("cannot open the " + std::string(codec->name) + " encoder: " + ffmpeg::errorText(err));

  const bool variable = codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
  // Encoders that accept any frame size, or that report none, are fed frames of 1024 samples.
  frame_size_ = (variable || enc->frame_size <= 0) ? 1024 : enc->frame_size;
  // The last frame is padded with silence when the encoder needs fixed-size frames and cannot take
  // a short final frame.
  pad_last_frame_ = !variable && !(codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);

  stream_ = avformat_new_stream(out_.get(), nullptr);
  if (!stream_) throw std::bad_alloc();
  ffmpeg::check(avcodec_parameters_from_context(stream_->codecpar, enc), "encoder parameters");
  stream_->time_base = enc->time_base;

  SwrContext* swr = nullptr;
  AVChannelLayout in_layout{};
  av_channel_layout_default(&in_layout, channels);
  // The converter only changes the input's S16 interleaved samples to the encoder's format; rate
  // and channel layout stay the same.
  err = swr_alloc_set_opts2(&swr, &enc->ch_layout, enc->sample_fmt, sample_rate, &in_layout, AV_SAMPLE_FMT_S16,
                            sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  converter_.reset(swr);
  if (err < 0 || (err = swr_init(swr)) < 0) fail_("cannot convert samples: " + ffmpeg::errorText(err));

  frame_ = ffmpeg::makeFrame();
  frame_->format = enc->sample_fmt;
  frame_->sample_rate = sample_rate;
  av_channel_layout_copy(&frame_->ch_layout, &enc->ch_layout);
  frame_->nb_samples = frame_size_;
  ffmpeg::check(av_frame_get_buffer(frame_.get(), 0), "frame buffer");
  packet_ = ffmpeg::makePacket();
}

AudioRecorder::~AudioRecorder() {
  if (!done_) discard();
}

void AudioRecorder::open() {
  // opened_ is set as soon as the file exists, so that discard removes it even if the header
  // fails.
  const int err = avio_open(&out_->pb, part_path_.c_str(), AVIO_FLAG_WRITE);
  if (err < 0) fail_("cannot create '" + part_path_ + "': " + ffmpeg::errorText(err));
  opened_ = true;
  const int header = avformat_write_header(out_.get(), nullptr);
  if (header < 0) {
    discard();
    fail_("cannot write to '" + part_path_ + "': " + ffmpeg::errorText(header));
  }
}

void AudioRecorder::writePackets_() {
  for (;;) {
    const int err = avcodec_receive_packet(encoder_.get(), packet_.get());
    // EAGAIN means the encoder needs more input, and EOF means it has been fully drained.
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
    ffmpeg::check(err, "encoding");
    // Packet times are in 1/sample_rate and are converted to the stream's time base, which the
    // muxer may have changed when it wrote the header.
    av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
    packet_->stream_index = stream_->index;
    ffmpeg::check(av_interleaved_write_frame(out_.get(), packet_.get()), "writing " + part_path_);
  }
}

// Encodes the first `frames` pending frames as one encoder frame.
void AudioRecorder::encodeFrame_(int frames) {
  ffmpeg::check(av_frame_make_writable(frame_.get()), "encoding");
  const int samples = frames * channels_;
  if (pad_last_frame_ && frames < frame_size_)
    pending_.insert(pending_.begin() + samples, (frame_size_ - frames) * channels_, 0);
  const int n = pad_last_frame_ ? frame_size_ : frames;
  frame_->nb_samples = n;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(pending_.data());
  const int got = ffmpeg::check(swr_convert(converter_.get(), frame_->extended_data, n, &in, n), "converting samples");
  if (got != n) throw std::runtime_error("converting samples: " + std::to_string(got) + " of " + std::to_string(n));
  // pts counts samples per channel, because the encoder's time base is one sample.
  frame_->pts = next_pts_;
  next_pts_ += n;
  ffmpeg::check(avcodec_send_frame(encoder_.get(), frame_.get()), "encoding");
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n) * channels_);
  writePackets_();
}

void AudioRecorder::write(const int16_t* samples, int frames) {
  // frames counts samples per channel, so channels_ times as many int16 values are taken from
  // samples.
  pending_.insert(pending_.end(), samples, samples + static_cast<size_t>(frames) * channels_);
  while (pending_.size() >= static_cast<size_t>(frame_size_) * channels_) encodeFrame_(frame_size_);
}

void AudioRecorder::finish() {
  if (done_) return;
  try {
    // Whatever is left, less than one full frame, is encoded first; sending nullptr afterwards
    // puts the encoder into draining mode.
    if (!pending_.empty()) encodeFrame_(static_cast<int>(pending_.size() / channels_));
    ffmpeg::check(avcodec_send_frame(encoder_.get(), nullptr), "encoding");
    writePackets_();
    ffmpeg::check(av_write_trailer(out_.get()), "writing " + part_path_);
    ffmpeg::check(avio_closep(&out_->pb), "closing " + part_path_);
    if (std::rename(part_path_.c_str(), path_.c_str()) != 0) {
      throw std::runtime_error("cannot rename '" + tovak::clientValue(part_path_) + "' to '" +
                               tovak::clientValue(path_) + "': " + errnoText(errno));
    }
    done_ = true;
  } catch (...) {
    discard();
    throw;
  }
}

void AudioRecorder::discard() {
  // Marking the take done first keeps the destructor from discarding it again.
  done_ = true;
  out_.reset();
  if (opened_) std::remove(part_path_.c_str());
}

}  // namespace tovak::device::audio
