// `tovakctl record`: every sensor of the robot on one time line in one MCAP
// file, and `tovakctl inspect`: what such a file holds, read back through its
// summary (or by a scan when the recorder did not finish it).
//
// The recorder is a client of the public API like every other call: one
// thread per stream (camera colour and depth, each hand's tactile matrices)
// and one per polled source (joints, link poses, device states) hand their
// messages to one writer thread through a queue bounded in bytes, so a slow
// disk never stalls a gRPC read; what does not fit is counted as dropped.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "calls.h"
#include "mcap_reader.h"
#include "mcap_writer.h"
#include "tovak/api/biohead_service.grpc.pb.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"
#include "tovak/api/microphone_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"
#include "tovak/foxglove/CompressedVideo.pb.h"
#include "tovak/foxglove/FrameTransforms.pb.h"
#include "tovak/foxglove/Log.pb.h"

namespace tovakctl {

namespace api = tovak::api;
namespace pb = google::protobuf;
namespace mcap = tovak::mcap;
using SteadyClock = std::chrono::steady_clock;

namespace {

using Ns = uint64_t;

// Wall-clock nanoseconds since the Unix epoch, for log and publish times; the steady clock is used
// for scheduling, so a clock change does not disturb polling.
Ns nowNs() {
  return static_cast<Ns>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Negative seconds give 0 and negative nanos count as 0; e.g. {seconds 2, nanos 500} gives
// 2,000,000,500.
Ns timestampNs(const pb::Timestamp& t) {
  if (t.seconds() < 0) return 0;
  return static_cast<Ns>(t.seconds()) * 1000000000ull + static_cast<Ns>(std::max(0, t.nanos()));
}

// The inverse of timestampNs: 2,000,000,500 ns gives seconds 2 and nanos 500.
void setTimestamp(pb::Timestamp* t, Ns ns) {
  t->set_seconds(static_cast<int64_t>(ns / 1000000000ull));
  t->set_nanos(static_cast<int32_t>(ns % 1000000000ull));
}

// UTC with milliseconds: 1,500,000,000 ns gives "1970-01-01T00:00:01.500Z".
std::string isoTime(Ns ns) {
  const std::time_t s = static_cast<std::time_t>(ns / 1000000000ull);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt("%s.%03uZ", buf, static_cast<unsigned>((ns / 1000000ull) % 1000));
}

// The schema of a protobuf message in an MCAP file: the FileDescriptorSet of
// the message's .proto file and every file it imports, imports first.
std::string descriptorSet(const pb::Descriptor* d) {
  pb::FileDescriptorSet set;
  std::set<std::string> seen;
  std::function<void(const pb::FileDescriptor*)> add = [&](const pb::FileDescriptor* f) {
    // seen keeps a file that several imports share from being added twice; dependencies recurse
    // before CopyTo, so each file follows its imports.
    if (!seen.insert(f->name()).second) return;
    for (int i = 0; i < f->dependency_count(); ++i) add(f->dependency(i));
    f->CopyTo(set.add_file());
  };
  add(d->file());
  return set.SerializeAsString();
}

// The parents of the links of the documented humanoid body. The API lists a
// robot's links (getPose names them when asked for an unknown one) but not
// their tree; a link missing from this table hangs from the first link.
const std::map<std::string, std::string>& defaultParents() {
  // Built once. Each side's chain hangs from TORSO: L_SHOULDER_1 under TORSO, L_SHOULDER_2 under
  // L_SHOULDER_1, and so on up to L_HAND under L_WRIST_3.
  static const std::map<std::string, std::string> m = [] {
    std::map<std::string, std::string> p{
        {"WAIST", "PELVIS_S"}, {"TORSO", "WAIST"}, {"NECK", "TORSO"}, {"HEAD", "NECK"}, {"HEAD_CAMERA", "HEAD"}};
    for (const std::string s : {"L_", "R_"}) {
      const char* chain[] = {"SHOULDER_1", "SHOULDER_2", "UPPER_ARM", "FOREARM",
                             "WRIST_1",    "WRIST_2",    "WRIST_3",   "HAND"};
      std::string parent = "TORSO";
      for (const char* c : chain) {
        p[s + c] = parent;
        parent = s + c;
      }
    }
    return p;
  }();
  return m;
}

// Roll-pitch-yaw about the fixed axes (R = Rz * Ry * Rx) to a quaternion.
void eulerToQuaternion(double rx, double ry, double rz, foxglove::Quaternion* q) {
  // Half-angle sines and cosines; the products give the quaternion of Rz·Ry·Rx. All angles 0 give
  // w 1, x 0, y 0, z 0.
  const double cr = std::cos(rx / 2), sr = std::sin(rx / 2);
  const double cp = std::cos(ry / 2), sp = std::sin(ry / 2);
  const double cy = std::cos(rz / 2), sy = std::sin(rz / 2);
  q->set_w(cr * cp * cy + sr * sp * sy);
  q->set_x(sr * cp * cy - cr * sp * sy);
  q->set_y(cr * sp * cy + sr * cp * sy);
  q->set_z(cr * cp * sy - sr * sp * cy);
}

// ---------------------------------------------------------------------------
// The writer thread and its queue.

class Sink {
 public:
  // Sits between the source threads and the one thread that writes to w_; max_queue_bytes caps the
  // payload bytes waiting at any moment, not the number of items.
  Sink(mcap::Writer& w, size_t max_queue_bytes) : w_(w), max_bytes_(max_queue_bytes) {}

  // Before the sources start (channels precede their messages in the file).
  uint16_t channel(const std::string& topic, const pb::Descriptor* d, std::map<std::string, std::string> metadata) {
    // Schemas are keyed by the message's full name, so channels of one type share a schema record.
    // schemas_ and topics_ are not guarded by m_, so channels are created before any thread
    // starts.
    auto it = schemas_.find(d->full_name());
    if (it == schemas_.end())
      it = schemas_.emplace(d->full_name(), w_.addSchema(d->full_name(), "protobuf", descriptorSet(d))).first;
    const uint16_t id = w_.addChannel(it->second, topic, "protobuf", metadata);
    topics_[id] = topic;
    return id;
  }

  // Queues one message. The log time never goes back on a channel (a
  // capture time older than the last one is raised to it).
  void push(uint16_t channel, Ns log_time, Ns publish_time, std::string data) {
    std::lock_guard<std::mutex> l(m_);
    // Stats get an entry for the channel even when nothing is queued; after a failure or close,
    // messages are discarded without counting as dropped.
    auto& st = stats_[channel];
    if (failed_ || closed_) return;
    // A message that would push the queue over the cap is dropped whole, so one larger than the
    // cap on its own is always dropped.
    if (queued_bytes_ + data.size() > max_bytes_) {
      ++st.dropped;
      ++st.sequence;  // a gap in the sequence shows the loss to readers too
      return;
    }
    // Example: last log time 100 and a new capture time 95 give a written log time of 100.
    log_time = std::max(log_time, st.last_log);
    st.last_log = log_time;
    queued_bytes_ += data.size();
    queue_.push_back({channel, st.sequence++, log_time, publish_time, std::move(data)});
    cv_.notify_one();
  }

  void note(foxglove::Log::Level level, const std::string& text) {
    std::cerr << "tovakctl record: " << text << '\n';
    // 0 means no log channel yet; notes made before setLogChannel only reach stderr.
    if (log_channel_ == 0) return;
    foxglove::Log m;
    const Ns now = nowNs();
    setTimestamp(m.mutable_timestamp(), now);
    m.set_level(level);
    m.set_message(text);
    m.set_name("tovakctl record");
    // Notes share the queue with data, so under the byte cap they can be dropped like any message.
    push(log_channel_, now, now, m.SerializeAsString());
  }
  void setLogChannel(uint16_t id) { log_channel_ = id; }

  // The writer thread's body: writes until close() and the queue is empty.
  void run() {
    std::unique_lock<std::mutex> l(m_);
    while (true) {
      // The 200 ms timeout wakes an idle writer so flushIfDue runs even when no message arrives.
      cv_.wait_for(l, std::chrono::milliseconds(200), [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) {
        // The loop returns only when closed and empty, so items queued before close are still
        // written.
        if (closed_) return;
        l.unlock();
        guard([&] { w_.flushIfDue(); });
        l.lock();
        continue;
      }
      Item it = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= it.data.size();
      // The lock is released during the write so producers keep queuing while the disk is slow.
      l.unlock();
      guard([&] { w_.write(it.channel, it.sequence, it.log_time, it.publish_time, it.data.data(), it.data.size()); });
      l.lock();
      // failed_ may have been set by this very write, which then counts as neither written nor
      // dropped.
      if (!failed_) {
        ++stats_[it.channel].written;
        stats_[it.channel].bytes += it.data.size();
      }
      // After a write failure the queue is emptied, and push refuses everything from then on.
      if (failed_) {
        queue_.clear();
        queued_bytes_ = 0;
      }
    }
  }

  void close() {
    std::lock_guard<std::mutex> l(m_);
    closed_ = true;
    cv_.notify_all();
  }

  bool failed() const {
    std::lock_guard<std::mutex> l(m_);
    return failed_;
  }
  std::string failure() const {
    std::lock_guard<std::mutex> l(m_);
    return failure_;
  }

  struct ChannelStats {
    uint32_t sequence = 0;
    Ns last_log = 0;
    uint64_t written = 0, dropped = 0, bytes = 0;
  };
  std::map<uint16_t, ChannelStats> stats() const {
    std::lock_guard<std::mutex> l(m_);
    return stats_;
  }
  const std::map<uint16_t, std::string>& topics() const { return topics_; }

 private:
  struct Item {
    uint16_t channel;
    uint32_t sequence;
    Ns log_time, publish_time;
    std::string data;
  };
  template <class Fn>
  void guard(Fn&& fn) {
    try {
      fn();
    } catch (const mcap::WriteError& e) {
      std::lock_guard<std::mutex> g(m_);
      if (!failed_) {
        failed_ = true;
        failure_ = e.what();
      }
    }
  }

  mcap::Writer& w_;
  const size_t max_bytes_;
  std::map<std::string, uint16_t> schemas_;
  std::map<uint16_t, std::string> topics_;
  uint16_t log_channel_ = 0;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  // Sum of the data sizes of the items in queue_, kept in step by push and run.
  size_t queued_bytes_ = 0;
  bool closed_ = false, failed_ = false;
  std::string failure_;
  std::map<uint16_t, ChannelStats> stats_;
};

// ---------------------------------------------------------------------------
// The sources.

struct Shared {
  // State every source thread shares with record's main loop: the stop flag, a condition variable
  // that wakes sleeping pollers, and the contexts of open streams so stopAll can cancel them.
  // Sources hold references to it, so it must outlive their threads.
  Shared(Context& c, Sink& s) : ctx(c), sink(s) {}
  Context& ctx;
  Sink& sink;
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable cv;
  std::vector<grpc::ClientContext*> open_streams;

  // Sleeps until t or until the recording stops; false when it stopped.
  bool sleepUntil(SteadyClock::time_point t) {
    std::unique_lock<std::mutex> l(m);
    // wait_until returns true once stop is set, so the result is negated.
    return !cv.wait_until(l, t, [this] { return stop.load(); });
  }
  void stopAll() {
    std::lock_guard<std::mutex> l(m);
    stop = true;
    // Cancelling makes each blocked Read return false, so the stream threads leave their loops.
    for (auto* c : open_streams) c->TryCancel();
    cv.notify_all();
  }
  bool addStream(grpc::ClientContext* c) {
    std::lock_guard<std::mutex> l(m);
    // Registering under the lock stopAll takes means a stream is either listed before stop is set,
    // and then cancelled, or refused here.
    if (stop) return false;
    open_streams.push_back(c);
    return true;
  }
  void removeStream(grpc::ClientContext* c) {
    std::lock_guard<std::mutex> l(m);
    open_streams.erase(std::remove(open_streams.begin(), open_streams.end(), c), open_streams.end());
  }
};

// Whether each source is delivering: the recording ends early when none is.
struct Health {
  // Cleared when a stream source's stream ends without a stop; set from each poll's outcome by a
  // polled source.
  std::atomic<bool> alive{true};
};

std::string statusText(const grpc::Status& st) {
  if (st.ok()) return "status OK";
  return "status " + std::to_string(static_cast<int>(st.error_code())) + ": " + st.error_message();
}

// One camera stream (colour or depth) into foxglove.CompressedVideo.
template <class Resp, class Req, class Open, class Frame>
void videoSource(Shared& sh, Health& h, const std::string& camera, const std::string& what, uint16_t channel, Open open,
                 Frame frame) {
  // Each source has its own stub and context on the shared channel. The one request is written and
  // the write side closed, after which the server only sends.
  api::CameraService::Stub stub(sh.ctx.channel());
  grpc::ClientContext c;
  sh.ctx.authorize(c);
  if (!sh.addStream(&c)) return;
  auto stream = open(stub, c);
  auto req = client::request<Req>(camera);
  stream->Write(req);
  stream->WritesDone();
  Resp r;
  bool key_seen = false;
  long skipped = 0, server_gaps = 0;
  int next_seq = 0;
  std::string error;
  foxglove::CompressedVideo v;
  v.set_frame_id(camera);
  while (stream->Read(&r)) {
    const Ns received = nowNs();
    if (!r.header().success()) {
      error = r.header().error_message();
      break;
    }
    const api::FrameData& f = frame(r);
    // Example: expecting 5 and receiving 8 notes 3 skipped frames. A lower seq_no is not noted and
    // only resets the expectation.
    if (r.seq_no() > next_seq) {
      server_gaps += r.seq_no() - next_seq;
      sh.sink.note(foxglove::Log::WARNING, fmt("%s %s: the server skipped %d frame(s) before seq %d", camera.c_str(),
                                               what.c_str(), r.seq_no() - next_seq, r.seq_no()));
    }
    next_seq = r.seq_no() + 1;
    // A decoder needs a key frame (with its parameter sets) first.
    if (!key_seen && !f.is_key_frame()) {
      ++skipped;
      continue;
    }
    key_seen = true;
    // The log time is the capture time when the server sets one, else the receive time; the
    // publish time is always the receive time.
    const Ns capture = r.has_capture_time() ? timestampNs(r.capture_time()) : received;
    setTimestamp(v.mutable_timestamp(), capture);
    std::string codec = lower(f.codec());
    // Codec names are lowered and lose a leading dot, e.g. ".H265" becomes "h265"; an empty codec
    // is stored as h264.
    if (!codec.empty() && codec[0] == '.') codec.erase(0, 1);
    v.set_format(codec.empty() ? "h264" : codec);
    v.set_data(f.data());
    sh.sink.push(channel, capture, received, v.SerializeAsString());
  }
  // stop is read before Finish to tell an end caused by stopAll from one the server chose.
  const bool cancelled = sh.stop.load();
  if (cancelled) {
    // After a cancel, what is left on the stream is read off before Finish.
    while (stream->Read(&r)) {
    }
  }
  const grpc::Status st = stream->Finish();
  sh.removeStream(&c);
  if (skipped > 0)
    sh.sink.note(foxglove::Log::INFO,
                 fmt("%s %s: %ld frame(s) before the first key frame left out", camera.c_str(), what.c_str(), skipped));
  // Only an end the recorder did not ask for marks the source dead and is noted as a warning.
  if (!cancelled) {
    h.alive = false;
    sh.sink.note(foxglove::Log::WARNING, camera + " " + what +
                                             " stream ended: " + (error.empty() ? statusText(st) : error) +
                                             "; the rest of the recording goes on");
  }
  (void)server_gaps;
}

// Each hand's tactile stream, as the API's own message.
void tactileSource(Shared& sh, Health& h, const std::string& hand, uint16_t channel) {
  // Same steps as videoSource without key frames or sequence numbers; each feedback is stored
  // whole, and n counts readings for the closing note.
  api::DexHandService::Stub stub(sh.ctx.channel());
  grpc::ClientContext c;
  sh.ctx.authorize(c);
  if (!sh.addStream(&c)) return;
  auto stream = stub.GetSensorDataStream(&c);
  auto req = client::request<api::GetSensorDataStreamCommand_Request>(hand);
  stream->Write(req);
  stream->WritesDone();
  api::GetSensorDataStreamCommand_Feedback r;
  long n = 0;
  while (stream->Read(&r)) {
    const Ns received = nowNs();
    const Ns capture = r.has_capture_time() ? timestampNs(r.capture_time()) : received;
    sh.sink.push(channel, capture, received, r.SerializeAsString());
    ++n;
  }
  const bool cancelled = sh.stop.load();
  const grpc::Status st = stream->Finish();
  sh.removeStream(&c);
  if (!cancelled) {
    h.alive = false;
    sh.sink.note(foxglove::Log::WARNING, fmt("%s tactile stream ended after %ld readings: ", hand.c_str(), n) +
                                             statusText(st) + "; the rest of the recording goes on");
  }
}

// A source polled at a fixed rate. `poll` returns "" when it delivered,
// else the failure; a failure is noted once, and so is the recovery.
void pollSource(Shared& sh, Health& h, const std::string& name, double hz, const std::function<std::string()>& poll) {
  // Example: 30 Hz gives a period of about 33.3 ms. next advances one period per poll from the
  // first start, so the cadence holds however long a poll takes.
  const auto period = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1.0 / hz));
  auto next = SteadyClock::now();
  bool failing = false;
  while (!sh.stop.load()) {
    std::string err;
    try {
      err = poll();
    } catch (const std::exception& e) {
      // An exception from poll is treated like a returned failure, so one bad response does not
      // end the thread.
      err = e.what();
    }
    // A poll under way when stop came is neither noted nor followed by a sleep.
    if (sh.stop.load()) break;
    // Only changes are noted: the first failure after success, and the first success after
    // failures.
    if (!err.empty() && !failing) {
      sh.sink.note(foxglove::Log::WARNING, name + " failed: " + err + "; retrying at the same rate");
    } else if (err.empty() && failing) {
      sh.sink.note(foxglove::Log::INFO, name + " delivers again");
    }
    failing = !err.empty();
    h.alive = !failing;
    next += period;
    const auto now = SteadyClock::now();
    // Example with a 10 ms period: a poll taking 35 ms leaves next 25 ms behind now, more than a
    // period, so next becomes now and one poll follows at once instead of three back to back.
    if (next < now - period) next = now;  // fell behind: no burst to catch up
    if (!sh.sleepUntil(next)) break;
  }
}

template <class Resp>
std::string unaryInto(Shared& sh, Resp& r, const std::function<grpc::Status(grpc::ClientContext*, Resp*)>& call) {
  grpc::ClientContext c;
  sh.ctx.prepare(c);
  const grpc::Status st = call(&c, &r);
  if (!st.ok()) return statusText(st);
  // Decided at compile time: for a response without header().success(), only the gRPC status
  // counts.
  if constexpr (requires { r.header().success(); }) {
    if (!r.header().success()) return r.header().error_message();
  }
  return "";
}

// A device's state polled into its own channel as the API's message.
template <class Stub, class Req, class Resp>
std::function<std::string()> statePoll(Shared& sh, const std::string& id, uint16_t channel,
                                       grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*)) {
  // The stub is held by shared_ptr so the returned closure keeps it alive; sh is captured by
  // reference.
  auto stub = std::make_shared<Stub>(sh.ctx.channel());
  return [&sh, id, channel, stub, method]() -> std::string {
    auto req = client::request<Req>(id);
    Resp r;
    const std::string err =
        unaryInto<Resp>(sh, r, [&](grpc::ClientContext* c, Resp* out) { return ((*stub).*method)(c, req, out); });
    if (!err.empty()) return err;
    const Ns now = nowNs();
    // A state message carries no capture time here, so both times are the receive time.
    sh.sink.push(channel, now, now, r.SerializeAsString());
    return "";
  };
}

// ---------------------------------------------------------------------------
// What is recorded.

struct Plan {
  // Decided before recording starts: each video, tactile and polled entry later becomes one
  // thread, and its channel already exists in the file.
  struct Video {
    std::string camera, what;  // what: "colour" or "depth"
    uint16_t channel = 0;
  };
  struct Polled {
    std::string name;
    double hz;
    std::function<std::string()> poll;
  };
  std::vector<Video> videos;
  std::vector<std::pair<std::string, uint16_t>> tactile;  // hand, channel
  std::vector<Polled> polled;
  std::vector<std::string> devices_text;  // "id (Kind)"
};

struct RobotLinks {
  std::vector<std::pair<std::string, std::string>> edges;  // parent, child
  std::string note;                                        // why there are none
};

// The links of a robot, as its getPose names them for an unknown link.
RobotLinks robotLinks(Context& ctx, const std::string& robot) {
  // Asks getPose with empty base and end-effector links and reads the link list out of the error
  // text, whether it came in the header or in the gRPC status.
  api::HumanoidRobotService::Stub stub(ctx.channel());
  grpc::ClientContext c;
  ctx.prepare(c);
  auto req = client::request<api::GetPose_Request>(robot);
  req.set_base_link("");
  req.set_ee_link("");
  api::GetPose_Response r;
  const grpc::Status st = stub.getPose(&c, req, &r);
  std::string text = st.ok() ? r.header().error_message() : st.error_message();
  RobotLinks out;
  const auto at = text.find("(links: ");
  const auto end = at == std::string::npos ? std::string::npos : text.find(')', at);
  if (end == std::string::npos) {
    out.note = "the robot did not name its links (" + (text.empty() ? statusText(st) : text) + ")";
    return out;
  }
  std::vector<std::string> links;
  // 8 is the length of "(links: "; the names up to the next ) are split at commas and trimmed of
  // spaces.
  std::stringstream in(text.substr(at + 8, end - at - 8));
  for (std::string l; std::getline(in, l, ',');) {
    l.erase(0, l.find_first_not_of(' '));
    l.erase(l.find_last_not_of(' ') + 1);
    if (!l.empty()) links.push_back(l);
  }
  if (links.size() < 2) {
    out.note = "the robot named fewer than two links";
    return out;
  }
  const std::set<std::string> known(links.begin(), links.end());
  // links[0] is the root. Example: "(links: PELVIS_S, WAIST, TORSO, L_SHOULDER_1)" gives
  // PELVIS_S→WAIST, WAIST→TORSO, TORSO→L_SHOULDER_1; a link whose table parent is absent or not
  // named by the robot hangs from links[0].
  for (size_t i = 1; i < links.size(); ++i) {
    auto p = defaultParents().find(links[i]);
    const std::string parent = p != defaultParents().end() && known.count(p->second) ? p->second : links[0];
    out.edges.emplace_back(parent, links[i]);
  }
  return out;
}

std::function<std::string()> jointPoll(Shared& sh, const std::string& robot, uint16_t channel) {
  auto stub = std::make_shared<api::HumanoidRobotService::Stub>(sh.ctx.channel());
  return [&sh, robot, channel, stub]() -> std::string {
    auto req = client::request<api::JointRequest>(robot);
    api::JointResponse r;
    const std::string err = unaryInto<api::JointResponse>(
        sh, r, [&](grpc::ClientContext* c, api::JointResponse* out) { return stub->getJointState(c, req, out); });
    if (!err.empty()) return err;
    const Ns received = nowNs();
    // The log time is the newest sample_time among the joints, or the receive time when none has
    // one.
    Ns sample = 0;
    for (const auto& s : r.state())
      if (s.has_sample_time()) sample = std::max(sample, timestampNs(s.sample_time()));
    sh.sink.push(channel, sample ? sample : received, received, r.SerializeAsString());
    return "";
  };
}

// All links' poses of one tick, asked at once (one completion queue, the
// calls in flight together), so a tick costs one round trip, not one per link.
std::function<std::string()> posePoll(Shared& sh, const std::string& robot, uint16_t channel,
                                      std::vector<std::pair<std::string, std::string>> edges) {
  auto stub = std::make_shared<api::HumanoidRobotService::Stub>(sh.ctx.channel());
  return [&sh, robot, channel, stub, edges]() -> std::string {
    // taken is read before the requests go out and stamps every transform of the tick, so all
    // links share one time.
    const Ns taken = nowNs();
    struct Call {
      grpc::ClientContext c;
      api::GetPose_Response r;
      grpc::Status st;
      std::unique_ptr<grpc::ClientAsyncResponseReader<api::GetPose_Response>> rpc;
    };
    grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<Call>> calls;
    for (const auto& [parent, child] : edges) {
      auto call = std::make_unique<Call>();
      sh.ctx.prepare(call->c);
      auto req = client::request<api::GetPose_Request>(robot);
      req.set_base_link(parent);
      req.set_ee_link(child);
      call->rpc = stub->PrepareAsyncgetPose(&call->c, req, &cq);
      call->rpc->StartCall();
      // Each call's own address is its tag; the Call objects stay alive in calls until the queue
      // is drained.
      call->rpc->Finish(&call->r, &call->st, call.get());
      calls.push_back(std::move(call));
    }
    // Waits for as many completions as calls, in any order, since results are read by index
    // afterwards.
    for (size_t i = 0; i < calls.size(); ++i) {
      void* tag = nullptr;
      bool ok = false;
      if (!cq.Next(&tag, &ok)) break;
    }
    // The queue is shut down and drained until Next returns false before it is destroyed at the
    // end of the lambda.
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
    foxglove::FrameTransforms out;
    for (size_t i = 0; i < edges.size(); ++i) {
      const auto& [parent, child] = edges[i];
      const Call& call = *calls[i];
      // One failed link fails the whole tick and nothing is pushed, so a stored message holds
      // every edge.
      if (!call.st.ok()) return "getPose " + parent + " -> " + child + ": " + statusText(call.st);
      if (!call.r.header().success())
        return "getPose " + parent + " -> " + child + ": " + call.r.header().error_message();
      const auto& pose = call.r.pose();
      auto* t = out.add_transforms();
      setTimestamp(t->mutable_timestamp(), taken);
      t->set_parent_frame_id(parent);
      t->set_child_frame_id(child);
      t->mutable_translation()->set_x(pose.x());
      t->mutable_translation()->set_y(pose.y());
      t->mutable_translation()->set_z(pose.z());
      eulerToQuaternion(pose.rx(), pose.ry(), pose.rz(), t->mutable_rotation());
    }
    // Log time is when the requests went out, publish time when the answers were in.
    sh.sink.push(channel, taken, nowNs(), out.SerializeAsString());
    return "";
  };
}

// For device kinds the switch in record does not name: the device counts as a head when
// BioHeadService answers its status call with success.
bool probeHead(Context& ctx, const std::string& id) {
  api::BioHeadService::Stub head(ctx.channel());
  grpc::ClientContext c;
  ctx.prepare(c);
  auto hr = client::request<api::GetStatus_Request>(id);
  api::GetStatus_Feedback hf;
  return head.GetSystemStatus(&c, hr, &hf).ok() && hf.header().success();
}

struct CameraProbe {
  bool started = false, depth = false;
};

// A camera is used only when its state says opened; depth is then probed with one GetDepthImage
// call, and a failure there only means no depth channel.
CameraProbe probeCamera(Context& ctx, const std::string& id) {
  api::CameraService::Stub stub(ctx.channel());
  CameraProbe p;
  {
    grpc::ClientContext c;
    ctx.prepare(c);
    auto req = client::request<api::GetCameraStateCommand_Request>(id);
    api::GetCameraStateCommand_Feedback r;
    p.started = stub.GetStatus(&c, req, &r).ok() && r.header().success() && r.state().is_opened();
  }
  if (p.started) {
    grpc::ClientContext c;
    ctx.prepare(c);
    auto req = client::request<api::GetDepthImageCommand_Request>(id);
    api::GetDepthImageCommand_Feedback r;
    p.depth = stub.GetDepthImage(&c, req, &r).ok() && r.header().success();
  }
  return p;
}

// Empty items are dropped: "a,,b" gives {a, b}, and "," gives nothing.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string x; std::getline(in, x, ',');)
    if (!x.empty()) out.push_back(x);
  return out;
}

