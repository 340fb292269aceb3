/*
 * Turns each WebSocket text message from a page into a call on the robot's gRPC services, sends
 * the result back as JSON, and runs the page's video and tactile streams. onMessage runs on the
 * caller's thread: it bounds and parses the text, checks the envelope and the login, and queues a
 * Job on one of three lanes. Each lane has its own thread that runs its jobs in order through
 * handle, which calls hello or dispatch and answers with the request's id as "re". watch starts
 * one thread per stream, and that thread pushes binary frames or tactile events through the same
 * sender; streams that end on their own are handed to the reaper thread to be joined. close stops
 * the lanes first, then cancels and joins the streams and the reaper.
 */
#include "session.h"

#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "tovak/api/biohead_service.grpc.pb.h"
#include "tovak/api/camera_service.grpc.pb.h"
#include "tovak/api/dexhand_service.grpc.pb.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"
#include "tovak/api/microphone_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"
#include "tovak/api/system_service.grpc.pb.h"

namespace tovak_web {

namespace api = tovak::api;

namespace {

// A failed call: the text is what the page shows next to the control.
struct CallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The server's own text: the robot service fails with a status, the others
// with success=false in the feedback header.
template <class Resp>
void check(const grpc::Status& st, const Resp& resp) {
  // A transport failure wins: when the status is not OK, the response's header is never read.
  if (!st.ok()) throw CallError(client::statusText(st));
  const api::CommandHeader_Feedback& h = client::header(resp);
  // An empty error_message from the service becomes a fixed text, so the page never shows a blank
  // error.
  if (!h.success()) throw CallError(h.error_message().empty() ? "call failed" : h.error_message());
}

// Bounds for values the page supplies; a value past them becomes a CallError, never a truncated
// request.
constexpr size_t kMaxText = 4096;       // names, paths, tokens
// sendFrame writes the id length in two bytes, so 65535 is the largest length it can carry.
constexpr size_t kMaxDeviceId = 65535;  // what the binary frame header can carry
constexpr size_t kMaxList = 64;         // links of robot.poses, joints of robot.movej
constexpr double kMaxReal = 1e6;        // any real number the robot is sent

// The fields of a request, each checked before it is used: a missing field
// of the wrong type, an over-long text or a number out of its range is the
// page's error, reported in the reply, never cast.
const Json::Value* field(const Json::Value& req, const char* key) {
  // Null both for a missing key and for a request that is not an object, so every reader below
  // reports the two cases the same way, as a missing field.
  return req.isObject() && req.isMember(key) ? &req[key] : nullptr;
}

// Only a JSON string passes; a number or null where text is expected is reported as missing, not
// converted. The limit counts bytes, so with max 4096 a 4097-byte name fails.
std::string text(const Json::Value& req, const char* key, size_t max = kMaxText) {
  const Json::Value* v = field(req, key);
  if (!v || !v->isString()) throw CallError(std::string("request misses text field '") + key + "'");
  std::string s = v->asString();
  if (s.size() > max)
    throw CallError(std::string("field '") + key + "' is longer than " + std::to_string(max) + " bytes");
  return s;
}

// A key that is present must still hold valid text: {"token": 5} fails instead of falling back.
// Only an absent key yields def.
std::string optText(const Json::Value& req, const char* key, const std::string& def, size_t max = kMaxText) {
  return field(req, key) ? text(req, key, max) : def;
}

// An absent device gives the empty id; the limit here is the frame header's, not kMaxText.
std::string device(const Json::Value& req) { return optText(req, "device", "", kMaxDeviceId); }

// Bounds are inclusive and default to plus or minus 1e6; infinity and NaN fail isfinite. A vel of
// 2e6 fails with "value out of range (-1e+06 to 1e+06)", as the stream prints those bounds.
double num(const Json::Value& req, const char* key, double lo = -kMaxReal, double hi = kMaxReal) {
  const Json::Value* v = field(req, key);
  if (!v || !v->isNumeric()) throw CallError(std::string("request misses number field '") + key + "'");
  const double d = v->asDouble();
  if (!std::isfinite(d) || d < lo || d > hi) {
    std::ostringstream ss;
    ss << "field '" << key << "': value out of range (" << lo << " to " << hi << ")";
    throw CallError(ss.str());
  }
  return d;
}

// Range first, then wholeness: with bounds 0 to 255, 3.0 gives 3, 2.5 fails as not whole, and 300
// fails the range before the cast, so the cast never sees a value outside int.
int whole(const Json::Value& req, const char* key, int lo, int hi) {
  const double d = num(req, key, lo, hi);
  if (d != std::floor(d)) throw CallError(std::string("field '") + key + "' must be a whole number");
  return static_cast<int>(d);
}

// Only true and false pass; 0, 1 or "true" are reported as a missing field.
bool flag(const Json::Value& req, const char* key) {
  const Json::Value* v = field(req, key);
  if (!v || !v->isBool()) throw CallError(std::string("request misses true/false field '") + key + "'");
  return v->asBool();
}

// Nesting of arrays and objects, counted outside strings before the parser
// sees the text (the parser recurses once per level).
bool deeperThan(const std::string& text, int limit) {
  // With limit 2, {"a":[1,"[["]} reaches depth 2 and passes, because the brackets inside the
  // string are skipped; {"a":[[1]]} returns true at its third opener.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // A backslash makes the next character inert, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Any other value shows as Unknown, so an unrecognised type does not make system.status fail.
const char* kindName(api::DeviceType t) {
  switch (t) {
    case api::AGV:
      return "AGV";
    case api::Battery:
      return "Battery";
    case api::Camera:
      return "Camera";
    case api::DexHand:
      return "DexHand";
    case api::Gripper:
      return "Gripper";
    case api::Microphone:
      return "Microphone";
    case api::Robot:
      return "Robot";
    case api::Speaker:
      return "Speaker";
    default:
      return "Unknown";
  }
}

}  // namespace

// One watched stream. ctx lets unwatch and close cancel the blocked Read from another thread.
// cancelled decides which side reports the end: whichever side sets it first.
struct Session::Stream {
  grpc::ClientContext ctx;
  std::thread thread;
  std::atomic<bool> cancelled{false};
};

// Each lane has exactly one thread, so calls on a lane run one at a time in arrival order. The
// stop lane's own thread keeps the stops from waiting behind a slow control or poll call. Every
// thread captures this, so close must join them all before the members go.
Session::Session(const Link& link, Sender send, SessionLimits limits)
    : link_(link), send_(std::move(send)), limits_(limits) {
  stop_.thread = std::thread([this] { runLane(stop_); });
  control_.thread = std::thread([this] { runLane(control_); });
  poll_.thread = std::thread([this] { runLane(poll_); });
  reaper_ = std::thread([this] { reap(); });
}

Session::~Session() { close(); }

// Copied under token_m_ because hello writes the token on one lane thread while other lanes and
// stream setup read it.
std::string Session::token() const {
  std::lock_guard<std::mutex> l(token_m_);
  return token_;
}

// The id is null when the request carried none or was refused before its id was read; call is left
// out when it is not known.
void Session::reject(const Json::Value& id, const std::string& call, const std::string& error) {
  Json::Value v;
  v["re"] = id;
  if (!call.empty()) v["call"] = call;
  v["ok"] = false;
  v["error"] = error;
  sendJson(v);
}

void Session::onMessage(const std::string& text) {
  Job job;
  job.received = std::chrono::steady_clock::now();
  // Bounded before the parser sees it: size, then nesting.
  if (text.size() > limits_.max_message) {
    // The size is checked before any parsing, so an oversized message costs only this reply.
    reject(Json::Value(), "",
           "request of " + std::to_string(text.size()) + " bytes is over the limit of " +
               std::to_string(limits_.max_message));
    return;
  }
  std::string errs;
  bool parsed = false;
  // Counted first because the parser recurses once per level; the stackLimit below is a second
  // guard, set a little above the counted limit.
  if (deeperThan(text, limits_.max_depth)) {
    errs = "nested deeper than " + std::to_string(limits_.max_depth) + " levels";
  } else {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    b["stackLimit"] = limits_.max_depth + 4;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    try {
      parsed = r->parse(text.data(), text.data() + text.size(), &job.req, &errs);
    } catch (const std::exception& e) {  // the parser's own limits throw
      errs = e.what();
    }
  }
  // A parse with no error text means valid JSON that is not an object, so the reply names what
  // came instead: [1,2] reads "not a JSON object: a list".
  if (!parsed || !job.req.isObject()) {
    Json::Value v;
    v["ev"] = "bad_request";
    v["error"] =
        "not a JSON object: " + (errs.empty() ? std::string("a ") + (job.req.isArray() ? "list" : "value") : errs);
    sendJson(v);
    return;
  }
  // The envelope: id (echoed as "re"), call, lane.
  if (const Json::Value* id = field(job.req, "id")) {
    // Only non-negative integers up to 2^53 pass, and a double holds each of them exactly, so "re"
    // carries back the number the page sent. A missing id leaves job.id null.
    if (!id->isUInt64() || id->asUInt64() > (uint64_t{1} << 53)) {
      reject(Json::Value(), "", "field 'id' must be a whole number from 0 to 2^53");
      return;
    }
    job.id = *id;
  }
  const Json::Value* call = field(job.req, "call");
  // Names over 64 bytes are refused before they are copied into the job and echoed in the reply.
  if (!call || !call->isString() || call->asString().size() > 64) {
    reject(job.id, "", "request misses text field 'call'");
    return;
  }
  job.call = call->asString();
  std::string laneName = "control";
  if (const Json::Value* l = field(job.req, "lane")) {
    // A lane that is not a string becomes the empty name, which fails the check below.
    laneName = l->isString() ? l->asString() : "";
    if (laneName != "control" && laneName != "poll" && laneName != "stop") {
      reject(job.id, job.call, "field 'lane' must be \"control\", \"poll\" or \"stop\"");
      return;
    }
  }
  // Until a hello is accepted, every other call is refused here and never queued.
  if (!logged_in_.load() && job.call != "hello") {
    reject(job.id, job.call, "log in first: the page's hello was not accepted yet");
    return;
  }
  // The stops never wait behind another call, whatever lane the page named.
  const bool isStop = job.call == "system.stopall" || job.call == "head.estop";
  // A stop named on the control or poll lane still goes to the stop lane; any other call that
  // names the stop lane is refused just below.
  Lane& lane = isStop ? stop_ : laneName == "poll" ? poll_ : control_;
  if (laneName == "stop" && !isStop) {
    reject(job.id, job.call, "only the stops run on the stop lane");
    return;
  }
  Job dropped;
  bool busy = false;
  {
    std::lock_guard<std::mutex> l(lane.m);
    // Once close has begun, the message is dropped without an answer.
    if (lane.stop) return;
    // The poll lane never refuses; when it is full, its oldest job is pushed out. With a backlog
    // of 4 and four jobs waiting, a fifth pushes out the first, and the queue holds the newest
    // four.
    if (&lane == &poll_ && lane.jobs.size() >= limits_.max_poll_backlog) {
      dropped = std::move(lane.jobs.front());
      lane.jobs.pop_front();
    }
    // The control lane keeps its order and refuses the new call instead; the stop lane has no
    // bound.
    busy = &lane == &control_ && lane.jobs.size() >= limits_.max_control_backlog;
    if (!busy) lane.jobs.push_back(std::move(job));
  }
  lane.cv.notify_one();
  // Both answers are sent after the lane's lock is released, so this sender call never holds up
  // the lane thread.
  if (busy) {
    // The job was not moved when busy, so its id and call are still intact here.
    reject(job.id, job.call, "busy: " + std::to_string(limits_.max_control_backlog) + " calls are waiting");
  } else if (!dropped.call.empty()) {
    // Answered all the same, so the page keeps no request waiting forever.
    Json::Value v;
    // The dropped job gets the same shape as a failed call, marked dropped, with an empty error.
    v["re"] = dropped.id;
    v["call"] = dropped.call;
    v["ok"] = false;
    v["dropped"] = true;
    v["error"] = "";
    sendJson(v);
  }
}

// Jobs still queued when stop is set are discarded, not run. handle runs outside the lock, so
// onMessage can keep queuing while a call is in flight.
void Session::runLane(Lane& lane) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> l(lane.m);
      lane.cv.wait(l, [&] { return lane.stop || !lane.jobs.empty(); });
      if (lane.stop) return;
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
    }
    handle(job);
  }
}

