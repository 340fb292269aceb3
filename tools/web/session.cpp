#include "session.h"

#include <google/protobuf/util/json_util.h>

#include <atomic>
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

// A jog repeated by a held button is only worth sending while it is fresh:
// one that waited longer than this behind other calls would extend the
// motion past the moment the operator let go.
constexpr auto kJogMaxAge = std::chrono::milliseconds(150);
// Polls are repeated by the page; a backlog only delays fresher ones.
constexpr size_t kMaxPollBacklog = 8;

// The server's own text: the robot service fails with a status, the others
// with success=false in the feedback header.
template <class Resp>
void check(const grpc::Status& st, const Resp& resp) {
  if (!st.ok()) {
    throw CallError(st.error_message().empty() ? "call failed (status " + std::to_string(st.error_code()) + ")"
                                               : st.error_message());
  }
  const api::CommandHeader_Feedback* h;
  if constexpr (std::is_same_v<Resp, api::CommandHeader_Feedback>) {
    h = &resp;
  } else {
    h = &resp.header();
  }
  if (!h->success()) throw CallError(h->error_message().empty() ? "call failed" : h->error_message());
}

template <class Req>
Req forDevice(const std::string& id) {
  Req r;
  if constexpr (std::is_same_v<Req, api::CommandHeader_Request>) {
    r.set_device_id(id);
  } else {
    r.mutable_header()->set_device_id(id);
  }
  return r;
}

std::string str(const Json::Value& req, const char* key) {
  const Json::Value& v = req[key];
  if (!v.isString()) throw CallError(std::string("request misses text field '") + key + "'");
  return v.asString();
}

double num(const Json::Value& req, const char* key) {
  const Json::Value& v = req[key];
  if (!v.isNumeric()) throw CallError(std::string("request misses number field '") + key + "'");
  return v.asDouble();
}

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

struct Session::Stream {
  grpc::ClientContext ctx;
  std::thread thread;
  std::atomic<bool> cancelled{false};
};

Session::Session(const Link& link, Sender send) : link_(link), send_(std::move(send)) {
  control_.thread = std::thread([this] { runLane(control_); });
  poll_.thread = std::thread([this] { runLane(poll_); });
}

Session::~Session() { close(); }

void Session::onMessage(const std::string& text) {
  Job job;
  job.received = std::chrono::steady_clock::now();
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  if (!r->parse(text.data(), text.data() + text.size(), &job.req, &errs) || !job.req.isObject()) {
    Json::Value v;
    v["ev"] = "bad_request";
    v["error"] = "not a JSON object: " + errs;
    sendJson(v);
    return;
  }
  Lane& lane = job.req["lane"].asString() == "poll" ? poll_ : control_;
  Json::Value dropped;
  {
    std::lock_guard<std::mutex> l(lane.m);
    if (lane.stop) return;
    if (&lane == &poll_ && lane.jobs.size() >= kMaxPollBacklog) {
      dropped = lane.jobs.front().req;
      lane.jobs.pop_front();
    }
    lane.jobs.push_back(std::move(job));
  }
  lane.cv.notify_one();
  if (!dropped.isNull()) {
    // Answered all the same, so the page keeps no request waiting forever.
    Json::Value v;
    v["re"] = dropped["id"];
    v["call"] = dropped["call"];
    v["ok"] = false;
    v["dropped"] = true;
    v["error"] = "";
    sendJson(v);
  }
}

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
  const std::string call = job.req["call"].asString();
  if (call == "robot.jog" && std::chrono::steady_clock::now() - job.received > kJogMaxAge) return;
  Json::Value reply;
  try {
    reply = dispatch(call, job.req);
    reply["ok"] = true;
  } catch (const std::exception& e) {
    reply = Json::Value(Json::objectValue);
    reply["ok"] = false;
    reply["error"] = e.what();
  }
  reply["re"] = job.req["id"];
  reply["call"] = call;
  sendJson(reply);
}