double rateOption(const Args& a, const std::string& name, double fallback) {
  const double v = a.getDouble(name, fallback);
  // !(v > 0) also rejects NaN; valid rates lie in (0, 1000].
  if (!(v > 0) || v > 1000)
    throw UsageError(fmt("--%s must be more than 0 and at most 1000 Hz (got %g)", name.c_str(), v));
  return v;
}

// Reads the server's devices, creates every channel and the metadata, starts a writer thread and
// one thread per source, watches them from this thread until stopped, then shuts down so the file
// ends with its summary.
void record(Context& ctx, const Args& a) {
  a.atMost(0);
  const std::string out = a.get("o").value_or("");
  if (out.empty()) throw UsageError("missing -o FILE");
  // 0 means no deadline; an explicit --seconds must be positive.
  const double seconds = a.getDouble("seconds", 0);
  if (a.has("seconds") && seconds <= 0) throw UsageError("--seconds must be more than 0");
  const double joint_hz = rateOption(a, "rate-joints", 100);
  const double pose_hz = rateOption(a, "rate-poses", 30);
  const double status_hz = rateOption(a, "rate-status", 5);
  const bool no_poses = a.has("no-poses");

  // What the server has.
  api::SystemService::Stub sys(ctx.channel());
  api::GetSystemInfoCommand_Feedback info;
  {
    grpc::ClientContext c;
    ctx.prepare(c);
    checkStatus(sys.GetSystemInfo(&c, api::GetSystemInfoCommand_Request(), &info), "GetSystemInfo");
  }
  api::GetSystemStatusCommand_Feedback status;
  {
    grpc::ClientContext c;
    ctx.prepare(c);
    checkStatus(sys.GetSystemStatus(&c, api::GetSystemStatusCommand_Request(), &status), "GetSystemStatus");
  }
  std::vector<api::DeviceList> devices(status.device_list().begin(), status.device_list().end());
  if (auto only = a.get("devices")) {
    const auto wanted = splitList(*only);
    if (wanted.empty()) throw UsageError("--devices is empty");
    std::vector<api::DeviceList> picked;
    for (const auto& w : wanted) {
      // --devices keeps the order given; each id must exist, and the error lists the ids that do.
      auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.device_id() == w; });
      if (it == devices.end()) {
        std::string ids;
        for (const auto& d : devices) ids += (ids.empty() ? "" : ", ") + d.device_id();
        throw UsageError("--devices: the server has no device '" + w + "' (devices: " + ids + ")");
      }
      picked.push_back(*it);
    }
    devices = picked;
  }

  mcap::Writer writer;
  try {
    writer.open(out, {.profile = "", .library = "tovakctl record"});
  } catch (const mcap::WriteError& e) {
    throw LocalError(e.what());
  }
  // 256 MiB of queued payload before messages are dropped.
  Sink sink(writer, 256u << 20);
  Shared sh(ctx, sink);
  Plan plan;
  std::vector<std::string> skipped;
  try {
    // The log channel is created first, so later notes, the skipped devices included, go into the
    // file.
    sink.setLogChannel(sink.channel("/recorder/log", foxglove::Log::descriptor(), {}));
    for (const auto& d : devices) {
      const std::string& id = d.device_id();
      const std::string kind = api::DeviceType_Name(d.device_type());
      plan.devices_text.push_back(id + " (" + kind + ")");
      const std::map<std::string, std::string> md{{"device_id", id}, {"device_kind", kind}};
      switch (d.device_type()) {
        case api::Camera: {
          const CameraProbe p = probeCamera(ctx, id);
          if (!p.started) {
            skipped.push_back("camera " + id + " is not started (tovakctl camera start " + id + ")");
            break;
          }
          plan.videos.push_back(
              {id, "colour", sink.channel("/" + id + "/color", foxglove::CompressedVideo::descriptor(), md)});
          if (p.depth)
            plan.videos.push_back(
                {id, "depth", sink.channel("/" + id + "/depth", foxglove::CompressedVideo::descriptor(), md)});
          break;
        }
        case api::Robot: {
          const uint16_t joints = sink.channel("/" + id + "/joint_states", api::JointResponse::descriptor(), md);
          plan.polled.push_back({id + " joint states", joint_hz, jointPoll(sh, id, joints)});
          if (no_poses) break;
          RobotLinks links = robotLinks(ctx, id);
          if (links.edges.empty()) {
            skipped.push_back("poses of " + id + ": " + links.note);
            break;
          }
          auto tf_md = md;
          // The link count includes the root, one more than the edges.
          tf_md["links"] = std::to_string(links.edges.size() + 1);
          const uint16_t tf = sink.channel("/" + id + "/tf", foxglove::FrameTransforms::descriptor(), tf_md);
          plan.polled.push_back({id + " link poses", pose_hz, posePoll(sh, id, tf, links.edges)});
          break;
        }
        case api::DexHand: {
          plan.tactile.emplace_back(
              id, sink.channel("/" + id + "/tactile", api::GetSensorDataStreamCommand_Feedback::descriptor(), md));
          const uint16_t st =
              sink.channel("/" + id + "/status", api::GetDexHandStateCommand_Feedback::descriptor(), md);
          plan.polled.push_back(
              {id + " state", status_hz, statePoll(sh, id, st, &api::DexHandService::Stub::GetStatus)});
          break;
        }
        case api::Speaker: {
          const uint16_t st =
              sink.channel("/" + id + "/status", api::GetSpeakerStateCommand_Feedback::descriptor(), md);
          plan.polled.push_back(
              {id + " state", status_hz, statePoll(sh, id, st, &api::SpeakerService::Stub::GetStatus)});
          break;
        }
        case api::Microphone: {
          const uint16_t st = sink.channel("/" + id + "/status", api::GetMicStateCommand_Feedback::descriptor(), md);
          plan.polled.push_back(
              {id + " state", status_hz, statePoll(sh, id, st, &api::MicPhoneService::Stub::GetStatus)});
          break;
        }
        // Any other kind may still be a head; otherwise the device is reported as not recorded.
        default: {
          if (probeHead(ctx, id)) {
            auto hmd = md;
            hmd["device_kind"] = "bionic head";
            const uint16_t st = sink.channel("/" + id + "/status", api::GetStatus_Feedback::descriptor(), hmd);
            plan.polled.push_back(
                {id + " state", status_hz, statePoll(sh, id, st, &api::BioHeadService::Stub::GetSystemStatus)});
          } else {
            skipped.push_back(id + " (" + kind + ") has nothing to record");
          }
        }
      }
    }
    std::string devs;
    for (const auto& d : plan.devices_text) devs += (devs.empty() ? "" : ", ") + d;
    writer.addMetadata(
        "recording",
        {{"server_version", info.version()},
         {"server_system", info.system_name()},
         {"server_address", ctx.address},
         {"devices", devs},
         {"command_line", ctx.command_line},
         {"started", isoTime(nowNs())},
         {"log_time", "capture time where the server gives one, else receive time (ns since the Unix epoch)"}});
  } catch (const mcap::WriteError& e) {
    // A write error while channels are being created closes the file before being reported.
    writer.close();
    throw LocalError(e.what());
  }
  for (const auto& s : skipped) sink.note(foxglove::Log::INFO, "not recorded: " + s);
  if (plan.videos.empty() && plan.tactile.empty() && plan.polled.empty()) {
    // Closing before throwing leaves a valid file even when there is nothing to record.
    writer.close();
    throw CallFailed(
        "nothing to record: no started camera, robot, hand, head, speaker or microphone among the devices");
  }

  std::thread writer_thread([&] { sink.run(); });
  const size_t sources = plan.videos.size() + plan.tactile.size() + plan.polled.size();
  std::vector<std::unique_ptr<Health>> health;
  // Health objects sit behind unique_ptr so their addresses stay fixed while threads hold
  // references; k walks them in the order of the three loops below.
  for (size_t i = 0; i < sources; ++i) health.push_back(std::make_unique<Health>());
  std::vector<std::thread> threads;
  size_t k = 0;
  for (const auto& v : plan.videos) {
    Health& h = *health[k++];
    if (v.what == "colour") {
      using Resp = api::GetRGBImageStreamCommand_Feedback;
      threads.emplace_back([&sh, &h, v] {
        videoSource<Resp, api::GetRGBImageStreamCommand_Request>(
            sh, h, v.camera, v.what, v.channel, [](auto& stub, auto& c) { return stub.GetRGBImageStream(&c); },
            [](const Resp& r) -> const api::FrameData& { return r.color_frame(); });
      });
    } else {
      using Resp = api::GetDepthImageStreamCommand_Feedback;
      threads.emplace_back([&sh, &h, v] {
        videoSource<Resp, api::GetDepthImageStreamCommand_Request>(
            sh, h, v.camera, v.what, v.channel, [](auto& stub, auto& c) { return stub.GetDepthImageStream(&c); },
            [](const Resp& r) -> const api::FrameData& { return r.depth_frame(); });
      });
    }
  }
  for (const auto& [hand, channel] : plan.tactile) {
    Health& h = *health[k++];
    threads.emplace_back([&sh, &h, hand = hand, channel = channel] { tactileSource(sh, h, hand, channel); });
  }
  for (const auto& p : plan.polled) {
    Health& h = *health[k++];
    threads.emplace_back([&sh, &h, p] { pollSource(sh, h, p.name, p.hz, p.poll); });
  }

  const auto start = SteadyClock::now();
  const auto deadline =
      seconds > 0 ? start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds))
                  : SteadyClock::time_point::max();
  // Given a callback that stops every source and the deadline, which is time_point::max() without
  // --seconds.
  Interrupt stop([&sh] { sh.stopAll(); }, deadline);
  // Live progress only when stderr is a terminal and JSON output is off.
  const bool live = isTerminal(2) && !ctx.json;
  std::cerr << "tovakctl record: recording " << sources << " sources to " << out
            << (seconds > 0 ? fmt(" for %g s", seconds) : std::string(", Ctrl-C ends it")) << '\n';
  // Every source failing for this long means the server is gone.
  const auto all_down_limit = std::chrono::seconds(3);
  auto all_down_since = SteadyClock::time_point::max();
  bool server_gone = false;
  auto last_print = SteadyClock::now();
  // Checks ten times a second until stopped, the deadline passes or the writer fails.
  while (!stop.cancelled() && !sink.failed()) {
    stop.sleepUntil(SteadyClock::now() + std::chrono::milliseconds(100));
    const auto now = SteadyClock::now();
    const bool any = std::any_of(health.begin(), health.end(), [](const auto& h) { return h->alive.load(); });
    if (any) {
      all_down_since = SteadyClock::time_point::max();
    } else if (all_down_since == SteadyClock::time_point::max()) {
      all_down_since = now;
    } else if (now - all_down_since >= all_down_limit) {
      server_gone = true;
      sink.note(foxglove::Log::ERROR, "every source has failed for 3 s: the recording ends here");
      break;
    }
    if (live && now - last_print > std::chrono::milliseconds(500)) {
      last_print = now;
      uint64_t n = 0, dropped = 0, bytes = 0;
      for (const auto& [ch, st] : sink.stats()) {
        n += st.written;
        dropped += st.dropped;
        bytes += st.bytes;
      }
      // A carriage return and an erase-line sequence redraw the progress line in place.
      std::cerr << "\r\x1b[K"
                << fmt("%.1f s  %llu messages  %s  %llu dropped", std::chrono::duration<double>(now - start).count(),
                       static_cast<unsigned long long>(n), humanBytes(static_cast<double>(bytes)).c_str(),
                       static_cast<unsigned long long>(dropped))
                << std::flush;
    }
  }
  // Sources are stopped and joined first so nothing is pushed after close; the writer thread then
  // drains the queue; only then does writer.close write the summary, so it never runs alongside a
  // write.
  stop.cancelNow();
  sh.stopAll();
  for (auto& t : threads) t.join();
  if (live) std::cerr << "\r\x1b[K";
  sink.close();
  writer_thread.join();
  const std::string write_failure = sink.failure();
  std::string close_error;
  try {
    writer.close();
  } catch (const mcap::WriteError& e) {
    // The close error is kept so the summary table is printed before it is reported.
    close_error = e.what();
  }

  // The summary of what went into the file.
  const double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
  uint64_t total = 0, dropped = 0;
  Table t({"TOPIC", "MESSAGES", "RATE", "DROPPED"}, {false, true, true, true});
  for (const auto& [ch, st] : sink.stats()) {
    total += st.written;
    dropped += st.dropped;
    auto topic = sink.topics().find(ch);
    t.row({topic == sink.topics().end() ? std::to_string(ch) : topic->second, std::to_string(st.written),
           fmt("%.1f/s", static_cast<double>(st.written) / std::max(took, 1e-3)), std::to_string(st.dropped)});
  }
  if (!ctx.json) t.print(std::cerr);
  std::error_code ec;
  // If the size cannot be read, 0 is shown.
  const auto size = std::filesystem::file_size(out, ec);
  std::cerr << fmt("tovakctl record: %llu messages, %llu dropped, %.1f s, %s in %s%s\n",
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(dropped), took,
                   humanBytes(ec ? 0.0 : static_cast<double>(size)).c_str(), out.c_str(),
                   stop.interrupted() ? " (interrupted)" : "");
  // Close failure (with any earlier write failure) is reported first, then a write failure, then
  // all sources gone; a plain stop returns normally.
  if (!close_error.empty())
    throw LocalError("recording stopped: " +
                     (write_failure.empty() ? close_error : write_failure + "; then " + close_error));
  if (!write_failure.empty())
    throw LocalError("recording stopped: " + write_failure +
                     "; the file holds every chunk written before it and ends with a valid summary");
  if (server_gone)
    throw Unreachable(
        "every source failed for 3 s (server gone?); the file holds the recording up to then and is "
        "complete");
}