void Session::handle(const Job& job) {
  Json::Value reply;
  // Age runs from receipt in onMessage to the moment the lane reaches the job. With a jog_max_age
  // of 200 ms, a jog that waited 350 ms is answered dropped, and nothing is sent to the robot.
  if (job.call == "robot.jog" && std::chrono::steady_clock::now() - job.received > limits_.jog_max_age) {
    // A jog that waited behind other calls would extend the motion past the
    // moment the operator let go: not sent, but answered.
    reply["ok"] = false;
    reply["dropped"] = true;
    reply["error"] = "dropped: older than " + std::to_string(limits_.jog_max_age.count()) + " ms";
  } else {
    try {
      reply = job.call == "hello" ? hello(job.req) : dispatch(job.call, job.req);
      // Handlers fill only their own data; ok defaults to true unless the handler set it, as hello
      // does on a refused token.
      if (!reply.isMember("ok")) reply["ok"] = true;
    } catch (const std::exception& e) {
      // Any partial reply is discarded, so a failure carries only ok, error, re and call.
      reply = Json::Value(Json::objectValue);
      reply["ok"] = false;
      reply["error"] = e.what();
    }
  }
  // re and call are written last, over anything a handler put under those keys.
  reply["re"] = job.id;
  reply["call"] = job.call;
  sendJson(reply);
}