Json::Value Session::dispatch(const std::string& call, const Json::Value& req) {
  const auto& ch = link_.channel();
  // One unary call with the link's metadata and deadline, checked.
  auto unary = [this](auto& stub, auto method, const auto& request, auto& resp) {
    grpc::ClientContext c;
    link_.prepareUnary(c);
    check((stub.*method)(&c, request, &resp), resp);
  };
  const std::string dev = req["device"].asString();
  Json::Value out(Json::objectValue);

  if (call == "ping") return out;
  if (call == "watch" || call == "unwatch") {
    const std::string kind = str(req, "stream");
    if (kind != "rgb" && kind != "depth" && kind != "tactile") throw CallError("unknown stream " + kind);
    if (call == "watch") {
      watch(kind, dev);
    } else {
      unwatch(kind, dev);
    }
    return out;
  }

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
      unary(s, &api::CameraService::Stub::GetStatus, forDevice<api::GetCameraStateCommand_Request>(dev), r);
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
      unary(s, &api::CameraService::Stub::StartCamera, forDevice<api::StartCameraCommand_Request>(dev), r);
    } else if (call == "camera.stop") {
      unwatch("rgb", dev);
      unwatch("depth", dev);
      api::StopCameraCommand_Feedback r;
      unary(s, &api::CameraService::Stub::StopCamera, forDevice<api::StopCameraCommand_Request>(dev), r);
    } else {
      throw CallError("unknown call " + call);
    }
    return out;
  }

  if (call.rfind("robot.", 0) == 0) {
    api::HumanoidRobotService::Stub s(ch);
    if (call == "robot.joints") {
      api::JointResponse r;
      unary(s, &api::HumanoidRobotService::Stub::getJointState, forDevice<api::JointRequest>(dev), r);
      Json::Value joints(Json::arrayValue);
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
      const std::string base = req["base"].isString() ? req["base"].asString() : "PELVIS_S";
      Json::Value poses(Json::objectValue);
      for (const auto& link : req["links"]) {
        auto q = forDevice<api::GetPose_Request>(dev);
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
      auto q = forDevice<api::CommandHeader_Request>(dev);
      if (req["on"].asBool()) {
        unary(s, &api::HumanoidRobotService::Stub::torqueOn, q, r);
      } else {
        unary(s, &api::HumanoidRobotService::Stub::torqueOff, q, r);
      }
    } else if (call == "robot.jog") {
      auto q = forDevice<api::SpeedJ_Request>(dev);
      q.set_joint_name(str(req, "joint"));
      q.set_dir(num(req, "dir") < 0 ? api::BACKWARD : api::FORWARD);
      q.set_vel(num(req, "vel"));
      q.set_acc(req["acc"].isNumeric() ? req["acc"].asDouble() : 5.0);
      api::SpeedJ_Response r;
      unary(s, &api::HumanoidRobotService::Stub::speedJ, q, r);
    } else if (call == "robot.movej") {
      auto q = forDevice<api::MoveJ_Request>(dev);
      const Json::Value& targets = req["targets"];
      if (!targets.isObject()) throw CallError("request misses the targets");
      for (const auto& name : targets.getMemberNames()) {
        auto* c = q.add_cmds();
        c->set_joint_name(name);
        c->set_rad(targets[name].asDouble());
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
      unary(s, &api::DexHandService::Stub::GetStatus, forDevice<api::GetDexHandStateCommand_Request>(dev), r);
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
      auto q = forDevice<api::SetDexHandAnglesCommand_Request>(dev);
      auto* v = q.add_values();
      v->set_id(static_cast<int>(num(req, "dof")));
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
      unary(s, &S::GetSystemStatus, forDevice<api::GetStatus_Request>(dev), r);
    } else if (call == "head.set") {
      auto q = forDevice<api::SetFacialExpression_Request>(dev);
      Json::StreamWriterBuilder w;
      w["indentation"] = "";
      const auto st =
          google::protobuf::util::JsonStringToMessage(Json::writeString(w, req["expr"]), q.mutable_expression());
      if (!st.ok()) throw CallError("bad face pose: " + st.ToString());
      api::SetFacialExpression_Feedback r;
      unary(s, &S::SetExpression, q, r);
    } else if (call == "head.expr") {
      const std::string name = str(req, "name");
      if (name == "happy") {
        api::Happy_Feedback r;
        unary(s, &S::Happy, forDevice<api::Happy_Request>(dev), r);
      } else if (name == "surprise") {
        api::Surprise_Feedback r;
        unary(s, &S::Surprise, forDevice<api::Surprise_Request>(dev), r);
      } else if (name == "tired") {
        api::ExpressionTired_Feedback r;
        unary(s, &S::ExpressionTired, forDevice<api::ExpressionTired_Request>(dev), r);
      } else if (name == "angry") {
        api::ExpressionAngry_Feedback r;
        unary(s, &S::ExpressionAngry, forDevice<api::ExpressionAngry_Request>(dev), r);
      } else if (name == "sadness") {
        api::ExpressionSadness_Feedback r;
        unary(s, &S::ExpressionSadness, forDevice<api::ExpressionSadness_Request>(dev), r);
      } else if (name == "yawn") {
        api::ExpressionYawn_Feedback r;
        unary(s, &S::ExpressionYawn, forDevice<api::ExpressionYawn_Request>(dev), r);
      } else {
        throw CallError("unknown expression " + name);
      }
    } else if (call == "head.speak") {
      if (req["on"].asBool()) {
        api::SpeakStart_Feedback r;
        unary(s, &S::SpeakStart, forDevice<api::SpeakStart_Request>(dev), r);
      } else {
        api::SpeakStop_Feedback r;
        unary(s, &S::SpeakStop, forDevice<api::SpeakStop_Request>(dev), r);
      }
    } else if (call == "head.estop") {
      api::EmergencyStop_Feedback r;
      unary(s, &S::EmergencyStop, forDevice<api::EmergencyStop_Request>(dev), r);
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
      unary(s, &S::GetStatus, forDevice<api::GetSpeakerStateCommand_Request>(dev), r);
      out["running"] = r.state().is_running();
      out["paused"] = r.state().is_paused();
      out["volume"] = r.state().volume();
      out["error"] = r.state().error_message();
    } else if (call == "speaker.play") {
      auto q = forDevice<api::PlayAudioCommand_Request>(dev);
      q.set_audio_path(str(req, "path"));
      api::PlayAudioCommand_Feedback r;
      unary(s, &S::PlayAudio, q, r);
    } else if (call == "speaker.pause") {
      api::PauseSpeakerCommand_Feedback r;
      unary(s, &S::PausePlayback, forDevice<api::PauseSpeakerCommand_Request>(dev), r);
    } else if (call == "speaker.resume") {
      api::ResumeSpeakerCommand_Feedback r;
      unary(s, &S::ResumePlayback, forDevice<api::ResumeSpeakerCommand_Request>(dev), r);
    } else if (call == "speaker.stop") {
      api::StopSpeakerCommand_Feedback r;
      unary(s, &S::StopPlayback, forDevice<api::StopSpeakerCommand_Request>(dev), r);
    } else if (call == "speaker.volume") {
      auto q = forDevice<api::SetSpeakerVolumeCommand_Request>(dev);
      q.set_volume(static_cast<int>(num(req, "volume")));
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
      unary(s, &S::GetStatus, forDevice<api::GetMicStateCommand_Request>(dev), r);
      out["running"] = r.state().is_running();
      out["recording"] = r.state().is_recording();
      out["volume"] = r.state().volume();
      out["error"] = r.state().error_message();
    } else if (call == "mic.start") {
      auto q = forDevice<api::StartMicRecordingCommand_Request>(dev);
      q.set_file_path(str(req, "path"));
      api::StartMicRecordingCommand_Feedback r;
      unary(s, &S::StartRecord, q, r);
    } else if (call == "mic.stop") {
      api::StopMicRecordingCommand_Feedback r;
      unary(s, &S::StopRecord, forDevice<api::StopMicRecordingCommand_Request>(dev), r);
    } else {
      throw CallError("unknown call " + call);
    }
    return out;
  }

  throw CallError("unknown call " + call);
}

void Session::watch(const std::string& kind, const std::string& device) {
  const std::string key = kind + ":" + device;
  std::unique_ptr<Stream> ended;
  {
    std::lock_guard<std::mutex> l(streams_m_);
    if (closed_) return;
    auto it = streams_.find(key);
    if (it != streams_.end()) {
      // Running: the page already gets it. Ended (a stream marks itself on
      // its way out, e.g. when the camera was stopped): replace it.
      if (!it->second->cancelled.load()) return;
      ended = std::move(it->second);
      streams_.erase(it);
    }
  }
  if (ended) ended->thread.join();
  auto s = std::make_unique<Stream>();
  link_.prepareStream(s->ctx);
  Stream* raw = s.get();
  if (kind == "tactile") {
    s->thread = std::thread([this, raw, device] { runTactile(*raw, device); });
  } else {
    const bool depth = kind == "depth";
    s->thread = std::thread([this, raw, device, depth] { runCamera(*raw, device, depth); });
  }
  std::lock_guard<std::mutex> l(streams_m_);
  streams_[key] = std::move(s);
}

void Session::unwatch(const std::string& kind, const std::string& device) {
  std::unique_ptr<Stream> s;
  {
    std::lock_guard<std::mutex> l(streams_m_);
    auto it = streams_.find(kind + ":" + device);
    if (it == streams_.end()) return;
    s = std::move(it->second);
    streams_.erase(it);
  }
  s->cancelled = true;
  s->ctx.TryCancel();
  s->thread.join();
}

size_t Session::openStreams() {
  std::lock_guard<std::mutex> l(streams_m_);
  size_t n = 0;
  for (const auto& [k, s] : streams_) n += s->cancelled.load() ? 0 : 1;
  return n;
}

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
    req.mutable_header()->set_device_id(device);
    if (rw->Write(req)) {
      typename decltype(frameOf)::Resp resp;
      while (rw->Read(&resp)) {
        if (!resp.header().success()) {
          error = resp.header().error_message();
          break;
        }
        const auto& f = frameOf(resp);
        sendFrame(depth ? 2 : 1, f.is_key_frame(), device, f.data());
      }
    }
    // After an error feedback (or a failed write) the call may still be
    // open; when the server ended it, its status is the truth.
    if (!error.empty() || s.cancelled.load()) s.ctx.TryCancel();
    const grpc::Status st = rw->Finish();
    if (error.empty() && !st.ok() && !s.cancelled.load()) error = st.error_message();
  };
  if (depth) {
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
  if (!s.cancelled.exchange(true)) streamEnded(depth ? "depth" : "rgb", device, error);
}

