/*
 * Implements the camera service's commands: state, start and stop, single images, on-robot
 * recording and live H.264 streams. Single images go through imageCall, which picks one of three
 * unary RPCs, turns each frame into a cv::Mat, optionally writes it and prints size, type, value
 * range and intrinsics. Streams go through streamDispatch, which binds a response type, an opener
 * and a frame-list function into streamCall. streamCall sends one request, reads frames until a
 * limit, an interruption or the server's end, appends them to raw files and keeps StreamStats.
 * JSON output drops the pixel bytes.
 */
#include <cstdio>
#include <fstream>
#include <iostream>

#include <opencv2/core.hpp>

#include "calls.h"
#include "image_io.h"
#include "tovak/api/camera_service.grpc.pb.h"

namespace tovakctl {

namespace api = tovak::api;
using Clock = std::chrono::steady_clock;

namespace {

// Joins the distortion coefficients in %g form with ", " after the focal lengths and principal
// point. For example, fx 600, fy 600, cx 320, cy 240 with coefficients 0.1 and -0.02 give "fx
// 600.00  fy 600.00  cx 320.00  cy 240.00 px  coeffs [0.1, -0.02]". An empty coefficient list
// gives "coeffs []".
std::string intrinsicsText(const api::CameraIntrinsics& k) {
  std::string c;
  for (int i = 0; i < k.coeffs_size(); ++i) c += (i ? ", " : "") + fmt("%g", k.coeffs(i));
  return fmt("fx %.2f  fy %.2f  cx %.2f  cy %.2f px  coeffs [", k.fx(), k.fy(), k.cx(), k.cy()) + c + "]";
}

// Describes the pixel values of a single-channel image as "lo..hi" plus a count of zero pixels.
// Colour and empty images give "", since minMaxLoc and countNonZero take one channel only.
std::string valueRange(const cv::Mat& m) {
  if (m.empty() || m.channels() != 1) return "";
  cv::Mat f;
  // Converting to double first lets one path handle 8-bit, 16-bit and float depth alike.
  m.convertTo(f, CV_64F);
  double lo = 0, hi = 0;
  cv::minMaxLoc(f, &lo, &hi);
  // Zero pixels are the total minus the nonzero ones. A 640x480 depth image with values from 300
  // to 4000 and 1200 zero pixels gives "300..4000, 1200 zero"; without zeros the suffix is left
  // out.
  const int zeros = static_cast<int>(m.total()) - cv::countNonZero(f);
  return fmt("%g..%g", lo, hi) + (zeros ? fmt(", %d zero", zeros) : "");
}

// One image of a response: checked, described, and written when asked for.
void imageRow(Table& t, const std::string& label, const api::FrameData& f, const std::string& path, bool swap_rb) {
  // toMat runs even without a path because the VALUES column needs the matrix. BYTES reports the
  // size of the data as sent, not the size of the matrix.
  const cv::Mat m = toMat(f);
  if (!path.empty()) writeImage(path, m, swap_rb);
  t.row({label, fmt("%dx%d", f.width(), f.height()), frameTypeText(f.type()),
         humanBytes(static_cast<double>(f.data().size())), valueRange(m), path.empty() ? "-" : path});
}

// In JSON the pixel bytes would be megabytes of base64; -o carries them.
template <class Resp>
void printJsonWithoutPixels(Resp r) {
  // r is a by-value copy, so clearing its pixel data leaves the caller's response intact. Each
  // requires check clears only a frame the response type actually has, so one template serves
  // colour, depth and combined responses.
  if constexpr (requires { r.mutable_color_frame(); }) r.mutable_color_frame()->clear_data();
  if constexpr (requires { r.mutable_depth_frame(); }) r.mutable_depth_frame()->clear_data();
  printJson(r);
}

template <class Resp>
void checkHeaderJson(Context& ctx, const std::string& rpc, const Resp& r) {
  // The JSON is printed before success is tested, so in JSON mode a failed response is still
  // shown, with its error, before CallFailed is thrown.
  if (ctx.json) printJsonWithoutPixels(r);
  if (!r.header().success()) throw CallFailed(rpc + " failed: " + r.header().error_message());
}

// Any kind other than "rgb" or "depth" takes the RGBD branch; this file's entries pass only "rgb",
// "depth" and "rgbd".
void imageCall(Context& ctx, const Args& a, const std::string& kind) {
  const std::string id = a.need(0, "<device-id>");
  a.atMost(1);
  // Without -o, out is empty and imageRow writes no file.
  const std::string out = a.get("o").value_or("");
  // swap reaches colour frames only; the depth rows always pass false.
  const bool swap = a.has("swap-rb");
  api::CameraService::Stub stub(ctx.channel());
  grpc::ClientContext c;
  ctx.prepare(c);
  Table t({"IMAGE", "SIZE", "TYPE", "BYTES", "VALUES", "FILE"}, {false, true, false, true, false, false});
  api::CameraIntrinsics k;
  if (kind == "rgb") {
    auto req = client::request<api::GetRGBImageCommand_Request>(id);
    api::GetRGBImageCommand_Feedback r;
    // checkStatus looks at the gRPC status and checkHeaderJson at the response header. A call can
    // succeed at the gRPC level yet report failure in its header, so both checks run.
    checkStatus(stub.GetRGBImage(&c, req, &r), "GetRGBImage");
    checkHeaderJson(ctx, "GetRGBImage", r);
    imageRow(t, "colour", r.color_frame(), out, swap);
    k = r.intrinsics();
  } else if (kind == "depth") {
    auto req = client::request<api::GetDepthImageCommand_Request>(id);
    api::GetDepthImageCommand_Feedback r;
    checkStatus(stub.GetDepthImage(&c, req, &r), "GetDepthImage");
    checkHeaderJson(ctx, "GetDepthImage", r);
    imageRow(t, "depth", r.depth_frame(), out, false);
    k = r.intrinsics();
  } else {
    auto req = client::request<api::GetRGBDImagesCommand_Request>(id);
    api::GetRGBDImagesCommand_Feedback r;
    checkStatus(stub.GetRGBDImages(&c, req, &r), "GetRGBDImages");
    checkHeaderJson(ctx, "GetRGBDImages", r);
    imageRow(t, "colour", r.color_frame(), out, swap);
    // In rgbd mode the depth image goes to a sibling of the -o path, e.g. rgbd.png and
    // rgbd-depth.png.
    imageRow(t, "depth", r.depth_frame(), out.empty() ? "" : siblingPath(out, "depth"), false);
    k = r.intrinsics();
  }
  // In JSON mode the response is already printed, so the table and the intrinsics line are left
  // out.
  if (ctx.json) return;
  t.print(std::cout);
  std::cout << "intrinsics  " << intrinsicsText(k) << '\n';
}

// Frame statistics of a stream, printed live on a terminal and as a summary.
struct StreamStats {
  // next_seq is the sequence number expected next. frames counts only responses from the first key
  // frame on, while bytes sums every frame of each counted response.
  long frames = 0, keys = 0, dropped = 0, bytes = 0, skipped_before_key = 0;
  int next_seq = 0;
  int width = 0, height = 0;
  std::string codec;
  Clock::time_point start = Clock::now();
  Clock::time_point last_print{};

