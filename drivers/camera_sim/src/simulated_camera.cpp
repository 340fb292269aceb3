#include "drivers/camera_sim/include/simulated_camera.h"

#include <malloc.h>

#include <stdexcept>

#include <glog/logging.h>

#include "drivers/camera_sim/include/depth_video.h"
#include "drivers/camera_sim/include/pixel_types.h"
#include "drivers/camera_sim/include/scene_renderer.h"
#include "drivers/camera_sim/include/world_renderer.h"
#include "utils/base/include/client_text.h"
#include "utils/base/include/device_error.h"
#include "utils/base/include/thread_priority.h"

namespace tovak::device::sim {

namespace {

using tovak::device::SettingApply;
using tovak::device::SettingSpec;
using tovak::device::SettingsTable;

// Every attribute name any simulated camera reads from its element; others
// (id, type, ...) belong to someone else. A name this camera lacks is refused.
const char* const kAttributeNames[] = {
    "width", "height", "fps", "gop", "hfov", "device", "serial", "color_pixel_type", "depth_pixel_type", "empty_image"};

// An index that says "this stream fell out of the ring after frame n": the
// stream waits for a key frame instead of the next frame.
constexpr size_t kResync = size_t{1} << 63;

bool validPixelType(const std::string& text) {
  try {
    parsePixelType(text);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

int emptyFlags(const std::string& text) {
  if (text == "color") return 1;
  if (text == "depth") return 2;
  if (text == "both") return 3;
  return 0;
}

std::shared_ptr<tovak::sim::SimClock> orSteady(std::shared_ptr<tovak::sim::SimClock> clock) {
  return clock ? std::move(clock) : tovak::sim::SimClock::steady();
}

}  // namespace

SettingsTable<CameraSettings> SimulatedCamera::makeTable_(const CameraTraits& traits) {
  using S = CameraSettings;
  constexpr auto kStopped = SettingApply::WhenStopped;
  std::vector<SettingSpec<S>> rows;
  rows.push_back({.name = "width", .field = &S::width, .min = 16, .max = 3840, .apply = kStopped});
  rows.push_back({.name = "height", .field = &S::height, .min = 16, .max = 2160, .apply = kStopped});
  rows.push_back({.name = "fps", .field = &S::fps, .min = 1, .max = 120, .apply = kStopped});
  rows.push_back({.name = "gop", .field = &S::gop, .min = 1, .max = 1000, .apply = kStopped});
  rows.push_back({.name = "hfov", .field = &S::hfov, .min = 20, .max = 150, .apply = kStopped});
  if (traits.device_setting) {
    rows.push_back({.name = "device",
                    .field = &S::device,
                    .apply = kStopped,
                    .expected = "a V4L2 device path, or empty for the synthetic scene"});
  }
  if (traits.serial_setting) rows.push_back({.name = "serial", .field = &S::serial, .expected = "any text"});
  rows.push_back({.name = "color_pixel_type",
                  .field = &S::color_pixel_type,
                  .expected = acceptedPixelTypeNames(),
                  .accepts = validPixelType});
  if (traits.has_depth) {
    rows.push_back({.name = "depth_pixel_type",
                    .field = &S::depth_pixel_type,
                    .expected = acceptedPixelTypeNames(),
                    .accepts = validPixelType});
    rows.push_back({.name = "empty_image", .field = &S::empty_image, .choices = {"none", "color", "depth", "both"}});
  } else {
    rows.push_back({.name = "empty_image", .field = &S::empty_image, .choices = {"none", "color"}});
  }
  return SettingsTable<CameraSettings>(std::move(rows));
}

SimulatedCamera::SimulatedCamera(const XmlNode& cfg, CameraTraits traits, ClockPtr clock, WorldPtr world)
    : AbstractCamera(cfg),
      traits_(traits),
      clock_(orSteady(std::move(clock))),
      world_(std::move(world)),
      table_(makeTable_(traits)) {
  settings_.hfov = traits_.default_hfov;
  const auto attrs = cfg.getAllAttr();
  CameraSettings s = settings_;
  for (const char* name : kAttributeNames) {
    auto it = attrs.find(name);
    if (it != attrs.end()) applySetting_(s, name, it->second, false);
  }
  adopt_(s);
}

SimulatedCamera::SimulatedCamera(const std::string& id, CameraTraits traits, ClockPtr clock, WorldPtr world)
    : traits_(traits), clock_(orSteady(std::move(clock))), world_(std::move(world)), table_(makeTable_(traits)) {
  id_ = id;
  settings_.hfov = traits_.default_hfov;
  adopt_(settings_);
}

SimulatedCamera::~SimulatedCamera() {
  std::lock_guard<std::mutex> life(life_mtx_);
  try {
    stop_();
  } catch (const std::exception& e) {
    LOG(ERROR) << "[SimulatedCamera] " << who_() << ": " << e.what();
  }
}

// ---------------------------------------------------------------- settings

void SimulatedCamera::applySetting_(CameraSettings& s, const std::string& name, const std::string& text,
                                    bool running) const {
  const SettingSpec<CameraSettings>* row = table_.find(name);
  if (row != nullptr && (name == "width" || name == "height")) {
    // H.264 in 4:2:0 needs even sizes: the accepted form says so for every
    // refused value, not only for odd ones.
    if (running) refuseWhileRunning(who_(), name);
    long long v = 0;
    if (!parseInteger(text, &v) || v < row->min || v > row->max || v % 2 != 0) {
      refuseSetting(who_(), name, text,
                    "an even integer from " + formatNumber(row->min) + " to " + formatNumber(row->max));
    }
  }
  s = table_.updated(who_(), s, name, text, running);
}

void SimulatedCamera::adopt_(const CameraSettings& s) {
  settings_ = s;
  color_type_ = parsePixelType(s.color_pixel_type);
  depth_type_ = parsePixelType(s.depth_pixel_type);
  empty_ = emptyFlags(s.empty_image);
  refreshState_();
}

void SimulatedCamera::setFromRecord_(const std::string& name, double value) {
  std::lock_guard<std::mutex> lk(mtx_);
  CameraSettings s = settings_;
  // Shown in a refusal as the shortest text that reads back as the value.
  applySetting_(s, name, formatNumber(value), false);
  adopt_(s);
}

void SimulatedCamera::setFromRecord_(const std::string& name, const std::string& text) {
  std::lock_guard<std::mutex> lk(mtx_);
  CameraSettings s = settings_;
  applySetting_(s, name, text, false);
  adopt_(s);
}

CameraSettings SimulatedCamera::settings() {
  std::lock_guard<std::mutex> lk(mtx_);
  return settings_;
}

void SimulatedCamera::updateParams(const std::pair<std::string, std::string>& param) {
  if (faults_.handleParam(param, id_)) return;
  faults_.check("updateParams");
  const auto& [name, value] = param;
  table_.requireKnown(who_(), name, {"fault"});
  // Under life_mtx_ so that start() cannot slip in between the check and the change.
  std::lock_guard<std::mutex> life(life_mtx_);
  std::lock_guard<std::mutex> lk(mtx_);
  CameraSettings s = settings_;
  // The source, the encoders and every open stream depend on the sizes and
  // rates: they change only between stop() and start().
  applySetting_(s, name, value, opened_);
  adopt_(s);
}

// ---------------------------------------------------------------- lifecycle

void SimulatedCamera::init() {
  faults_.check("init");
  std::lock_guard<std::mutex> lk(mtx_);
  initialized_ = true;
  state_.is_initialized = true;
}

void SimulatedCamera::start() {
  faults_.check("start");
  std::lock_guard<std::mutex> life(life_mtx_);
  CameraSettings s;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!initialized_) throw tovak::NotReady(id_, who_() + " is not initialised");
    if (opened_) return;
    s = settings_;
  }
  std::shared_ptr<FrameSource> src;
  try {
    if (!s.device.empty()) {
      src = openV4l2Source(who_(), s.device, s.width, s.height, s.fps);
    } else if (world_ && world_->cameraMount(id_) != nullptr) {
      src = std::make_shared<WorldSource>(world_, id_, s.width, s.height, pinholeIntrinsics(s.width, s.height, s.hfov));
    } else {
      src = std::make_shared<SceneSource>(s.width, s.height, pinholeIntrinsics(s.width, s.height, s.hfov));
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lk(mtx_);
    state_.is_error = true;
    state_.error_message = e.what();
    throw;
  }
  {
    std::lock_guard<std::mutex> lk(mtx_);
    source_ = std::move(src);
    paced_ = source_->paced();
    width_ = source_->width();
    height_ = source_->height();
    fps_ = s.fps;
    gop_ = s.gop;
    period_ = std::chrono::duration_cast<tovak::sim::SimClock::duration>(std::chrono::duration<double>(1.0 / s.fps));
    t0_ = clock_->now();
    intrinsics_ = pinholeIntrinsics(width_, height_, s.hfov);
    latest_.reset();
    images_until_ = {};
    ring_.clear();
    key_requested_ = false;
    lag_key_seq_ = 0;
    source_error_.clear();
    ++generation_;
    opened_ = true;
    clear_error_();
    refreshState_();
    if (!loop_) {
      loop_ = std::make_unique<tovak::sim::SimLoop>(clock_, who_(), s.fps,
                                                    [this](TimePoint now, double) { return step_(now); });
      // A step that throws stops this camera only: its calls fail from then on.
      loop_->onFault([this](const std::string& what) { faults_.halt(id_, what); });
      // Its steps render and encode: the lowest priority of the server's threads.
      loop_->runBelowCalls(tovak::Background::kMedia);
    }
  }
  loop_->setRate(s.fps);
  loop_->start();
}

void SimulatedCamera::stop() {
  faults_.check("stop");
  std::lock_guard<std::mutex> life(life_mtx_);
  stop_();
}

void SimulatedCamera::stop_() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!opened_ && !(loop_ && loop_->running())) return;
    opened_ = false;
    refreshState_();
    frame_cv_.notify_all();
  }
  if (loop_) loop_->stop();
  std::string finish_error;
  std::shared_ptr<VideoFile> rec;
  {
    std::lock_guard<std::mutex> rl(rec_mtx_);
    rec = std::move(recorder_);
    rec_paused_ = false;
  }
  if (rec) {
    // rec_write_mtx_ alone, as in stopRecording: record_ takes rec_mtx_ under it.
    std::lock_guard<std::mutex> wl(rec_write_mtx_);
    try {
      rec->finish();
    } catch (const std::exception& e) {
      finish_error = e.what();
    }
  }
  color_enc_.reset();
  depth_enc_.reset();
  had_consumers_ = false;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    source_.reset();
    latest_.reset();
    ring_.clear();
    key_requested_ = false;
    recording_ = false;
    state_.is_recording = false;
    if (!finish_error.empty()) {
      LOG(ERROR) << "[SimulatedCamera] " << finish_error;
      state_.is_error = true;
      state_.error_message = finish_error;
    }
    refreshState_();
  }
  // The frames, encoders and the recorder are gone: so is their memory.
  malloc_trim(0);
}

