#include "drivers/ffmpeg_speaker/include/ffmpeg_speaker.h"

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

#include <glog/logging.h>

#include "drivers/common/include/alsa_pcm.h"
#include "drivers/common/include/ffmpeg_raii.h"
#include "utils/base/include/client_text.h"
#include "utils/base/include/device_error.h"

namespace tovak::device {

namespace {

// Frames handed to the output at a time (~21 ms at 48 kHz): bounds how late a
// pause, a volume change or a stop takes effect on an ALSA device.
constexpr int kChunkFrames = 1024;

// The null output's loop rate: how often it plays what the clock says is due.
constexpr double kPlayTickHz = 100;

bool validOutput(const std::string& output) {
  return output == "null" || (output.rfind("alsa:", 0) == 0 && output.size() > 5);
}

// Split in whole seconds and the rest, so that long files cannot overflow.
int64_t framesIn(std::chrono::nanoseconds d, int rate) {
  const int64_t ns = d.count();
  return ns / 1'000'000'000LL * rate + ns % 1'000'000'000LL * rate / 1'000'000'000LL;
}

}  // namespace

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

}  // namespace

// Members are destroyed bottom-up: the format context before the AVIO
// context it reads through, and that before the file.
struct ffmpegSpeaker::Playback {
  std::string path;
  FileInput input;
  std::unique_ptr<AVIOContext, AvioDeleter> avio;
  ffmpeg::InputFormatPtr format;
  ffmpeg::CodecContextPtr decoder;
  int stream_index = -1;
  ffmpeg::SwrPtr resampler;
  std::unique_ptr<tovak::alsa::Pcm> alsa;  // empty: the null output

  ffmpeg::PacketPtr packet = ffmpeg::makePacket();
  ffmpeg::FramePtr frame = ffmpeg::makeFrame();
  // Output frames (interleaved S16) decoded but not yet played, from
  // ready_at on.
  std::vector<int16_t> ready;
  size_t ready_at = 0;
  bool input_done = false;  // the decoder has been sent the end of the file
  bool flushed = false;     // ... and everything after it is in `ready`
  int64_t played = 0;       // output frames handed over
  bool over = false;        // the end was reached or the playback failed

  size_t readyFrames() const { return (ready.size() - ready_at) / ffmpegSpeaker::kOutputChannels; }