  double seconds() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
  std::string line() const {
    // The elapsed time is clamped to at least 1 ms so the rates never divide by zero. For example,
    // 300 frames and 750000 bytes after 10 s give 30.0 fps and 600 kbit/s.
    const double s = std::max(seconds(), 1e-3);
    return fmt("%ld frames  %.1f fps  %.0f kbit/s  %ld key  %ld dropped  %.1f s", frames, frames / s,
               bytes * 8.0 / 1000.0 / s, keys, dropped, seconds());
  }
};

template <class Resp, class Req, class Open, class Frames>
void streamCall(Context& ctx, const Args& a, const std::string& rpc, Open open, Frames frames) {
  // Argument 0 is the stream kind, already read by streamDispatch, so the device id is argument 1.
  const std::string id = a.need(1, "<device-id>");
  a.atMost(2);
  const std::string out = a.get("o").value_or("");
  const long max_frames = a.getInt("frames", 0);
  const double max_seconds = a.getDouble("seconds", 0);
  // Both getters default to 0 for "no limit", so an explicit --frames 0 or --seconds 0 is rejected
  // rather than taken as unlimited.
  if (a.has("frames") && max_frames <= 0) throw UsageError("--frames must be at least 1");
  if (a.has("seconds") && max_seconds <= 0) throw UsageError("--seconds must be more than 0");
  if (a.has("frames") && a.has("seconds")) throw UsageError("give --frames or --seconds, not both");

  // One output per encoded frame of the response (colour, then depth).
  std::vector<std::string> paths;
  std::vector<std::ofstream> files;
  if (!out.empty()) {
    // A default-constructed response is enough to learn how many frames each response carries
    // (one, or two for rgbd): frames() builds its list from the response type, not its contents.
    // The files are opened before the RPC, so an unwritable path fails before the camera is asked
    // to stream.
    Resp probe;
    const size_t n = frames(probe).size();
    for (size_t i = 0; i < n; ++i) {
      paths.push_back(i == 0 ? out : siblingPath(out, "depth"));
      files.emplace_back(paths.back(), std::ios::binary | std::ios::trunc);
      if (!files.back()) throw LocalError("cannot write " + paths.back());
    }
  }

  auto channel = ctx.channel();
  api::CameraService::Stub stub(channel);
  grpc::ClientContext c;
  ctx.authorize(c);
  auto stream = open(stub, c);
  // Without --seconds the deadline is the largest time point, so only --frames or an interruption
  // ends the stream from this side.
  const auto deadline =
      max_seconds > 0
          ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(max_seconds))
          : Clock::time_point::max();
  // stop is handed the cancellation of this call's context and the deadline; its cancelled() and
  // interrupted() later tell how the stream ended.
  Interrupt stop([&c] { c.TryCancel(); }, deadline);
  auto req = client::request<Req>(id);
  // The server gets exactly one request, and WritesDone closes the client's side; after that,
  // traffic flows only from server to client.
  stream->Write(req);
  stream->WritesDone();