void SimulatedCamera::refreshState_() {
  state_.is_opened = opened_;
  state_.is_streaming = opened_ && streams_ > 0;
  state_.fps = opened_ ? fps_ : settings_.fps;
  state_.width = opened_ ? width_ : settings_.width;
  state_.height = opened_ ? height_ : settings_.height;
}

CameraState SimulatedCamera::lockedState() {
  const std::string halted = faults_.halted();
  std::lock_guard<std::mutex> lk(mtx_);
  CameraState state = state_;
  if (!halted.empty()) {
    state.is_error = true;
    state.error_message = halted;
  }
  return state;
}

void SimulatedCamera::requireOpen_() const {
  if (!opened_) throw tovak::NotReady(id_, who_() + " is not started");
  if (!source_error_.empty()) throw tovak::DeviceFault(id_, source_error_);
}

void SimulatedCamera::requireDepth_() const {
  if (!traits_.has_depth) throw tovak::Unsupported(id_, who_() + " has no depth sensor (colour-only UVC camera)");
}

void SimulatedCamera::wakeLoop_() {
  // loop_ exists once the camera was started, and lives as long as the camera.
  if (loop_) loop_->wake();
}

// ---------------------------------------------------------------- the loop

bool SimulatedCamera::step_(TimePoint now) {
  std::shared_ptr<FrameSource> src;
  TimePoint t0;
  bool streaming = false;
  bool recording = false;
  bool images = false;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!opened_ || !source_error_.empty()) return false;
    src = source_;
    t0 = t0_;
    streaming = streams_ > 0;
    recording = recording_;
    images = now < images_until_;
    // A V4L2 device delivers at its own pace whether read or not: reading it
    // keeps the frames current.
    if (!streaming && !recording && !images && !paced_) {
      ring_.clear();
      latest_.reset();
    }
  }
  if (!streaming && color_enc_) {
    color_enc_.reset();
    depth_enc_.reset();
  }
  const bool consumers = streaming || recording;
  if (had_consumers_ && !consumers) {
    // The encoders and the ring are gone with the last consumer: give their
    // memory back rather than keep it for the next one. (Single images keep
    // theirs: a polling client would fault it in again on every frame.)
    malloc_trim(0);
  }
  had_consumers_ = consumers;
  if (!consumers && !images && !src->paced()) return false;

  auto raw = std::make_shared<RawFrame>();
  try {
    src->grab(std::chrono::duration<double>(now - t0).count(), raw->color, traits_.has_depth ? &raw->depth : nullptr);
  } catch (const std::exception& e) {
    LOG(ERROR) << "[SimulatedCamera] " << e.what();
    std::lock_guard<std::mutex> lk(mtx_);
    source_error_ = e.what();
    state_.is_error = true;
    state_.error_message = e.what();
    frame_cv_.notify_all();
    return false;
  }
  // A device's frame arrives when grab() returns, not when the tick began.
  raw->time = src->paced() ? clock_->now() : now;
  uint64_t seq = 0;
  bool force_key = false;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    if (!opened_) return false;
    raw->intrinsics = intrinsics_;
    latest_ = raw;
    seq = next_seq_++;
    if (streaming) {
      force_key = key_requested_;
      key_requested_ = false;
    }
    frame_cv_.notify_all();
  }
  if (streaming) encodeAndPublish_(*raw, seq, force_key);
  if (recording) record_(raw->color, raw->time);
  return true;
}