// The page's user: its token is tried on a call that needs the control role
// and changes nothing (UpdateParams with no parameter); the answer says
// whether the token is known and which role it has.
Json::Value Session::hello(const Json::Value& req) {
  Json::Value out(Json::objectValue);
  // A second hello is refused, so a page's token never changes once it is accepted.
  if (logged_in_.load()) throw CallError("already logged in");
  // An absent token is tried as the empty one. Any character outside 0x21 to 0x7e, space included,
  // is refused before any call.
  const std::string tok = optText(req, "token", "");
  // gRPC metadata takes printable ASCII; tokens are made that way.
  for (char ch : tok)
    if (ch < 0x21 || ch > 0x7e) throw CallError("a token is printable ASCII without spaces");
  grpc::ClientContext c;
  link_.prepareUnary(c, tok);
  api::SystemService::Stub s(link_.channel());
  api::UpdateParamsCommand_Feedback r;
  const grpc::Status st = s.UpdateParams(&c, api::UpdateParamsCommand_Request(), &r);
  // UNAUTHENTICATED leaves the page logged out, so it may send hello again with another token;
  // login:true marks this case in the reply.
  if (st.error_code() == grpc::StatusCode::UNAUTHENTICATED) {
    out["ok"] = false;
    out["login"] = true;
    out["error"] = tok.empty() ? "the robot needs a token: " + st.error_message() : st.error_message();
    return out;
  }
  // Every other outcome logs the page in: OK gives control, PERMISSION_DENIED gives observe, and
  // any other status gives unknown, with the robot's message in note.
  out["role"] = st.ok() ? "control" : st.error_code() == grpc::StatusCode::PERMISSION_DENIED ? "observe" : "unknown";
  if (!st.ok() && st.error_code() != grpc::StatusCode::PERMISSION_DENIED) out["note"] = st.error_message();
  {
    std::lock_guard<std::mutex> l(token_m_);
    token_ = tok;
  }
  // Set after token_ is stored, so a call let through by this flag finds the accepted token.
  logged_in_ = true;
  return out;
}