  // Fills `out` with up to `frames` output frames, fewer only at the end of
  // the file; -1 when the playback was called off. Throws when the file
  // cannot be read or decoded.
  int pull(int16_t* out, int frames) {
    while (readyFrames() < static_cast<size_t>(frames) && !flushed) {
      if (!decodeMore_()) return -1;
    }
    const int n = static_cast<int>(std::min(readyFrames(), static_cast<size_t>(frames)));
    const size_t count = static_cast<size_t>(n) * ffmpegSpeaker::kOutputChannels;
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
    ready.resize(first + static_cast<size_t>(room) * ffmpegSpeaker::kOutputChannels);
    uint8_t* dst = reinterpret_cast<uint8_t*>(ready.data() + first);
    const int got = ffmpeg::check(swr_convert(resampler.get(), &dst, room, in, in_frames), "resampling");
    ready.resize(first + static_cast<size_t>(got) * ffmpegSpeaker::kOutputChannels);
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

namespace {

// Opens everything one playback needs, so that a bad file is refused before
// play() returns. Never blocks on the kind of file (a FIFO without a writer,
// a device): only regular files are opened. `generation` and `ticket` call
// the open off (see FileInput).
std::unique_ptr<ffmpegSpeaker::Playback> openPlayback(const std::string& id, const std::string& path,
                                                      const std::string& output,
                                                      const std::atomic<uint64_t>& generation, uint64_t ticket) {
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    throw tovak::InvalidArgument(id, "speaker " + id + " cannot play '" + tovak::clientValue(path.substr(0, nul)) +
                                         "...': the path contains a NUL byte at offset " + std::to_string(nul));
  }
  auto fail = [&](const std::string& reason) {
    throw tovak::InvalidArgument(id, "speaker " + id + " cannot play '" + tovak::clientValue(path) + "': " + reason);
  };
  if (path.empty()) fail("no file name given");

  auto pb = std::make_unique<ffmpegSpeaker::Playback>();
  pb->path = path;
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
  av_channel_layout_default(&out_layout, ffmpegSpeaker::kOutputChannels);
  SwrContext* swr = nullptr;
  err = swr_alloc_set_opts2(&swr, &out_layout, AV_SAMPLE_FMT_S16, ffmpegSpeaker::kOutputRate, &in_layout,
                            pb->decoder->sample_fmt, pb->decoder->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  pb->resampler.reset(swr);
  if (err < 0 || (err = swr_init(swr)) < 0) fail("cannot convert its samples: " + ffmpeg::errorText(err));

  if (output != "null") {
    const std::string device = output.substr(5);
    try {
      // 100 ms of buffering: small enough that pause and stop are prompt.
      pb->alsa = std::make_unique<tovak::alsa::Pcm>(device, tovak::alsa::Pcm::Direction::Playback,
                                                    ffmpegSpeaker::kOutputRate, ffmpegSpeaker::kOutputChannels);
    } catch (const std::exception& e) {
      throw tovak::DeviceFault(id, "speaker " + id + " cannot open ALSA device '" + device + "': " + e.what());
    }
  }
  return pb;
}

}  // namespace

const SettingsTable<ffmpegSpeaker::Settings>& ffmpegSpeaker::settingsTable_() {
  static const SettingSpec<Settings> rows[] = {
      {.name = "volume", .field = &Settings::volume, .min = kMinVolume, .max = kMaxVolume},
      {.name = "output",
       .field = &Settings::output,
       .expected = "\"null\" or \"alsa:<device>\"",
       .accepts = validOutput},
  };
  static const SettingsTable<Settings> table(rows);
  return table;
}

ffmpegSpeaker::ffmpegSpeaker(const XmlNode& cfg, std::shared_ptr<tovak::sim::SimClock> clock)
    : AbstractSpeaker(cfg),
      clock_(clock ? std::move(clock) : tovak::sim::SimClock::steady()),
      owner_("speaker " + id_),
      play_loop_(clock_, owner_, kPlayTickHz, [this](TimePoint now, double) { return playStep_(now); }) {
  // A step that throws stops this speaker only: its calls fail from then on.
  play_loop_.onFault([this](const std::string& what) { faults_.halt(id_, what); });
  state_ = SpeakerState{};
  state_.volume = kDefaultVolume;
  // Attributes that name no setting belong to the configuration around the
  // device (id, ...) and are left alone.
  const auto attrs = cfg.getAllAttr();
  for (const auto& name : settingsTable_().names()) {
    auto it = attrs.find(name);
    if (it != attrs.end()) applySetting_(name, it->second);
  }
}

ffmpegSpeaker::~ffmpegSpeaker() {
  ++open_generation_;
  std::lock_guard<std::mutex> control(control_mtx_);
  endPlayback_();
}

void ffmpegSpeaker::applySetting_(const std::string& name, const std::string& value) {
  const auto& table = settingsTable_();
  table.requireKnown(owner_, name, {"fault"});
  // Checked on a copy: a refused value changes nothing.
  std::lock_guard<std::mutex> lk(mtx_);
  settings_.volume = state_.volume;
  settings_ = table.updated(owner_, settings_, name, value);
  state_.volume = settings_.volume;
}

void ffmpegSpeaker::updateParams(const std::pair<std::string, std::string>& param) {
  if (faults_.handleParam(param, id_)) return;
  faults_.check("updateParams");
  applySetting_(param.first, param.second);
}

void ffmpegSpeaker::init() {
  faults_.check("init");
  std::lock_guard<std::mutex> lk(mtx_);
  state_.is_initialized = true;
}

void ffmpegSpeaker::start() {
  faults_.check("start");
  std::lock_guard<std::mutex> lk(mtx_);
  if (!state_.is_initialized) throw tovak::NotReady(id_, "speaker " + id_ + " is not initialized");
  state_.is_running = true;
}

void ffmpegSpeaker::stop() {
  faults_.check("stop");
  ++open_generation_;  // calls off a play() still opening its file
  std::lock_guard<std::mutex> control(control_mtx_);
  endPlayback_();
  std::lock_guard<std::mutex> lk(mtx_);
  state_.is_running = false;
}

void ffmpegSpeaker::getState(SpeakerState& state) {
  faults_.check("getState");
  // The speaker's state has no room for an error: a stopped simulation fails the call.
  if (const std::string halted = faults_.halted(); !halted.empty()) throw tovak::DeviceFault(id_, halted);
  std::lock_guard<std::mutex> lk(mtx_);
  state = state_;
}

void ffmpegSpeaker::play(const std::string& path) {
  faults_.check("play");
  std::string output;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!state_.is_initialized) throw tovak::NotReady(id_, "speaker " + id_ + " is not initialized");
    output = settings_.output;
  }
  // Opened without any of the speaker's locks: a slow file system holds up
  // this call only, and stop(), a newer play() and destruction call it off.
  const uint64_t ticket = ++open_generation_;
  // A file that cannot be played leaves the current playback untouched.
  auto next = openPlayback(id_, path, output, open_generation_, ticket);
  std::lock_guard<std::mutex> control(control_mtx_);
  if (open_generation_ != ticket) {
    throw tovak::NotReady(
        id_, "speaker " + id_ + " cannot play '" + tovak::clientValue(path) + "': cancelled by a later stop or play");
  }
  next->input.adopted = true;
  endPlayback_();
  playback_ = std::move(next);
  {
    std::lock_guard<std::mutex> lk(mtx_);
    state_.is_decoding = true;
    state_.is_paused = false;
    active_before_ = Duration::zero();
    segment_start_ = clock_->now();
  }
  LOG(INFO) << "[ffmpegSpeaker] speaker " << id_ << " plays '" << path << "'";
  if (playback_->alsa) {
    thread_ = std::thread([this, pb = playback_.get()] { playAlsa_(*pb); });
  } else {
    play_loop_.start();
  }
}