  // The progress line is drawn only when standard error is a terminal and JSON is off, so
  // redirected logs and JSON output get no carriage-return updates.
  const bool live = isTerminal(2) && !ctx.json;
  StreamStats st;
  std::string error;
  bool key_seen = false;
  Resp r;
  while (stream->Read(&r)) {
    // A failed header ends the loop. The error is kept and thrown only after Finish and the file
    // checks, so frames already received are still flushed.
    if (!r.header().success()) {
      error = r.header().error_message();
      if (ctx.json) printJsonWithoutPixels(r);
      break;
    }
    const auto fs = frames(r);
    // Gaps in seq_no count as dropped: expecting 5 and receiving 8 adds 3 and then expects 9. A
    // number below the expected one adds nothing and only resets the expectation.
    if (r.seq_no() > st.next_seq) st.dropped += r.seq_no() - st.next_seq;
    st.next_seq = r.seq_no() + 1;
    // A decoder needs the parameter sets of a key frame first.
    if (!key_seen && !fs[0]->is_key_frame()) {
      // Key-frame status is judged on the first frame only, so in rgbd mode the depth frame of a
      // skipped response is dropped with it. Skipped responses have already advanced next_seq
      // above.
      ++st.skipped_before_key;
      continue;
    }
    key_seen = true;
    ++st.frames;
    if (fs[0]->is_key_frame()) ++st.keys;
    // Width, height and codec come from the first frame and are overwritten on every frame, so the
    // summary reports the latest values.
    st.width = fs[0]->width();
    st.height = fs[0]->height();
    st.codec = fs[0]->codec();
    // files is either empty (no -o) or holds one stream per frame in list order. i < files.size()
    // therefore only guards the case without output.
    for (size_t i = 0; i < fs.size(); ++i) {
      st.bytes += static_cast<long>(fs[i]->data().size());
      if (i < files.size()) files[i].write(fs[i]->data().data(), static_cast<std::streamsize>(fs[i]->data().size()));
    }
    if (ctx.json) printJsonWithoutPixels(r);
    // last_print starts at the clock's epoch, so the first counted frame prints at once; later
    // lines come at most every 250 ms. "\r\x1b[K" returns to the start of the line and erases it.
    if (live && Clock::now() - st.last_print > std::chrono::milliseconds(250)) {
      st.last_print = Clock::now();
      std::cerr << "\r\x1b[K" << st.line() << std::flush;
    }
    // Reaching --frames cancels the call from the client side, which the end of this function
    // treats as a normal end.
    if (max_frames > 0 && st.frames >= max_frames) {
      stop.cancelNow();
      break;
    }
  }
  // After a client cancel, the responses still queued are read and discarded until Read reports
  // the end, and only then does Finish collect the status.
  if (stop.cancelled()) {
    while (stream->Read(&r)) {
    }
  }
  const grpc::Status status = stream->Finish();
  if (live) std::cerr << "\r\x1b[K";
  // The local files are checked before the RPC outcome, so a failed write on this machine is
  // reported ahead of a server error.
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].flush();
    if (!files[i]) throw LocalError("writing " + paths[i] + " failed");
  }
  if (!error.empty()) throw CallFailed(rpc + " failed: " + error);
  // The cancelled flag goes to checkStatus because a stream the client cancelled ends with a
  // cancelled status, which is the expected outcome here.
  checkStatus(status, rpc, stop.cancelled());

  const std::string why = stop.interrupted() ? " (interrupted)" : "";
  std::string summary =
      fmt("%s: %ld frames of %dx%d %s in %.1f s, %.1f fps, %.0f kbit/s, %ld key, %ld dropped%s", rpc.c_str(), st.frames,
          st.width, st.height, st.codec.c_str(), st.seconds(), st.frames / std::max(st.seconds(), 1e-3),
          st.bytes * 8.0 / 1000.0 / std::max(st.seconds(), 1e-3), st.keys, st.dropped, why.c_str());
  // The skipped count is appended only when it is nonzero, e.g. ", 12 skipped before the first key
  // frame".
  if (st.skipped_before_key) summary += fmt(", %ld skipped before the first key frame", st.skipped_before_key);
  std::cerr << summary << '\n';
  for (const auto& p : paths) std::cerr << "wrote " << p << '\n';
  // The server ends a healthy stream only when the client cancels it.
  if (!stop.cancelled()) throw CallFailed(rpc + fmt(" ended by the server after %ld frames", st.frames));
}