// ---------------------------------------------------------------------------
// inspect

struct ChannelTimes {
  std::vector<uint64_t> times;
};

std::string seconds(double s) { return fmt("%.3f s", s); }

// times is taken by value because each list is sorted here; times are shown as seconds after t0.
void channelTable(const std::map<uint16_t, mcap::ChannelInfo>& channels,
                  const std::map<uint16_t, mcap::SchemaInfo>& schemas, std::map<uint16_t, std::vector<uint64_t>> times,
                  uint64_t t0) {
  Table t({"TOPIC", "SCHEMA", "MESSAGES", "RATE", "FIRST", "LAST", "MAX GAP", "GAPS"},
          {false, false, true, true, true, true, true, true});
  for (const auto& [id, ch] : channels) {
    auto& ts = times[id];
    std::sort(ts.begin(), ts.end());
    auto s = schemas.find(ch.schema_id);
    std::string rate = "-", first = "-", last = "-", max_gap = "-", gaps = "-";
    if (!ts.empty()) {
      first = seconds(static_cast<double>(ts.front() - t0) / 1e9);
      last = seconds(static_cast<double>(ts.back() - t0) / 1e9);
    }
    if (ts.size() >= 2) {
      const double span = static_cast<double>(ts.back() - ts.front()) / 1e9;
      // Intervals over the span: 11 messages from 0 s to 1 s give 10/s.
      rate = span > 0 ? fmt("%.1f/s", static_cast<double>(ts.size() - 1) / span) : "-";
      std::vector<uint64_t> d;
      for (size_t i = 1; i < ts.size(); ++i) d.push_back(ts[i] - ts[i - 1]);
      std::vector<uint64_t> sorted = d;
      // nth_element places the median interval without a full sort; with an even count the upper
      // middle value is taken.
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
      const uint64_t median = sorted[sorted.size() / 2];
      // Example: with a median of 10 ms, an interval of 35 ms counts as a gap and one of 30 ms
      // does not.
      const uint64_t biggest = *std::max_element(d.begin(), d.end());
      // A gap: an interval more than three times the usual one.
      const long n = std::count_if(d.begin(), d.end(), [&](uint64_t x) { return x > 3 * median; });
      max_gap = fmt("%.0f ms", static_cast<double>(biggest) / 1e6);
      gaps = std::to_string(n);
    }
    t.row({ch.topic, s == schemas.end() ? "?" : s->second.name, std::to_string(ts.size()), rate, first, last, max_gap,
           gaps});
  }
  t.print(std::cout);
}

