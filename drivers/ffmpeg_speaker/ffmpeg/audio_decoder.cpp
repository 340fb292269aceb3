// libspeaker_ffmpeg.so: the speaker's file reader and decoder, with FFmpeg's
// libraries behind them, loaded by the first play() of the process.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "drivers/common/include/ffmpeg_raii.h"
#include "drivers/ffmpeg_speaker/include/audio_decoder.h"
#include "utils/base/include/client_text.h"

namespace tovak::device {

namespace {

// The file of one playback, read through our own descriptor: what was
// checked (a regular file) is what FFmpeg reads, and every read first asks
// whether the playback was called off.
struct FileInput {
  int fd = -1;
  int64_t size = 0;
  // Set while the file is being opened: a stop() or a newer play() moves
  // the speaker's counter past `ticket` and so calls the open off.
  const std::atomic<uint64_t>* generation = nullptr;
  uint64_t ticket = 0;
  std::atomic<bool> adopted{false};
  // Set when the playback ends.
  std::atomic<bool> cancelled{false};

  FileInput() = default;
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  ~FileInput() {
    if (fd >= 0) ::close(fd);
  }

  bool interrupted() const { return cancelled || (!adopted && generation && generation->load() != ticket); }
};

int interruptCallback(void* opaque) { return static_cast<const FileInput*>(opaque)->interrupted() ? 1 : 0; }

int readInput(void* opaque, uint8_t* buf, int size) {
  auto* in = static_cast<FileInput*>(opaque);
  if (in->interrupted()) return AVERROR_EXIT;
  for (;;) {
    const ssize_t n = ::read(in->fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seekInput(void* opaque, int64_t offset, int whence) {
  auto* in = static_cast<FileInput*>(opaque);
  if (whence & AVSEEK_SIZE) return in->size;
  const off_t pos = ::lseek(in->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return pos < 0 ? AVERROR(errno) : static_cast<int64_t>(pos);
}

struct AvioDeleter {
  void operator()(AVIOContext* c) const {
    if (!c) return;
    av_freep(&c->buffer);
    avio_context_free(&c);
  }
};

// Members are destroyed bottom-up: the format context before the AVIO
// context it reads through, and that before the file.
class FfmpegAudioDecoder final : public AudioDecoder {
 public:
  FfmpegAudioDecoder(int rate, int channels) : rate(rate), channels(channels) {}

  const int rate;
  const int channels;
  FileInput input;
  std::unique_ptr<AVIOContext, AvioDeleter> avio;
  ffmpeg::InputFormatPtr format;
  ffmpeg::CodecContextPtr decoder;
  int stream_index = -1;
  ffmpeg::SwrPtr resampler;

  ffmpeg::PacketPtr packet = ffmpeg::makePacket();
  ffmpeg::FramePtr frame = ffmpeg::makeFrame();
  // Output frames (interleaved S16) decoded but not yet played, from
  // ready_at on.
  std::vector<int16_t> ready;
  size_t ready_at = 0;
  bool input_done = false;  // the decoder has been sent the end of the file
  bool flushed = false;     // ... and everything after it is in `ready`

  size_t readyFrames() const { return (ready.size() - ready_at) / static_cast<size_t>(channels); }
  bool drained() const override { return flushed && readyFrames() == 0; }
  void adopt() override { input.adopted = true; }
  void cancel() override { input.cancelled = true; }

  int pull(int16_t* out, int frames) override {
    while (readyFrames() < static_cast<size_t>(frames) && !flushed) {
      if (!decodeMore_()) return -1;
    }
    const int n = static_cast<int>(std::min(readyFrames(), static_cast<size_t>(frames)));
    const size_t count = static_cast<size_t>(n) * channels;
    std::memcpy(out, ready.data() + ready_at, count * sizeof(int16_t));
    ready_at += count;
    if (ready_at == ready.size()) {
      ready.clear();
      ready_at = 0;
    }
    return n;
  }

 private:
  // Resamples `in_frames` input frames (none: flush) onto `ready`.
  void convert_(const uint8_t** in, int in_frames) {
    const int room = swr_get_out_samples(resampler.get(), in_frames);
    if (room <= 0) return;
    if (ready_at > 0) {
      ready.erase(ready.begin(), ready.begin() + static_cast<long>(ready_at));
      ready_at = 0;
    }
    const size_t first = ready.size();
    ready.resize(first + static_cast<size_t>(room) * channels);
    uint8_t* dst = reinterpret_cast<uint8_t*>(ready.data() + first);
    const int got = ffmpeg::check(swr_convert(resampler.get(), &dst, room, in, in_frames), "resampling");
    ready.resize(first + static_cast<size_t>(got) * channels);
  }

  // One step of decoding: a frame out of the decoder, or a packet into it;
  // false when the playback was called off.
  bool decodeMore_() {
    int err = avcodec_receive_frame(decoder.get(), frame.get());
    if (err == 0) {
      convert_(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame.get());
      return true;
    }
    if (err == AVERROR_EOF || (err == AVERROR(EAGAIN) && input_done)) {
      convert_(nullptr, 0);
      flushed = true;
      return true;
    }
    if (err != AVERROR(EAGAIN)) ffmpeg::check(err, "decoding");
    err = av_read_frame(format.get(), packet.get());
    if (err == AVERROR_EOF) {
      avcodec_send_packet(decoder.get(), nullptr);
      input_done = true;
      return true;
    }
    if (err == AVERROR_EXIT) return false;  // the playback was ended
    ffmpeg::check(err, "reading");
    if (packet->stream_index != stream_index) {
      av_packet_unref(packet.get());
      return true;
    }
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    // A damaged packet costs its own samples, not the rest of the file.
    if (sent == AVERROR_INVALIDDATA) return true;
    ffmpeg::check(sent, "decoding");
    return true;
  }
};

// Opens everything one playback reads, so that a bad file is refused before
// play() returns. Never blocks on the kind of file (a FIFO without a writer,
// a device): only regular files are opened. `generation` and `ticket` call
// the open off (see FileInput).
AudioDecoder* openDecoder(const std::string& id, const std::string& path, int rate, int channels,
                          const std::atomic<uint64_t>& generation, uint64_t ticket) {
  // The driver has already refused an empty path and one with a NUL byte,
  // before loading this library for them.
  auto fail = [&](const std::string& reason) {
    throw std::runtime_error("speaker " + id + " cannot play '" + tovak::clientValue(path) + "': " + reason);
  };

  auto pb = std::make_unique<FfmpegAudioDecoder>(rate, channels);
  FileInput& in = pb->input;
  in.generation = &generation;
  in.ticket = ticket;
  // O_NONBLOCK: opening a FIFO or a device must not wait for its other end.
  in.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (in.fd < 0) fail(std::error_code(errno, std::generic_category()).message());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) fail(std::error_code(errno, std::generic_category()).message());
  if (S_ISDIR(st.st_mode)) fail("it is a directory");
  if (!S_ISREG(st.st_mode)) fail("it is not a regular file");
  // FFmpeg's own text for this case is a bare "Invalid argument".
  if (st.st_size == 0) fail("the file is empty");
  in.size = st.st_size;

  constexpr int kIoBuffer = 32 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) throw std::bad_alloc();
  pb->avio.reset(avio_alloc_context(buffer, kIoBuffer, 0, &in, readInput, nullptr, seekInput));
  if (!pb->avio) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) throw std::bad_alloc();
  raw->pb = pb->avio.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->interrupt_callback = AVIOInterruptCB{interruptCallback, &in};
  // The path still names the file for FFmpeg's format guess by extension.
  int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);  // frees `raw` on failure
  if (err == AVERROR_EXIT) fail("cancelled by a later stop or play");
  if (err < 0) fail(ffmpeg::errorText(err));
  pb->format.reset(raw);
  err = avformat_find_stream_info(pb->format.get(), nullptr);
  if (err == AVERROR_EXIT || in.interrupted()) fail("cancelled by a later stop or play");
  if (err < 0) fail("cannot read its streams: " + ffmpeg::errorText(err));

  const AVCodec* codec = nullptr;
  err = av_find_best_stream(pb->format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (err == AVERROR_STREAM_NOT_FOUND) fail("it has no audio stream");
  if (err == AVERROR_DECODER_NOT_FOUND || !codec) fail("no decoder for its audio codec");
  if (err < 0) fail(ffmpeg::errorText(err));
  pb->stream_index = err;

  pb->decoder.reset(avcodec_alloc_context3(codec));
  if (!pb->decoder) throw std::bad_alloc();
  err = avcodec_parameters_to_context(pb->decoder.get(), pb->format->streams[pb->stream_index]->codecpar);
  if (err < 0) fail("cannot set up the decoder: " + ffmpeg::errorText(err));
  err = avcodec_open2(pb->decoder.get(), codec, nullptr);
  if (err < 0) fail("cannot open the " + std::string(codec->name) + " decoder: " + ffmpeg::errorText(err));
  if (pb->decoder->sample_rate <= 0 || pb->decoder->ch_layout.nb_channels <= 0) fail("its audio stream is empty");

  AVChannelLayout in_layout{};
  if (pb->decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&in_layout, pb->decoder->ch_layout.nb_channels);
  } else {
    av_channel_layout_copy(&in_layout, &pb->decoder->ch_layout);
  }
  AVChannelLayout out_layout{};
  av_channel_layout_default(&out_layout, channels);
  SwrContext* swr = nullptr;
  err = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, rate, &in_layout, pb->decoder->sample_fmt,
                            pb->decoder->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  pb->resampler.reset(swr);
  if (err < 0 || (err = swr_init(swr)) < 0) fail("cannot convert its samples: " + ffmpeg::errorText(err));

  return pb.release();
}

}  // namespace

}  // namespace tovak::device

extern "C" const tovak::device::SpeakerCodecs* tovak_speaker_codecs() {
  static const tovak::device::SpeakerCodecs table{&tovak::device::openDecoder};
  return &table;
}