void streamDispatch(Context& ctx, const Args& a) {
  // The kind goes through lower, so "RGBD" and "rgbd" select the same branch.
  const std::string kind = lower(a.need(0, "rgb, depth or rgbd"));
  if (kind == "rgb") {
    using Resp = api::GetRGBImageStreamCommand_Feedback;
    streamCall<Resp, api::GetRGBImageStreamCommand_Request>(
        ctx, a, "GetRGBImageStream", [](auto& stub, auto& c) { return stub.GetRGBImageStream(&c); },
        [](const Resp& r) { return std::vector<const api::FrameData*>{&r.color_frame()}; });
  } else if (kind == "depth") {
    using Resp = api::GetDepthImageStreamCommand_Feedback;
    streamCall<Resp, api::GetDepthImageStreamCommand_Request>(
        ctx, a, "GetDepthImageStream", [](auto& stub, auto& c) { return stub.GetDepthImageStream(&c); },
        [](const Resp& r) { return std::vector<const api::FrameData*>{&r.depth_frame()}; });
  } else if (kind == "rgbd") {
    using Resp = api::GetRGBDImagesStreamCommand_Feedback;
    streamCall<Resp, api::GetRGBDImagesStreamCommand_Request>(
        ctx, a, "GetRGBDImagesStream", [](auto& stub, auto& c) { return stub.GetRGBDImagesStream(&c); },
        [](const Resp& r) {
          // Colour comes first, so files[0] is FILE and files[1] is FILE-depth, matching the paths
          // built in streamCall.
          return std::vector<const api::FrameData*>{&r.color_frame(), &r.depth_frame()};
        });
  } else {
    throw UsageError("'" + kind + "' is not rgb, depth or rgbd");
  }
}

}  // namespace