Json::Value Session::dispatch(const std::string& call, const Json::Value& req) {
  const auto& ch = link_.channel();
  // One unary call with the link's metadata and deadline, checked.
  const std::string tok = token();
  auto unary = [this, &tok](auto& stub, auto method, const auto& request, auto& resp) {
    grpc::ClientContext c;
    link_.prepareUnary(c, tok);
    // check turns a failed status, or a header with success=false, into a CallError, which handle
    // reports as the reply's error.
    check((stub.*method)(&c, request, &resp), resp);
  };
  // Read for every call, even those that take no device, so a device field that is not text fails
  // any call.
  const std::string dev = device(req);
  Json::Value out(Json::objectValue);

  // ping answers an empty ok without touching the robot.
  if (call == "ping") return out;
  if (call == "watch" || call == "unwatch") {
    const std::string kind = text(req, "stream");
    if (kind != "rgb" && kind != "depth" && kind != "tactile") throw CallError("unknown stream " + kind);
    if (call == "watch") {
      if (dev.size() > kMaxDeviceId) throw CallError("device id over " + std::to_string(kMaxDeviceId) + " bytes");
      watch(kind, dev);
    } else {
      // Unwatching a stream that is not running is not an error.
      unwatch(kind, dev);
    }
    return out;
  }

  // Calls are routed by prefix, since rfind at 0 is a starts-with test. A known prefix with an
  // unknown suffix and an unknown prefix both end in "unknown call".
  if (call.rfind("system.", 0) == 0) {
    api::SystemService::Stub s(ch);
    if (call == "system.info") {
      api::GetSystemInfoCommand_Feedback r;
      unary(s, &api::SystemService::Stub::GetSystemInfo, api::GetSystemInfoCommand_Request(), r);
      out["name"] = r.system_name();
      out["version"] = r.version();
      out["description"] = r.description();
      out["os"] = r.os();
      out["kernel"] = r.kernel_version();
      out["arch"] = r.architecture();
    } else if (call == "system.status") {
      api::GetSystemStatusCommand_Feedback r;
      unary(s, &api::SystemService::Stub::GetSystemStatus, api::GetSystemStatusCommand_Request(), r);
      out["cpu"] = r.cpu_usage();
      out["mem_used_mb"] = r.mem_used_mb();
      out["mem_total_mb"] = r.mem_total_mb();
      out["disk_used_gb"] = r.disk_used_gb();
      out["disk_total_gb"] = r.disk_total_gb();
      // Each device becomes {id, kind}, with the kind named by kindName.
      Json::Value devs(Json::arrayValue);
      for (const auto& d : r.device_list()) {
        Json::Value e;
        e["id"] = d.device_id();
        e["kind"] = kindName(d.device_type());
        devs.append(e);
      }
      out["devices"] = devs;
    } else if (call == "system.stopall") {
      api::StopAllCommand_Feedback r;
      unary(s, &api::SystemService::Stub::StopAll, api::StopAllCommand_Request(), r);
    } else {
      throw CallError("unknown call " + call);
    }
    return out;
  }

  if (call.rfind("camera.", 0) == 0) {
    api::CameraService::Stub s(ch);
    if (call == "camera.status") {
      api::GetCameraStateCommand_Feedback r;
      unary(s, &api::CameraService::Stub::GetStatus, client::request<api::GetCameraStateCommand_Request>(dev), r);
      const auto& st = r.state();
      out["opened"] = st.is_opened();
      out["streaming"] = st.is_streaming();
      out["recording"] = st.is_recording();
      out["error"] = st.is_error() ? st.error_message() : "";
      out["fps"] = st.fps();
      out["width"] = st.width();
      out["height"] = st.height();
    } else if (call == "camera.start") {
      api::StartCameraCommand_Feedback r;
      unary(s, &api::CameraService::Stub::StartCamera, client::request<api::StartCameraCommand_Request>(dev), r);
    } else if (call == "camera.stop") {
      // The page's colour and depth streams of this device are cancelled and joined before the
      // camera is stopped.
      unwatch("rgb", dev);
      unwatch("depth", dev);
      api::StopCameraCommand_Feedback r;
      unary(s, &api::CameraService::Stub::StopCamera, client::request<api::StopCameraCommand_Request>(dev), r);
    } else {
      throw CallError("unknown call " + call);
    }
    return out;
  }

  if (call.rfind("robot.", 0) == 0) {
    api::HumanoidRobotService::Stub s(ch);
    if (call == "robot.joints") {
      api::JointResponse r;
      unary(s, &api::HumanoidRobotService::Stub::getJointState, client::request<api::JointRequest>(dev), r);
      Json::Value joints(Json::arrayValue);
      // The names drive the loop; a name with no position or velocity reads 0.0 for it instead of
      // failing.
      for (const auto& js : r.state()) {
        for (int i = 0; i < js.name_size(); ++i) {
          Json::Value j;
          j["name"] = js.name(i);
          j["pos"] = i < js.position_size() ? js.position(i) : 0.0;
          j["vel"] = i < js.velocity_size() ? js.velocity(i) : 0.0;
          joints.append(j);
        }
      }
      out["joints"] = joints;
    } else if (call == "robot.poses") {
      // PELVIS_S is the base when the page names none.
      const std::string base = optText(req, "base", "PELVIS_S");
      const Json::Value* links = field(req, "links");
      if (!links || !links->isArray()) throw CallError("request misses the list 'links'");
      if (links->size() > kMaxList) throw CallError("more than " + std::to_string(kMaxList) + " links");
      // Every link is checked before the first call, so one bad entry sends no request at all.
      // Then there is one getPose per link, and a repeated name overwrites its earlier entry.
      for (const auto& link : *links)
        if (!link.isString() || link.asString().size() > kMaxText) throw CallError("every link must be a name");
      Json::Value poses(Json::objectValue);
      for (const auto& link : *links) {
        auto q = client::request<api::GetPose_Request>(dev);
        q.set_base_link(base);
        q.set_ee_link(link.asString());
        api::GetPose_Response r;
        unary(s, &api::HumanoidRobotService::Stub::getPose, q, r);
        Json::Value p(Json::arrayValue);
        for (double v : {r.pose().x(), r.pose().y(), r.pose().z()}) p.append(v);
        poses[link.asString()] = p;
      }
      out["poses"] = poses;
    } else if (call == "robot.torque") {
      api::CommandHeader_Feedback r;
      auto q = client::request<api::CommandHeader_Request>(dev);
      if (flag(req, "on")) {
        unary(s, &api::HumanoidRobotService::Stub::torqueOn, q, r);
      } else {
        unary(s, &api::HumanoidRobotService::Stub::torqueOff, q, r);
      }
    } else if (call == "robot.jog") {
      auto q = client::request<api::SpeedJ_Request>(dev);
      q.set_joint_name(text(req, "joint"));
      // Only the sign of dir matters: -0.5 gives BACKWARD, 0 and any positive value FORWARD. vel
      // is required, and acc defaults to 5.0.
      q.set_dir(num(req, "dir") < 0 ? api::BACKWARD : api::FORWARD);
      q.set_vel(num(req, "vel"));
      q.set_acc(field(req, "acc") ? num(req, "acc") : 5.0);
      api::SpeedJ_Response r;
      unary(s, &api::HumanoidRobotService::Stub::speedJ, q, r);
    } else if (call == "robot.movej") {
      auto q = client::request<api::MoveJ_Request>(dev);
      const Json::Value* targets = field(req, "targets");
      if (!targets || !targets->isObject()) throw CallError("request misses the targets");
      if (targets->size() > kMaxList) throw CallError("more than " + std::to_string(kMaxList) + " targets");
      // Each member of targets is one joint: {"J1": 0.5} becomes one command of 0.5 for J1, its
      // value checked by num like any field. Here vel and acc have no default.
      for (const auto& name : targets->getMemberNames()) {
        if (name.size() > kMaxText)
          throw CallError("a joint name is longer than " + std::to_string(kMaxText) + " bytes");
        auto* c = q.add_cmds();
        c->set_joint_name(name);
        c->set_rad(num(*targets, name.c_str()));
      }
      q.set_vel(num(req, "vel"));
      q.set_acc(num(req, "acc"));
      api::MoveJ_Response r;
      unary(s, &api::HumanoidRobotService::Stub::moveJ, q, r);
    } else {
      throw CallError("unknown call " + call);
    }
    return out;
  }

  if (call.rfind("hand.", 0) == 0) {
    api::DexHandService::Stub s(ch);
    if (call == "hand.status") {
      api::GetDexHandStateCommand_Feedback r;
      unary(s, &api::DexHandService::Stub::GetStatus, client::request<api::GetDexHandStateCommand_Request>(dev), r);
      Json::Value dofs(Json::arrayValue);
      for (const auto& f : r.state().hands()) {
        Json::Value d;
        d["dof"] = f.dof_id();
        d["angle"] = f.angle();
        d["force"] = f.force();
        d["current"] = f.current();
        d["speed"] = f.speed();
        d["error"] = f.error();
        dofs.append(d);
      }
      out["dofs"] = dofs;
    } else if (call == "hand.angle") {
      auto q = client::request<api::SetDexHandAnglesCommand_Request>(dev);
      auto* v = q.add_values();
      // dof must be a whole number from 0 to 255; the value is narrowed to float only after its
      // range check.
      v->set_id(whole(req, "dof", 0, 255));
      v->set_value(static_cast<float>(num(req, "value")));
      api::SetDexHandAnglesCommand_Feedback r;
      unary(s, &api::DexHandService::Stub::SetDexHandAngle, q, r);
    } else {
      throw CallError("unknown call " + call);
    }
    return out;
  }

  if (call.rfind("head.", 0) == 0) {
    api::BioHeadService::Stub s(ch);
    using S = api::BioHeadService::Stub;
    if (call == "head.status") {
      api::GetStatus_Feedback r;
      // Only success or failure reaches the page; no field of the head's status is copied into the
      // reply.
      unary(s, &S::GetSystemStatus, client::request<api::GetStatus_Request>(dev), r);
    } else if (call == "head.set") {
      auto q = client::request<api::SetFacialExpression_Request>(dev);
      // The face pose is rewritten as compact JSON and parsed into the protobuf expression, so its
      // keys follow the protobuf JSON mapping. A key the message lacks fails as "bad face pose".
      Json::StreamWriterBuilder w;
      w["indentation"] = "";
      const Json::Value* expr = field(req, "expr");
      if (!expr || !expr->isObject()) throw CallError("request misses the face pose 'expr'");
      const auto st = google::protobuf::util::JsonStringToMessage(Json::writeString(w, *expr), q.mutable_expression());
      if (!st.ok()) throw CallError("bad face pose: " + st.ToString());
      api::SetFacialExpression_Feedback r;
      unary(s, &S::SetExpression, q, r);
    } else if (call == "head.expr") {
      // Each name maps to its own RPC; any other name fails before anything is sent.
      const std::string name = text(req, "name");
      if (name == "happy") {
        api::Happy_Feedback r;
        unary(s, &S::Happy, client::request<api::Happy_Request>(dev), r);
      } else if (name == "surprise") {
        api::Surprise_Feedback r;
        unary(s, &S::Surprise, client::request<api::Surprise_Request>(dev), r);
      } else if (name == "tired") {
        api::ExpressionTired_Feedback r;
        unary(s, &S::ExpressionTired, client::request<api::ExpressionTired_Request>(dev), r);
      } else if (name == "angry") {
        api::ExpressionAngry_Feedback r;
        unary(s, &S::ExpressionAngry, client::request<api::ExpressionAngry_Request>(dev), r);
      } else if (name == "sadness") {
        api::ExpressionSadness_Feedback r;
        unary(s, &S::ExpressionSadness, client::request<api::ExpressionSadness_Request>(dev), r);
      } else if (name == "yawn") {
        api::ExpressionYawn_Feedback r;
        unary(s, &S::ExpressionYawn, client::request<api::ExpressionYawn_Request>(dev), r);
      } else {
        throw CallError("unknown expression " + name);
      }
    } else if (call == "head.speak") {
      if (flag(req, "on")) {
        api::SpeakStart_Feedback r;
        unary(s, &S::SpeakStart, client::request<api::SpeakStart_Request>(dev), r);
      } else {
        api::SpeakStop_Feedback r;
        unary(s, &S::SpeakStop, client::request<api::SpeakStop_Request>(dev), r);
      }
    } else if (call == "head.estop") {
      api::EmergencyStop_Feedback r;
      unary(s, &S::EmergencyStop, client::request<api::EmergencyStop_Request>(dev), r);
    } else {
      throw CallError("unknown call " + call);
    }
    return out;
  }

  if (call.rfind("speaker.", 0) == 0) {
    api::SpeakerService::Stub s(ch);
    using S = api::SpeakerService::Stub;
    if (call == "speaker.status") {
      api::GetSpeakerStateCommand_Feedback r;
      unary(s, &S::GetStatus, client::request<api::GetSpeakerStateCommand_Request>(dev), r);
      out["running"] = r.state().is_running();
      out["paused"] = r.state().is_paused();
      out["volume"] = r.state().volume();
      out["error"] = r.state().error_message();
    } else if (call == "speaker.play") {
      auto q = client::request<api::PlayAudioCommand_Request>(dev);
      q.set_audio_path(text(req, "path"));
      api::PlayAudioCommand_Feedback r;
      unary(s, &S::PlayAudio, q, r);
    } else if (call == "speaker.pause") {
      api::PauseSpeakerCommand_Feedback r;
      unary(s, &S::PausePlayback, client::request<api::PauseSpeakerCommand_Request>(dev), r);
    } else if (call == "speaker.resume") {
      api::ResumeSpeakerCommand_Feedback r;
      unary(s, &S::ResumePlayback, client::request<api::ResumeSpeakerCommand_Request>(dev), r);
    } else if (call == "speaker.stop") {
      api::StopSpeakerCommand_Feedback r;
      unary(s, &S::StopPlayback, client::request<api::StopSpeakerCommand_Request>(dev), r);
    } else if (call == "speaker.volume") {
      auto q = client::request<api::SetSpeakerVolumeCommand_Request>(dev);
      // The volume must be a whole number from 0 to 100.
      q.set_volume(whole(req, "volume", 0, 100));
      api::SetSpeakerVolumeCommand_Feedback r;
      unary(s, &S::SetVolume, q, r);
    } else {
      throw CallError("unknown call " + call);
    }
    return out;
  }

  if (call.rfind("mic.", 0) == 0) {
    api::MicPhoneService::Stub s(ch);
    using S = api::MicPhoneService::Stub;
    if (call == "mic.status") {
      api::GetMicStateCommand_Feedback r;
      unary(s, &S::GetStatus, client::request<api::GetMicStateCommand_Request>(dev), r);
      out["running"] = r.state().is_running();
      out["recording"] = r.state().is_recording();
      out["volume"] = r.state().volume();
      out["error"] = r.state().error_message();
    } else if (call == "mic.start") {
      auto q = client::request<api::StartMicRecordingCommand_Request>(dev);
      q.set_file_path(text(req, "path"));
      api::StartMicRecordingCommand_Feedback r;
      unary(s, &S::StartRecord, q, r);
    } else if (call == "mic.stop") {
      api::StopMicRecordingCommand_Feedback r;
      unary(s, &S::StopRecord, client::request<api::StopMicRecordingCommand_Request>(dev), r);
    } else {
      throw CallError("unknown call " + call);
    }
    return out;
  }

  throw CallError("unknown call " + call);
}