void SimulatedCamera::encodeAndPublish_(const RawFrame& raw, uint64_t seq, bool force_key) {
  auto set = std::make_shared<EncodedSet>();
  set->seq = seq;
  set->time = raw.time;
  try {
    if (!color_enc_) {
      EncoderOptions opt;
      {
        std::lock_guard<std::mutex> lk(mtx_);
        opt.fps = fps_;
        opt.gop = gop_;
      }
      opt.width = raw.color.cols;
      opt.height = raw.color.rows;
      color_enc_ = makeFrameEncoder(opt);
      if (traits_.has_depth) {
        // Depth errors grow with coding loss: spend more bits on it.
        opt.crf = 12;
        depth_enc_ = makeFrameEncoder(opt);
      }
    }
    set->rgb_key = color_enc_->encodeToBytes(raw.color, force_key, set->rgb);
    if (depth_enc_) set->depth_key = depth_enc_->encodeToBytes(depthToLuma(raw.depth), force_key, set->depth);
  } catch (const std::exception& e) {
    LOG(ERROR) << "[SimulatedCamera] " << who_() << ": " << e.what();
    std::lock_guard<std::mutex> lk(mtx_);
    state_.is_error = true;
    state_.error_message = who_() + ": " + e.what();
    return;
  }
  std::lock_guard<std::mutex> lk(mtx_);
  if (streams_ == 0) return;  // the last stream left while this set was encoded
  ring_.push_back(std::move(set));
  while (ring_.size() > kRingFrames) ring_.pop_front();
  frame_cv_.notify_all();
}