Service cameraService() {
  using S = api::CameraService::Stub;
  // "cam" is an alias, so "tovakctl cam status head_camera" reaches the same calls.
  Service s{"camera", {"cam"}, "colour and depth cameras: state, images, recording, H.264 streams", {}};
  s.calls.push_back(
      Call{"status",
           "GetStatus",
           "<device-id>",
           "state of the camera (opened, streaming, recording, size, fps)",
           "",
           "tovakctl camera status head_camera",
           {},
           [](Context& ctx, const Args& a) {
             auto req = client::request<api::GetCameraStateCommand_Request>(a.need(0, "<device-id>"));
             a.atMost(1);
             api::GetCameraStateCommand_Feedback r;
             if (!unary(ctx, "GetStatus", r, &S::GetStatus, req)) return;
             const auto& st = r.state();
             auto yn = [](bool b) { return std::string(b ? "yes" : "no"); };
             Table t({"FIELD", "VALUE"});
             t.row({"initialized", yn(st.is_initialized())});
             t.row({"opened", yn(st.is_opened())});
             t.row({"streaming", yn(st.is_streaming())});
             t.row({"recording", yn(st.is_recording())});
             // The error row joins the flag and any message, e.g. "yes: message", or just "no"
             // when the message is empty.
             t.row({"error", yn(st.is_error()) + (st.error_message().empty() ? "" : ": " + st.error_message())});
             t.row({"size", fmt("%dx%d px", st.width(), st.height())});
             t.row({"rate", fmt("%d fps", st.fps())});
             t.print(std::cout);
           }});
  s.calls.push_back(idOnly("start", "StartCamera", "<device-id>",
                           "starts the camera (needed before images and streams)", "tovakctl camera start head_camera",
                           &S::StartCamera, "ok: camera started"));
  s.calls.push_back(idOnly("stop", "StopCamera", "<device-id>", "stops the camera", "tovakctl camera stop head_camera",
                           &S::StopCamera, "ok: camera stopped"));
  // rgb, depth and rgbd share these options. --swap-rb is accepted for depth too but changes
  // nothing there, since imageCall passes false for depth frames.
  const std::vector<OptionDef> image_opts = {
      outputOpt("write the image to FILE (format from the extension: .png keeps 16-bit depth; float depth needs "
                ".tiff or .pfm)"),
      {"swap-rb", "", "exchange red and blue before writing (for cameras that send R,G,B order)"}};
  s.calls.push_back(Call{"rgb", "GetRGBImage", "<device-id> [-o FILE]",
                         "one colour image: prints size, type and intrinsics, and writes it with -o", "",
                         "tovakctl camera rgb head_camera -o colour.png", image_opts,
                         [](Context& ctx, const Args& a) { imageCall(ctx, a, "rgb"); }});
  s.calls.push_back(Call{"depth", "GetDepthImage", "<device-id> [-o FILE]",
                         "one depth image: prints size, type, value range and intrinsics; -o writes it",
                         "A U16C1 depth image is written as a 16-bit PNG: each pixel holds the camera's\n"
                         "raw depth value (millimetres on the simulated depth camera).",
                         "tovakctl camera depth chest_camera -o depth.png", image_opts,
                         [](Context& ctx, const Args& a) { imageCall(ctx, a, "depth"); }});
  s.calls.push_back(Call{"rgbd", "GetRGBDImages", "<device-id> [-o FILE]",
                         "a colour and a depth image taken together; -o FILE writes FILE and FILE-depth",
                         "With -o rgbd.png the colour image goes to rgbd.png, the depth image to\nrgbd-depth.png.",
                         "tovakctl camera rgbd chest_camera -o rgbd.png", image_opts,
                         [](Context& ctx, const Args& a) { imageCall(ctx, a, "rgbd"); }});
  s.calls.push_back(Call{"start-recording",
                         "StartRecording",
                         "<device-id> VIDEO_PATH",
                         "records to a video file on the robot (container from the extension)",
                         "",
                         "tovakctl camera start-recording head_camera /tmp/clip.mp4",
                         {},
                         [](Context& ctx, const Args& a) {
                           auto req =
                               client::request<api::StartCameraRecordingCommand_Request>(a.need(0, "<device-id>"));
                           // This entry is built by hand rather than with idOnly because its
                           // success line repeats the video path from the request.
                           req.set_video_path(a.need(1, "VIDEO_PATH"));
                           a.atMost(2);
                           api::StartCameraRecordingCommand_Feedback r;
                           if (unary(ctx, "StartRecording", r, &S::StartRecording, req))
                             printOk(ctx, "ok: recording to " + req.video_path() + " on the robot");
                         }});
  s.calls.push_back(idOnly("stop-recording", "StopRecording", "<device-id>", "stops the recording and closes the file",
                           "tovakctl camera stop-recording head_camera", &S::StopRecording, "ok: recording stopped"));
  // The listed rpc is GetRGBImageStream, but streamDispatch picks among three stream RPCs by the
  // first argument.
  s.calls.push_back(Call{"stream",
                         "GetRGBImageStream",
                         "rgb|depth|rgbd <device-id> [-o FILE] [--frames N | --seconds S]",
                         "receives the H.264 stream; -o writes it as a raw .h264 file that ffplay plays",
                         "Without --frames or --seconds the stream runs until Ctrl-C, which ends it\n"
                         "cleanly (the file stays playable). On a terminal a progress line shows frames,\n"
                         "rate, bit rate, key frames and dropped sequence numbers; the summary goes to\n"
                         "standard error. rgbd writes the depth stream to FILE-depth (.h264 -> -depth.h264).\n"
                         "The camera must be started first. Calls GetRGBImageStream, GetDepthImageStream\n"
                         "or GetRGBDImagesStream.",
                         "tovakctl camera stream rgb head_camera -o clip.h264 --seconds 5",
                         {outputOpt("write the encoded frames to FILE (H.264 Annex B)"),
                          {"frames", "N", "stop after N frames"},
                          {"seconds", "S", "stop after S seconds"}},
                         streamDispatch});
  return s;
}

}  // namespace tovakctl