// One operation under one lock: the check, the thread's start and the
// insert. A second watch of a running stream is answered "already watching".
void Session::watch(const std::string& kind, const std::string& device) {
  // The stream's thread starts while streams_m_ is held, so even a stream that ends at once waits
  // in streamFinished until its entry is inserted, and then finds it.
  std::lock_guard<std::mutex> l(streams_m_);
  if (closed_) throw CallError("the page is closing");
  const auto key = std::make_pair(kind, device);
  // Streams are keyed by kind and device, so the same kind on two devices is two streams toward
  // max_streams.
  if (streams_.count(key)) throw CallError("already watching " + kind);
  if (streams_.size() >= limits_.max_streams)
    throw CallError("a page watches " + std::to_string(limits_.max_streams) + " streams at most");
  auto s = std::make_unique<Stream>();
  // The page's token is bound to the stream's context before its thread starts.
  link_.prepareStream(s->ctx, token());
  Stream* raw = s.get();
  if (kind == "tactile") {
    s->thread = std::thread([this, raw, device] {
      runTactile(*raw, device);
      streamFinished(raw);
    });
  } else {
    const bool depth = kind == "depth";
    s->thread = std::thread([this, raw, device, depth] {
      runCamera(*raw, device, depth);
      streamFinished(raw);
    });
  }
  streams_[key] = std::move(s);
}

