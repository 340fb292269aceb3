/*
 * Builds the command tables of three services: speaker playback, microphone recording and a
 * liveness probe of the server. Each Call entry pairs a command-line name, the RPC, help text and
 * an example with a run function. Most run functions come from idOnly, which sends a request
 * carrying the device id and prints a fixed line on success. The status, get-volume and touch
 * entries read their answers themselves. Speaker and microphone share the volume helpers below,
 * which accept any request or stub type that has the methods they call.
 */
#include <iostream>

#include "calls.h"
#include "tovak/api/hlc_service.grpc.pb.h"
#include "tovak/api/microphone_service.grpc.pb.h"
#include "tovak/api/speaker_service.grpc.pb.h"

namespace tovakctl {

namespace api = tovak::api;

namespace {

// Renders a state flag for the status tables as "yes" or "no".
std::string yn(bool b) { return b ? "yes" : "no"; }

// Fills the volume of a SetVolume request of either service from the second positional argument,
// parsed as an integer; the first argument is the device id. atMost(2) then admits nothing after
// the volume.
template <class Req>
void volumeArg(Req& req, const Args& a) {
  req.set_volume(static_cast<int>(parseInt(a.need(1, "VOLUME"), "VOLUME")));
  a.atMost(2);
}

// Makes the get-volume entry for either service. Stub, Req and Resp are deduced from the member
// pointer, so one body serves both speaker and microphone. The lambda captures the example and the
// method by value because the returned Call outlives this function. It prints "volume N" only when
// unary reports success.
template <class Stub, class Req, class Resp>
Call getVolume(const std::string& example, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*)) {
  return Call{
      "get-volume", "GetVolume", "<device-id>", "reads the volume", "", example, {}, [=](Context& ctx, const Args& a) {
        auto req = client::request<Req>(a.need(0, "<device-id>"));
        a.atMost(1);
        Resp r;
        if (unary(ctx, "GetVolume", r, method, req)) std::cout << "volume " << r.volume() << '\n';
      }};
}

}  // namespace

Service speakerService() {
  using S = api::SpeakerService::Stub;
  // The empty braces are the alias list (none for the speaker) and the call list, which the pushes
  // below fill.
  Service s{"speaker", {}, "audio playback of files that lie on the robot", {}};
  s.calls.push_back(Call{"status",
                         "GetStatus",
                         "<device-id>",
                         "state of the speaker",
                         "",
                         "tovakctl speaker status speaker",
                         {},
                         [](Context& ctx, const Args& a) {
                           // The device id is the first positional argument, and atMost(1) allows
                           // no other.
                           auto req = client::request<api::GetSpeakerStateCommand_Request>(a.need(0, "<device-id>"));
                           a.atMost(1);
                           api::GetSpeakerStateCommand_Feedback r;
                           if (!unary(ctx, "GetStatus", r, &S::GetStatus, req)) return;
                           Table t({"FIELD", "VALUE"});
                           t.row({"initialized", yn(r.state().is_initialized())});
                           t.row({"running", yn(r.state().is_running())});
                           // The row labelled playing reports the state's is_decoding flag.
                           t.row({"playing", yn(r.state().is_decoding())});
                           t.row({"paused", yn(r.state().is_paused())});
                           t.row({"volume", std::to_string(r.state().volume())});
                           t.print(std::cout);
                         }});
  // fill reads the path as the second argument and stops at two, so a path containing spaces must
  // reach the program as one shell word.
  s.calls.push_back(idOnly("play", "PlayAudio", "<device-id> AUDIO_PATH", "plays an audio file that lies on the robot",
                           "tovakctl speaker play speaker /usr/share/sounds/alsa/Front_Center.wav", &S::PlayAudio,
                           "ok: playing", [](auto& req, const Args& a) {
                             req.set_audio_path(a.need(1, "AUDIO_PATH"));
                             a.atMost(2);
                           }));
  s.calls.push_back(idOnly("stop", "StopPlayback", "<device-id>", "stops playback", "tovakctl speaker stop speaker",
                           &S::StopPlayback, "ok: stopped"));
  s.calls.push_back(idOnly("pause", "PausePlayback", "<device-id>", "pauses playback", "tovakctl speaker pause speaker",
                           &S::PausePlayback, "ok: paused"));
  s.calls.push_back(idOnly("resume", "ResumePlayback", "<device-id>", "resumes paused playback",
                           "tovakctl speaker resume speaker", &S::ResumePlayback, "ok: resumed"));
  // The volume is sent as given; the help text calls it the speaker's own scale, and no range is
  // checked here.
  s.calls.push_back(idOnly("set-volume", "SetVolume", "<device-id> VOLUME",
                           "sets the output volume (the speaker's scale)", "tovakctl speaker set-volume speaker 60",
                           &S::SetVolume, "ok: volume set", [](auto& req, const Args& a) { volumeArg(req, a); }));
  s.calls.push_back(getVolume("tovakctl speaker get-volume speaker", &S::GetVolume));
  return s;
}