void Session::runTactile(Stream& s, const std::string& device) {
  api::DexHandService::Stub stub(link_.channel());
  auto rw = stub.GetSensorDataStream(&s.ctx);
  std::string error;
  auto req = forDevice<api::GetSensorDataStreamCommand_Request>(device);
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
        for (const auto& row : sd.data())
          for (int x : row.values()) vals.append(x);
        p["v"] = vals;
        parts.append(p);
      }
      v["parts"] = parts;
      sendJson(v);
    }
  }
  const grpc::Status st = rw->Finish();
  if (error.empty() && !st.ok() && !s.cancelled.load()) error = st.error_message();
  if (!s.cancelled.exchange(true)) streamEnded("tactile", device, error);
}

void Session::sendJson(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  const std::string text = Json::writeString(w, v);
  send_(false, text.data(), text.size());
}

// Binary frame: kind (1 colour, 2 depth), flags (bit 0: key frame), id length,
// id, then one H.264 access unit in Annex-B form.
void Session::sendFrame(uint8_t kind, bool key, const std::string& device, const std::string& data) {
  std::string msg;
  msg.reserve(3 + device.size() + data.size());
  msg.push_back(static_cast<char>(kind));
  msg.push_back(static_cast<char>(key ? 1 : 0));
  msg.push_back(static_cast<char>(device.size()));
  msg += device;
  msg += data;
  send_(true, msg.data(), msg.size());
}

void Session::close() {
  for (Lane* lane : {&control_, &poll_}) {
    {
      std::lock_guard<std::mutex> l(lane->m);
      lane->stop = true;
    }
    lane->cv.notify_all();
  }
  for (Lane* lane : {&control_, &poll_})
    if (lane->thread.joinable()) lane->thread.join();
  std::map<std::string, std::unique_ptr<Stream>> streams;
  {
    std::lock_guard<std::mutex> l(streams_m_);
    closed_ = true;
    streams.swap(streams_);
  }
  for (auto& [k, s] : streams) {
    s->cancelled = true;
    s->ctx.TryCancel();
  }
  for (auto& [k, s] : streams)
    if (s->thread.joinable()) s->thread.join();
}

}  // namespace tovak_web