void ffmpegSpeaker::checkVolume_(int volume) const {
  if (volume < kMinVolume || volume > kMaxVolume) {
    throw tovak::InvalidArgument(id_, "speaker " + id_ + ": volume " + std::to_string(volume) + " is out of range " +
                                          std::to_string(kMinVolume) + " to " + std::to_string(kMaxVolume));
  }
}

void ffmpegSpeaker::setVolume(int volume) {
  faults_.check("setVolume");
  checkVolume_(volume);
  std::lock_guard<std::mutex> lk(mtx_);
  state_.volume = volume;
}

int ffmpegSpeaker::getVolume() {
  faults_.check("getVolume");
  std::lock_guard<std::mutex> lk(mtx_);
  return state_.volume;
}

void ffmpegSpeaker::pause() {
  faults_.check("pause");
  std::lock_guard<std::mutex> lk(mtx_);
  if (!state_.is_decoding) throw tovak::NotReady(id_, "speaker " + id_ + " is not playing");
  if (state_.is_paused) return;
  active_before_ = activeTime_(clock_->now());
  state_.is_paused = true;
  cv_.notify_all();
}

void ffmpegSpeaker::resume() {
  faults_.check("resume");
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!state_.is_decoding) throw tovak::NotReady(id_, "speaker " + id_ + " is not playing");
    if (!state_.is_paused) return;
    segment_start_ = clock_->now();
    state_.is_paused = false;
    cv_.notify_all();
  }
  play_loop_.wake();
}