void SimulatedCamera::record_(const cv::Mat& color, TimePoint now) {
  std::shared_ptr<VideoFile> rec;
  double t = 0;
  {
    std::lock_guard<std::mutex> rl(rec_mtx_);
    if (!recorder_ || rec_paused_) return;
    rec = recorder_;
    t = std::chrono::duration<double>(now - rec_start_ - paused_total_).count();
  }
  // The encode runs without rec_mtx_, which the recording calls take: a
  // pause or resume never waits behind this low-priority thread's frame.
  try {
    std::lock_guard<std::mutex> wl(rec_write_mtx_);
    {
      // A stop or pause that came while this thread waited has the file
      // already: a frame written now would land after its end.
      std::lock_guard<std::mutex> rl(rec_mtx_);
      if (recorder_ != rec || rec_paused_) return;
    }
    rec->write(color, t);
  } catch (const std::exception& e) {
    LOG(ERROR) << "[SimulatedCamera] " << e.what() << "; recording stopped";
    // Only the recording that failed ends; one started since keeps its state.
    std::lock_guard<std::mutex> rl(rec_mtx_);
    if (recorder_ != rec) return;
    recorder_.reset();
    std::lock_guard<std::mutex> lk(mtx_);
    recording_ = false;
    state_.is_recording = false;
    state_.is_error = true;
    state_.error_message = e.what();
  }
}