// The recorder's notes (the /recorder/log channel), read from the chunks that
// hold them.
std::vector<std::string> recorderNotes(const mcap::Reader& r, const mcap::Summary& s, uint64_t t0) {
  uint16_t log_id = 0;
  // If several channels carry the topic, the last in the map wins; 0 means none.
  for (const auto& [id, ch] : s.channels)
    if (ch.topic == "/recorder/log") log_id = id;
  std::vector<std::string> out;
  if (log_id == 0) return out;
  for (const auto& ci : s.chunks) {
    // Only chunks whose message index lists the log channel are read and decompressed.
    if (!ci.message_index_offsets.count(log_id)) continue;
    const std::string rec = r.readAt(ci.chunk_start_offset, ci.chunk_length);
    // substr(9) skips the record's opcode byte and 8-byte length; then come start and end times,
    // uncompressed size, CRC, compression name and the compressed records.
    mcap::Decoder d(std::string_view(rec).substr(9), "chunk");
    d.u64();
    d.u64();
    const uint64_t usize = d.u64();
    const uint32_t crc = d.u32();
    const std::string compression(d.str());
    const std::string records = mcap::decompressChunk(d.bytes64(), compression, usize, crc);
    mcap::Decoder all(records, "chunk records");
    while (all.left() > 0) {
      const uint8_t op = all.u8();
      // Every record is an opcode and a length-prefixed body, so other records are skipped by
      // taking their whole length.
      mcap::Decoder c(all.take(all.u64()), "record");
      if (op != mcap::kMessage) continue;
      if (c.u16() != log_id) continue;
      // Message body: channel id, sequence (skipped), log time, publish time (skipped), then the
      // serialised Log.
      c.u32();
      const uint64_t t = c.u64();
      c.u64();
      foxglove::Log m;
      const auto body = c.rest();
      // A note that fails to parse is left out; times before t0 show as 0.
      if (m.ParseFromArray(body.data(), static_cast<int>(body.size())))
        out.push_back(fmt("%9.3f s  ", static_cast<double>(t - std::min(t, t0)) / 1e9) + m.message());
    }
  }
  return out;
}