ffmpegSpeaker::Duration ffmpegSpeaker::activeTime_(TimePoint now) const {
  return state_.is_paused ? active_before_ : active_before_ + (now - segment_start_);
}

// Caller holds control_mtx_.
void ffmpegSpeaker::endPlayback_() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    stop_requested_ = true;
  }
  if (playback_) playback_->input.cancelled = true;
  cv_.notify_all();
  play_loop_.stop();
  if (thread_.joinable()) thread_.join();
  playback_.reset();
  std::lock_guard<std::mutex> lk(mtx_);
  stop_requested_ = false;
  state_.is_decoding = false;
  state_.is_paused = false;
}

void ffmpegSpeaker::playbackOver_(Playback& pb, bool finished) {
  pb.over = true;
  if (finished) LOG(INFO) << "[ffmpegSpeaker] speaker " << id_ << " finished '" << pb.path << "'";
  std::lock_guard<std::mutex> lk(mtx_);
  state_.is_decoding = false;
  state_.is_paused = false;
}

bool ffmpegSpeaker::playStep_(TimePoint now) {
  // playback_ changes only while the loop is stopped.
  Playback& pb = *playback_;
  if (pb.over) return false;
  int64_t due = 0;
  int volume = 0;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (stop_requested_ || state_.is_paused) return false;
    due = framesIn(activeTime_(now), kOutputRate);
    volume = state_.volume;
  }
  // The null output discards the samples; what it costs is the decoding,
  // done as the samples fall due, as a sound card would ask for them.
  std::vector<int16_t> chunk(static_cast<size_t>(kChunkFrames) * kOutputChannels);
  try {
    while (pb.played < due) {
      const int want = static_cast<int>(std::min<int64_t>(kChunkFrames, due - pb.played));
      const int got = pb.pull(chunk.data(), want);
      if (got < 0) {  // called off by a stop or a newer play
        pb.over = true;
        return false;
      }
      for (int i = 0; i < got * kOutputChannels; ++i) chunk[i] = static_cast<int16_t>(chunk[i] * volume / kMaxVolume);
      pb.played += got;
      if (got < want) {
        playbackOver_(pb, true);
        return false;
      }
    }
    // The last frame has been played: no need to wait for the next tick.
    if (pb.flushed && pb.readyFrames() == 0) {
      playbackOver_(pb, true);
      return false;
    }
  } catch (const std::exception& e) {
    LOG(WARNING) << "[ffmpegSpeaker] speaker " << id_ << ": playback of '" << pb.path << "' ended: " << e.what();
    playbackOver_(pb, false);
    return false;
  }
  return true;
}

// The ALSA thread: decode, scale and write; the device's blocking writes
// pace it. Returns at the end of the file or when asked to stop.
void ffmpegSpeaker::playAlsa_(Playback& pb) {
  std::vector<int16_t> chunk(static_cast<size_t>(kChunkFrames) * kOutputChannels);
  bool finished = false;
  try {
    for (;;) {
      int volume = 0;
      {
        std::unique_lock<std::mutex> lk(mtx_);
        cv_.wait(lk, [&] { return stop_requested_ || !state_.is_paused; });
        if (stop_requested_) break;
        volume = state_.volume;
      }
      const int got = pb.pull(chunk.data(), kChunkFrames);
      if (got < 0) break;
      for (int i = 0; i < got * kOutputChannels; ++i) chunk[i] = static_cast<int16_t>(chunk[i] * volume / kMaxVolume);
      pb.alsa->write(chunk.data(), got);
      if (got < kChunkFrames) {
        pb.alsa->drain();
        finished = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    LOG(WARNING) << "[ffmpegSpeaker] speaker " << id_ << ": playback of '" << pb.path << "' ended: " << e.what();
  }
  playbackOver_(pb, finished);
}

}  // namespace tovak::device