void Session::unwatch(const std::string& kind, const std::string& device) {
  std::unique_ptr<Stream> s;
  {
    std::lock_guard<std::mutex> l(streams_m_);
    auto it = streams_.find(std::make_pair(kind, device));
    // Unwatching a stream that is not running, or that ended by itself and was already handed to
    // the reaper, does nothing.
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
  }
  // cancelled is set before the cancel, so the runner treats the end as requested and sends no
  // stream_end. join then waits for the runner, whose streamFinished finds no entry.
  s->cancelled = true;
  s->ctx.TryCancel();
  s->thread.join();
}

// A stream that ended by itself (camera stopped, unknown device, robot gone)
// is forgotten at once and its thread joined by the reaper; one that was
// unwatched or closed is joined by whoever removed it.
void Session::streamFinished(Stream* s) {
  // Runs on the stream's own thread, which cannot join itself, so the entry moves to ended_ for
  // the reaper. If unwatch or close already removed it, nothing is found here and the remover
  // joins the thread.
  std::lock_guard<std::mutex> l(streams_m_);
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->second.get() == s) {
      ended_.push_back(std::move(it->second));
      streams_.erase(it);
      reap_cv_.notify_all();
      return;
    }
  }
}

void Session::reap() {
  // The lock is dropped while joining because a stream thread that is still finishing needs
  // streams_m_ in streamFinished. The reaper exits only once closed_ is set and nothing is left to
  // join.
  std::unique_lock<std::mutex> l(streams_m_);
  for (;;) {
    reap_cv_.wait(l, [&] { return closed_ || !ended_.empty(); });
    std::vector<std::unique_ptr<Stream>> ended;
    ended.swap(ended_);
    l.unlock();
    for (auto& s : ended) s->thread.join();
    ended.clear();
    l.lock();
    if (closed_ && ended_.empty()) return;
  }
}