void inspect(Context&, const Args& a) {
  const std::string path = a.need(0, "FILE");
  a.atMost(1);
  try {
    mcap::Reader r(path);
    const auto s = r.readSummary();
    if (s) {
      const auto& st = s->statistics;
      // Without statistics, t0 is 0 and times show as absolute.
      const uint64_t t0 = st ? st->message_start_time : 0;
      const double span = st ? static_cast<double>(st->message_end_time - st->message_start_time) / 1e9 : 0;
      std::cout << path << "  " << humanBytes(static_cast<double>(r.size())) << "  "
                << fmt("%zu channels, %llu messages in %zu chunks, %.3f s", s->channels.size(),
                       static_cast<unsigned long long>(st ? st->message_count : 0), s->chunks.size(), span)
                << (st && st->message_count ? "  from " + isoTime(t0) : "") << "\n";
      for (const auto& mi : s->metadata) {
        std::cout << "metadata '" << mi.name << "':\n";
        for (const auto& [k, v] : r.readMetadata(mi)) std::cout << "  " << k << ": " << v << "\n";
      }
      channelTable(s->channels, s->schemas, r.messageTimes(*s), t0);
      const auto notes = recorderNotes(r, *s, t0);
      if (!notes.empty()) {
        std::cout << "recorder notes (/recorder/log):\n";
        for (const auto& n : notes) std::cout << "  " << n << "\n";
      }
      return;
    }
    // No summary: the writer did not finish. Everything in whole chunks is
    // still there; a scan finds it.
    std::map<uint16_t, std::vector<uint64_t>> times;
    const auto scan = r.scan([&](const mcap::Message& m) { times[m.channel_id].push_back(m.log_time); });
    // t0 is the earliest log time found; UINT64_MAX means no message and becomes 0 below.
    uint64_t t0 = UINT64_MAX;
    for (const auto& [ch, ts] : times)
      for (auto t : ts) t0 = std::min(t0, t);
    std::cout << path << "  " << humanBytes(static_cast<double>(r.size()))
              << "  no summary: the recorder did not finish the file (killed?)\n"
              << fmt("scanned: %llu whole chunks, %llu messages; %s; %llu bytes after the last whole record\n",
                     static_cast<unsigned long long>(scan.chunks), static_cast<unsigned long long>(scan.messages),
                     scan.stopped.c_str(), static_cast<unsigned long long>(r.size() - scan.end_of_records));
    for (const auto& [name, values] : scan.metadata) {
      std::cout << "metadata '" << name << "':\n";
      for (const auto& [k, v] : values) std::cout << "  " << k << ": " << v << "\n";
    }
    channelTable(scan.channels, scan.schemas, times, t0 == UINT64_MAX ? 0 : t0);
  } catch (const mcap::FormatError& e) {
    throw LocalError(e.what());
  }
}

}  // namespace