Service micService() {
  using S = api::MicPhoneService::Stub;
  // "microphone" is an alias of "mic", so "tovakctl microphone status microphone" reaches the same
  // calls.
  Service s{"mic", {"microphone"}, "recording into files on the robot", {}};
  s.calls.push_back(Call{"status",
                         "GetStatus",
                         "<device-id>",
                         "state of the microphone",
                         "",
                         "tovakctl mic status microphone",
                         {},
                         [](Context& ctx, const Args& a) {
                           auto req = client::request<api::GetMicStateCommand_Request>(a.need(0, "<device-id>"));
                           a.atMost(1);
                           api::GetMicStateCommand_Feedback r;
                           if (!unary(ctx, "GetStatus", r, &S::GetStatus, req)) return;
                           Table t({"FIELD", "VALUE"});
                           t.row({"initialized", yn(r.state().is_initialized())});
                           t.row({"running", yn(r.state().is_running())});
                           t.row({"recording", yn(r.state().is_recording())});
                           t.row({"volume", std::to_string(r.state().volume())});
                           // An empty error message is shown as "-" so that the VALUE column is
                           // never blank.
                           t.row({"error", r.state().error_message().empty() ? "-" : r.state().error_message()});
                           t.print(std::cout);
                         }});
  // The file path is the second argument; the summary text says the robot picks the format from
  // its extension.
  s.calls.push_back(idOnly("start-record", "StartRecord", "<device-id> FILE_PATH",
                           "starts the microphone and records into a file on the robot (format from the extension)",
                           "tovakctl mic start-record microphone /tmp/take.wav", &S::StartRecord, "ok: recording",
                           [](auto& req, const Args& a) {
                             req.set_file_path(a.need(1, "FILE_PATH"));
                             a.atMost(2);
                           }));
  s.calls.push_back(idOnly("stop-record", "StopRecord", "<device-id>", "stops the recording and closes the file",
                           "tovakctl mic stop-record microphone", &S::StopRecord, "ok: recording stopped"));
  s.calls.push_back(idOnly("pause-record", "PauseRecord", "<device-id>",
                           "pauses the recording (the pause is left out of the file)",
                           "tovakctl mic pause-record microphone", &S::PauseRecord, "ok: paused"));
  s.calls.push_back(idOnly("resume-record", "ResumeRecord", "<device-id>", "resumes a paused recording",
                           "tovakctl mic resume-record microphone", &S::ResumeRecord, "ok: resumed"));
  s.calls.push_back(idOnly("set-volume", "SetVolume", "<device-id> VOLUME",
                           "sets the input volume (the microphone's scale)", "tovakctl mic set-volume microphone 80",
                           &S::SetVolume, "ok: volume set", [](auto& req, const Args& a) { volumeArg(req, a); }));
  s.calls.push_back(getVolume("tovakctl mic get-volume microphone", &S::GetVolume));
  return s;
}

Service hlcService() {
  // Unlike the speaker and microphone entries, the probe names no device.
  Service s{"hlc", {}, "liveness probe of the server", {}};
  s.calls.push_back(Call{"touch",
                         "touch",
                         "",
                         "answers at once when the server is up; prints the round trip",
                         "",
                         "tovakctl hlc touch",
                         {},
                         [](Context& ctx, const Args& a) {
                           // atMost(0): touch takes no positional argument at all.
                           a.atMost(0);
                           api::HlcService::Stub stub(ctx.channel());
                           api::Touch_Request req;
                           // Marks the caller as "tovakctl" in the touch request.
                           req.mutable_touch()->set_client("tovakctl");
                           api::Touch_Response r;
                           // The clock starts after the stub and the request are built, so the
                           // printed time covers the unary call alone. steady_clock is used so
                           // that changes to the system clock cannot distort it.
                           const auto t0 = std::chrono::steady_clock::now();
                           // Here unary gets a lambda over the local stub instead of a member
                           // pointer; req and stub are captured by reference, and both outlive the
                           // call.
                           if (!unary(ctx, "touch", r, [&](auto* c, auto* o) { return stub.touch(c, req, o); })) return;
                           const double ms =
                               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                           // The round trip is printed with two decimals, e.g. "answered in 1.73
                           // ms", after the server's address from the context.
                           std::cout << fmt("ok: %s answered in %.2f ms", ctx.address.c_str(), ms) << '\n';
                         }});
  return s;
}

}  // namespace tovakctl