// ---------------------------------------------------------------- images

std::shared_ptr<const SimulatedCamera::RawFrame> SimulatedCamera::imageFrame_() {
  const TimePoint now = clock_->now();
  std::shared_ptr<FrameSource> src;
  RawFrame frame;
  TimePoint t0;
  uint64_t generation = 0;
  {
    std::unique_lock<std::mutex> lk(mtx_);
    requireOpen_();
    const bool resting = !(now < images_until_);
    images_until_ = now + kImageLinger;
    if (paced_) {
      if (!frame_cv_.wait_for(lk, kFirstFrameWait, [&] { return latest_ || !opened_ || !source_error_.empty(); })) {
        throw tovak::DeviceFault(id_, who_() + " delivered no frame within 2 s");
      }
      requireOpen_();
      return latest_;
    }
    // While the loop draws frames anyway (for streams, a recording or recent
    // image calls) its newest one is the answer, also when a large frame
    // takes the loop longer than a period; at rest only a fresh one is.
    const bool loop_draws = streams_ > 0 || recording_ || !resting;
    if (latest_ && (loop_draws || now - latest_->time < period_)) {
      auto f = latest_;
      lk.unlock();
      if (resting) wakeLoop_();
      return f;
    }
    src = source_;
    t0 = t0_;
    frame.intrinsics = intrinsics_;
    generation = generation_;
  }
  // The loop keeps frames ready for the calls that follow.
  wakeLoop_();
  auto raw = std::make_shared<RawFrame>(std::move(frame));
  raw->time = now;
  src->grab(std::chrono::duration<double>(now - t0).count(), raw->color, traits_.has_depth ? &raw->depth : nullptr);
  std::lock_guard<std::mutex> lk(mtx_);
  if (opened_ && generation == generation_ && (!latest_ || latest_->time < raw->time)) latest_ = raw;
  return raw;
}

cv::Mat SimulatedCamera::colorImage_(const RawFrame& f) {
  int type = -1;
  bool empty = false;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    type = color_type_;
    empty = (empty_ & kEmptyColor) != 0;
  }
  if (empty) return cv::Mat();
  // The frame is never written once published: share it rather than copy.
  return type < 0 ? f.color : convertColor(f.color, type);
}

cv::Mat SimulatedCamera::depthImage_(const RawFrame& f) {
  int type = -1;
  bool empty = false;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    type = depth_type_;
    empty = (empty_ & kEmptyDepth) != 0;
  }
  if (empty) return cv::Mat();
  return type < 0 ? f.depth : convertDepth(f.depth, type);
}

void SimulatedCamera::getRGBImage(cv::Mat& image, Rs2Intrinsics& intrinsics) {
  std::chrono::system_clock::time_point captured;
  getRGBImageAt(image, intrinsics, captured);
}

void SimulatedCamera::getDepthImage(cv::Mat& image, Rs2Intrinsics& intrinsics) {
  std::chrono::system_clock::time_point captured;
  getDepthImageAt(image, intrinsics, captured);
}

void SimulatedCamera::getRGBDImages(cv::Mat& color_image, cv::Mat& depth_image, Rs2Intrinsics& intrinsics) {
  std::chrono::system_clock::time_point captured;
  getRGBDImagesAt(color_image, depth_image, intrinsics, captured);
}