// The two calls that work on a file rather than one service; run in main.cpp matches them by name
// before any service.
std::vector<Call> fileCalls() {
  std::vector<Call> calls;
  calls.push_back(Call{"record",
                       "",
                       "-o FILE [--seconds S] [--devices ID,...] [--rate-joints HZ] [--rate-poses HZ]",
                       "records every sensor into one MCAP file that robotics viewers open",
                       "Records until Ctrl-C (or --seconds), then writes the file's index; the file is\n"
                       "valid after Ctrl-C, and a killed recorder leaves every finished chunk (about one\n"
                       "a second) readable. Per device: each started camera's colour (and depth) H.264\n"
                       "stream as foxglove.CompressedVideo; the robot's joint states (getJointState) and\n"
                       "link poses as foxglove.FrameTransforms; each hand's tactile stream and state;\n"
                       "the head's, speaker's and microphone's state (tovak.api messages). Log time is\n"
                       "the capture time where the server gives one, else the receive time. A stream\n"
                       "that ends is noted on /recorder/log and the rest goes on. Exit status 1 when the\n"
                       "file cannot be written (disk full: the file still ends validly), 3 when every\n"
                       "source failed (the server went away); the file is complete in both cases.\n"
                       "See docs/recording.md.",
                       "tovakctl record -o session.mcap --seconds 60",
                       {outputOpt("the MCAP file to write"),
                        {"seconds", "S", "stop after S seconds (default: until Ctrl-C)"},
                        {"devices", "ID,...", "record only these devices (default: all)"},
                        {"rate-joints", "HZ", "joint-state polling rate (default 100)"},
                        {"rate-poses", "HZ", "link-pose rate (default 30)"},
                        {"rate-status", "HZ", "device-state polling rate (default 5)"},
                        {"no-poses", "", "leave the link poses out"}},
                       record});
  calls.push_back(Call{"inspect",
                       "",
                       "FILE",
                       "channels, message counts, rates, time span and gaps of an MCAP recording",
                       "Reads the file's summary and message indexes (no message is decoded, except the\n"
                       "recorder's notes); a file without summary (recorder killed) is scanned chunk by\n"
                       "chunk instead. GAPS counts intervals more than three times a channel's median.",
                       "tovakctl inspect session.mcap",
                       {},
                       inspect});
  return calls;
}

}  // namespace tovakctl