size_t Session::openStreams() {
  std::lock_guard<std::mutex> l(streams_m_);
  size_t n = 0;
  // A stream whose cancelled flag is set is counted out even while its entry is still in the map,
  // as between the runner's exchange and streamFinished.
  for (const auto& [k, s] : streams_) n += s->cancelled.load() ? 0 : 1;
  return n;
}

// An empty error means the stream ended with no failure reported.
void Session::streamEnded(const std::string& kind, const std::string& device, const std::string& error) {
  Json::Value v;
  v["ev"] = "stream_end";
  v["stream"] = kind;
  v["device"] = device;
  v["error"] = error;
  sendJson(v);
}

void Session::runCamera(Stream& s, const std::string& device, bool depth) {
  api::CameraService::Stub stub(link_.channel());
  std::string error;
  // The stream runs until cancelled; the write side stays open because the
  // server may take a finished request side as the end of the stream.
  auto pump = [&](auto rw, auto req, auto frameOf) {
    // One request is written with the device id and the write side is never closed. Reads go on
    // until the call ends or a frame carries success=false.
    req.mutable_header()->set_device_id(device);
    if (rw->Write(req)) {
      typename decltype(frameOf)::Resp resp;
      while (rw->Read(&resp)) {
        if (!resp.header().success()) {
          error = resp.header().error_message();
          break;
        }
        const auto& f = frameOf(resp);
        // Kind 1 is colour and 2 is depth in the binary header; the frame is passed on without
        // decoding.
        sendFrame(depth ? 2 : 1, f.is_key_frame(), device, f.data());
      }
    }
    // After an error feedback (or a failed write) the call may still be
    // open; when the server ended it, its status is the truth.
    if (!error.empty() || s.cancelled.load()) s.ctx.TryCancel();
    // Finish waits for the call's final status. A cancelled stream's status is not reported, and
    // an error from a feedback header takes precedence over the status.
    const grpc::Status st = rw->Finish();
    if (error.empty() && !st.ok() && !s.cancelled.load()) error = st.error_message();
  };
  if (depth) {
    // The functor carries its response type, so pump can declare resp through decltype and one
    // lambda serves both streams.
    struct {
      using Resp = api::GetDepthImageStreamCommand_Feedback;
      const api::FrameData& operator()(const Resp& r) const { return r.depth_frame(); }
    } frameOf;
    pump(stub.GetDepthImageStream(&s.ctx), api::GetDepthImageStreamCommand_Request(), frameOf);
  } else {
    struct {
      using Resp = api::GetRGBImageStreamCommand_Feedback;
      const api::FrameData& operator()(const Resp& r) const { return r.color_frame(); }
    } frameOf;
    pump(stub.GetRGBImageStream(&s.ctx), api::GetRGBImageStreamCommand_Request(), frameOf);
  }
  // exchange reports the end only once: if unwatch or close set cancelled first, the page asked
  // for the end and gets no stream_end.
  if (!s.cancelled.exchange(true)) streamEnded(depth ? "depth" : "rgb", device, error);
}