void SimulatedCamera::getRGBImageAt(cv::Mat& image, Rs2Intrinsics& intrinsics,
                                    std::chrono::system_clock::time_point& captured) {
  faults_.check("getRGBImage");
  auto f = imageFrame_();
  image = colorImage_(*f);
  intrinsics = f->intrinsics;
  captured = clock_->toSystem(f->time);
}

void SimulatedCamera::getDepthImageAt(cv::Mat& image, Rs2Intrinsics& intrinsics,
                                      std::chrono::system_clock::time_point& captured) {
  faults_.check("getDepthImage");
  requireDepth_();
  auto f = imageFrame_();
  image = depthImage_(*f);
  intrinsics = f->intrinsics;
  captured = clock_->toSystem(f->time);
}

void SimulatedCamera::getRGBDImagesAt(cv::Mat& color_image, cv::Mat& depth_image, Rs2Intrinsics& intrinsics,
                                      std::chrono::system_clock::time_point& captured) {
  faults_.check("getRGBDImages");
  requireDepth_();
  auto f = imageFrame_();
  color_image = colorImage_(*f);
  depth_image = depthImage_(*f);
  intrinsics = f->intrinsics;
  captured = clock_->toSystem(f->time);
}

Eigen::Vector3f SimulatedCamera::get3DPointFromPixel(int u, int v) {
  faults_.check("get3DPointFromPixel");
  requireDepth_();
  auto f = imageFrame_();
  const int w = f->depth.cols;
  const int h = f->depth.rows;
  if (u < 0 || u >= w) {
    throw tovak::InvalidArgument(
        id_, who_() + ": pixel column " + std::to_string(u) + " is outside 0.." + std::to_string(w - 1));
  }
  if (v < 0 || v >= h) {
    throw tovak::InvalidArgument(
        id_, who_() + ": pixel row " + std::to_string(v) + " is outside 0.." + std::to_string(h - 1));
  }
  const Rs2Intrinsics& k = f->intrinsics;
  const float z = f->depth.at<uint16_t>(v, u) * 0.001f;
  return Eigen::Vector3f((u - k.cx) * z / k.fx, (v - k.cy) * z / k.fy, z);
}

// ---------------------------------------------------------------- recording

void SimulatedCamera::startRecording(const std::string& path) {
  faults_.check("startRecording");
  std::lock_guard<std::mutex> life(life_mtx_);
  int w = 0, h = 0, fps = 0, gop = 0;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    requireOpen_();
    w = width_;
    h = height_;
    fps = fps_;
    gop = gop_;
  }
  std::lock_guard<std::mutex> rl(rec_mtx_);
  if (recorder_)
    throw tovak::NotReady(id_, who_() + " is already recording to " + tovak::clientValue(recorder_->path()));
  recorder_ = makeVideoFile(who_(), path, w, h, fps, gop);
  rec_paused_ = false;
  rec_start_ = clock_->now();
  paused_total_ = {};
  {
    std::lock_guard<std::mutex> lk(mtx_);
    state_.is_recording = true;
    recording_ = true;
  }
  wakeLoop_();
}

void SimulatedCamera::stopRecording() {
  faults_.check("stopRecording");
  std::lock_guard<std::mutex> life(life_mtx_);
  std::shared_ptr<VideoFile> rec;
  {
    std::lock_guard<std::mutex> rl(rec_mtx_);
    if (!recorder_) throw tovak::NotReady(id_, who_() + " is not recording");
    rec = std::move(recorder_);
    rec_paused_ = false;
    std::lock_guard<std::mutex> lk(mtx_);
    state_.is_recording = false;
    recording_ = false;
  }
  // After the frame the loop may be writing: the file ends with it.
  std::lock_guard<std::mutex> wl(rec_write_mtx_);
  rec->finish();
}

void SimulatedCamera::pauseRecording() {
  faults_.check("pauseRecording");
  std::lock_guard<std::mutex> life(life_mtx_);
  std::lock_guard<std::mutex> rl(rec_mtx_);
  if (!recorder_) throw tovak::NotReady(id_, who_() + " is not recording");
  if (rec_paused_) throw tovak::NotReady(id_, "recording of " + who_() + " is already paused");
  rec_paused_ = true;
  pause_start_ = clock_->now();
  std::lock_guard<std::mutex> lk(mtx_);
  recording_ = false;
}