void Session::runTactile(Stream& s, const std::string& device) {
  api::DexHandService::Stub stub(link_.channel());
  auto rw = stub.GetSensorDataStream(&s.ctx);
  std::string error;
  auto req = client::request<api::GetSensorDataStreamCommand_Request>(device);
  if (rw->Write(req)) {
    api::GetSensorDataStreamCommand_Feedback resp;
    // The tactile stream leaves its header unset; it never sends an error
    // message (a failure ends the stream instead).
    while (rw->Read(&resp)) {
      Json::Value v;
      v["ev"] = "tactile";
      v["device"] = device;
      Json::Value parts(Json::arrayValue);
      for (const auto& sd : resp.sensor()) {
        Json::Value p;
        p["name"] = sd.sensor_name();
        p["rows"] = sd.rows();
        p["cols"] = sd.cols();
        Json::Value vals(Json::arrayValue);
        // Rows are flattened into one list in row order: with rows 2 and cols 3, v holds 6 values,
        // and rows and cols give its shape.
        for (const auto& row : sd.data())
          for (int x : row.values()) vals.append(x);
        p["v"] = vals;
        parts.append(p);
      }
      v["parts"] = parts;
      sendJson(v);
    }
  }
  // error comes only from the final status, and only when the stream was not cancelled.
  const grpc::Status st = rw->Finish();
  if (error.empty() && !st.ok() && !s.cancelled.load()) error = st.error_message();
  if (!s.cancelled.exchange(true)) streamEnded("tactile", device, error);
}

// Compact JSON, sent as one text message.
void Session::sendJson(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  const std::string out = Json::writeString(w, v);
  send_(false, out.data(), out.size());
}

// Binary frame: kind (1 colour, 2 depth), flags (bit 0: key frame), id length
// (2 bytes, big-endian), id, then one H.264 access unit in Annex-B form.
void Session::sendFrame(uint8_t kind, bool key, const std::string& device, const std::string& data) {
  // An id over 65535 bytes would not fit the two-byte length, so the frame is skipped rather than
  // sent with a wrong length.
  if (device.size() > kMaxDeviceId) return;  // refused by watch()
  std::string msg;
  // For a colour key frame from device "cam0", the message starts with the bytes 01 01 00 04, then
  // the four id bytes, then the data.
  msg.reserve(4 + device.size() + data.size());
  msg.push_back(static_cast<char>(kind));
  msg.push_back(static_cast<char>(key ? 1 : 0));
  msg.push_back(static_cast<char>((device.size() >> 8) & 0xff));
  msg.push_back(static_cast<char>(device.size() & 0xff));
  msg += device;
  msg += data;
  send_(true, msg.data(), msg.size());
}

// Lanes go first: once their threads are joined, no handle can start a new watch. closed_ is then
// set under the stream lock, so watch refuses and streamFinished finds none of the swapped
// streams, which are cancelled and joined here. The reaper, once woken, joins what was already in
// ended_ and exits. A second call finds nothing left to join.
void Session::close() {
  for (Lane* lane : {&stop_, &control_, &poll_}) {
    {
      std::lock_guard<std::mutex> l(lane->m);
      lane->stop = true;
    }
    lane->cv.notify_all();
  }
  for (Lane* lane : {&stop_, &control_, &poll_})
    if (lane->thread.joinable()) lane->thread.join();
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Stream>> streams;
  {
    std::lock_guard<std::mutex> l(streams_m_);
    closed_ = true;
    streams.swap(streams_);
  }
  reap_cv_.notify_all();
  for (auto& [k, s] : streams) {
    s->cancelled = true;
    s->ctx.TryCancel();
  }
  for (auto& [k, s] : streams)
    if (s->thread.joinable()) s->thread.join();
  if (reaper_.joinable()) reaper_.join();
}

}  // namespace tovak_web