void SimulatedCamera::resumeRecording() {
  faults_.check("resumeRecording");
  std::lock_guard<std::mutex> life(life_mtx_);
  std::lock_guard<std::mutex> rl(rec_mtx_);
  if (!recorder_) throw tovak::NotReady(id_, who_() + " is not recording");
  if (!rec_paused_) throw tovak::NotReady(id_, "recording of " + who_() + " is not paused");
  rec_paused_ = false;
  paused_total_ += clock_->now() - pause_start_;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    recording_ = true;
  }
  wakeLoop_();
}

// ---------------------------------------------------------------- streaming

bool SimulatedCamera::startStreaming() {
  faults_.check("startStreaming");
  {
    std::lock_guard<std::mutex> lk(mtx_);
    requireOpen_();
    ++streams_;
    // The newcomer's first frame must be one a decoder can start at.
    key_requested_ = true;
    refreshState_();
  }
  wakeLoop_();
  return true;
}

void SimulatedCamera::stopStreaming() {
  {
    // The reference is released even when an injected fault then throws, so
    // is_streaming never outlives the streams.
    std::lock_guard<std::mutex> lk(mtx_);
    if (streams_ > 0) --streams_;
    if (streams_ == 0) ring_.clear();
    refreshState_();
  }
  faults_.check("stopStreaming");
}

void SimulatedCamera::getEncodedFrame(StreamFrameData& frame_data, size_t& index) {
  faults_.check("getEncodedFrame");
  std::unique_lock<std::mutex> lk(mtx_);
  const auto deadline = std::chrono::steady_clock::now() + kFrameWait;
  uint64_t join_from = 0;
  std::shared_ptr<const EncodedSet> found;
  while (true) {
    requireOpen_();
    if (streams_ == 0) throw tovak::NotReady(id_, who_() + " is not streaming: call startStreaming first");
    if (index == 0) {
      if (join_from == 0) {
        if (!ring_.empty() && ring_.back()->rgb_key) {
          // The newest set is a key frame (the first of fresh encoders, or
          // one forced for another stream): start right there.
          found = ring_.back();
          break;
        }
        join_from = next_seq_;
        key_requested_ = true;
      }
      for (const auto& s : ring_) {
        if (s->seq >= join_from && s->rgb_key) {
          found = s;
          break;
        }
      }
    } else if (index & kResync) {
      // Frames this stream never saw are gone, and a decoder can only go on
      // from a key frame: the newest one in the ring, the next natural one,
      // or one forced now if no stream forced one within a key frame interval.
      const uint64_t after = index & ~kResync;
      for (auto it = ring_.rbegin(); it != ring_.rend() && (*it)->seq >= after; ++it) {
        if ((*it)->rgb_key) {
          found = *it;
          break;
        }
      }
      if (!found && (lag_key_seq_ == 0 || next_seq_ >= lag_key_seq_ + static_cast<uint64_t>(gop_))) {
        lag_key_seq_ = next_seq_;
        key_requested_ = true;
      }
    } else {
      for (const auto& s : ring_) {
        if (s->seq >= index) {
          found = s;
          break;
        }
      }
      if (found && found->seq != index && !found->rgb_key) {
        found.reset();
        index = kResync | index;
        continue;
      }
    }
    if (found) break;
    if (frame_cv_.wait_until(lk, deadline) == std::cv_status::timeout) return;
  }
  index = found->seq + 1;
  const int w = width_;
  const int h = height_;
  const int fps = fps_;
  const Rs2Intrinsics k = intrinsics_;
  lk.unlock();
  frame_data.rgbFrame = found->rgb;
  frame_data.depthFrame = found->depth;
  frame_data.bKey = found->rgb_key;
  frame_data.depthKey = found->depth_key;
  frame_data.codec = ".h264";
  frame_data.intrinsics = k;
  frame_data.width = w;
  frame_data.height = h;
  frame_data.fps = fps;
  frame_data.capture_time = clock_->toSystem(found->time);
}

}  // namespace tovak::device::sim
