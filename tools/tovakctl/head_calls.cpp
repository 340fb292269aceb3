/*
 * Defines the head subcommands: one-shot poses, a paced pose stream read from a file, and unary
 * calls that take only a device id. Poses come from text through parsePose, as JSON or as dotted
 * FIELD=VALUE pairs, and readPoseFile applies it line by line. streamPoses writes poses on a timer
 * from the main thread while a second thread reads the head's per-pose acknowledgements, and an
 * Interrupt lets Ctrl-C cut both the sleep and the call short. Afterwards the reader's error text,
 * the call status and the sent and acknowledged counts decide what is reported.
 */
#include <google/protobuf/util/json_util.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "calls.h"
#include "tovak/api/biohead_service.grpc.pb.h"

namespace tovakctl {

namespace api = tovak::api;
using Clock = std::chrono::steady_clock;

namespace {

// Used once, for the first pose of streamPoses; every later pose follows at 1/rate steps from it.
constexpr auto kFirstPoseDelay = std::chrono::milliseconds(120);
// The head applies at most one pose per 100 ms, measured on its side; a
// period a little longer than that survives network jitter.
constexpr double kDefaultRate = 9.0;

// One pose from text: a JSON object in protobuf's mapping, or blank-separated
// FIELD=VALUE pairs with dotted field paths.
api::FacialExpression parsePose(const std::vector<std::string>& words, const std::string& where) {
  api::FacialExpression e;
  // JSON only when the whole pose is one word starting with '{'; readPoseFile passes such a line
  // whole, so blanks inside the JSON are allowed.
  if (words.size() == 1 && !words[0].empty() && words[0][0] == '{') {
    const auto st = google::protobuf::util::JsonStringToMessage(words[0], &e);
    if (!st.ok()) throw UsageError(where + "not a FacialExpression: " + std::string(st.message()));
    return e;
  }
  for (const auto& w : words) {
    auto [k, v] = splitKeyValue(w, "FIELD=VALUE");
    try {
      // Errors are rethrown with where prepended; both callers pass an empty prefix and add their
      // own context.
      setFieldByPath(e, k, v);
    } catch (const UsageError& err) {
      throw UsageError(where + err.what());
    }
  }
  return e;
}

// The pose file: one pose per line, '#' starts a comment line.
std::vector<api::FacialExpression> readPoseFile(const std::string& path) {
  // f_in outlives the loop that reads through in; the path "-" reads standard input instead.
  std::ifstream f_in;
  std::istream* in = &std::cin;
  if (path != "-") {
    f_in.open(path);
    if (!f_in) throw LocalError("cannot read pose file " + path);
    in = &f_in;
  }
  std::vector<api::FacialExpression> poses;
  std::string line;
  // n counts every line read, blank and comment lines included, so errors name the file's real
  // line, e.g. "smile.poses:3: ...".
  for (int n = 1; std::getline(*in, line); ++n) {
    // A line holding only blanks, tabs or a carriage return counts as empty.
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::vector<std::string> words;
    // JSON lines are kept whole from the first non-blank character; other lines are split on
    // whitespace.
    if (line[first] == '{') {
      words.push_back(line.substr(first));
    } else {
      std::istringstream ws(line);
      for (std::string w; ws >> w;) words.push_back(w);
    }
    try {
      poses.push_back(parsePose(words, ""));
    } catch (const UsageError& e) {
      // The fault lies in the file, not the command line, so it becomes a LocalError carrying path
      // and line.
      throw LocalError(path + ":" + std::to_string(n) + ": " + e.what());
    }
  }
  // A file of only comments and blank lines is refused before any connection is made.
  if (poses.empty()) throw LocalError("pose file " + path + " holds no pose");
  return poses;
}

void streamPoses(Context& ctx, const Args& a) {
  const std::string id = a.need(0, "<device-id>");
  const std::string path = a.need(1, "POSE_FILE");
  a.atMost(2);
  const double rate = a.getDouble("rate", kDefaultRate);
  const long repeat = a.getInt("repeat", 1);
  // Rates from just above 0 up to 1000 Hz are accepted; --rate 5 gives a period of 200 ms.
  if (rate <= 0 || rate > 1000) throw UsageError("--rate must be more than 0 and at most 1000 Hz");
  if (repeat < 1) throw UsageError("--repeat must be at least 1");
  // The file is read before connecting, so a bad file fails without opening a stream.
  const auto poses = readPoseFile(path);

  api::BioHeadService::Stub stub(ctx.channel());
  grpc::ClientContext c;
  ctx.authorize(c);
  auto stream = stub.StreamExpression(&c);
  // Cancelling the context makes a pending Write or Read return false, stopping both threads.
  Interrupt stop([&c] { c.TryCancel(); });

  // Acknowledgements arrive while poses are still being sent.
  std::atomic<long> acked{0};
  std::string error;
  // Reads on its own thread while the main thread writes; JSON prints every feedback, the first
  // with success=false records its message and stops reading, and acked counts only successful
  // ones.
  std::thread reader([&] {
    api::StreamFacialExpression_Feedback r;
    while (stream->Read(&r)) {
      if (ctx.json) printJson(r);
      if (!r.header().success()) {
        error = r.header().error_message();
        break;
      }
      ++acked;
    }
  });

  // The period as a steady_clock duration: 9 Hz gives about 111 ms, just over the head's 100 ms.
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  long sent = 0;
  bool refused = false;
  // The head drops every pose that arrives within 100 ms of the stream's
  // start, so the first one waits a little longer than that.
  auto next = Clock::now() + kFirstPoseDelay;
  // Rounds stop early once a write was refused or the call cancelled; --repeat 2 with a 3-pose
  // file sends up to 6 poses.
  for (long round = 0; round < repeat && !refused && !stop.cancelled(); ++round) {
    for (const auto& pose : poses) {
      // Returns false when a cancel wakes it, so no pose goes out after an interrupt.
      if (!stop.sleepUntil(next)) break;
      auto req = client::request<api::StreamFacialExpression_Request>(id);
      *req.mutable_expr() = pose;
      // A failed Write means the stream has ended on the server's side, for example after an
      // emergency stop.
      if (!stream->Write(req)) {
        refused = true;
        break;
      }
      ++sent;
      // Advancing from the previous deadline rather than from now keeps the average rate when a
      // write is slow.
      next += period;
    }
  }
  // A cancelled stream takes no more writes; otherwise WritesDone tells the server no more poses
  // follow.
  if (!stop.cancelled()) stream->WritesDone();
  // Joined before Finish and before error and acked are read, so the reader's last writes are
  // seen.
  reader.join();
  const grpc::Status st = stream->Finish();
  // The head's own refusal text is reported in preference to the call status.
  if (!error.empty()) throw CallFailed("StreamExpression failed: " + error);
  checkStatus(st, "StreamExpression", stop.cancelled());
  const long total = static_cast<long>(poses.size()) * repeat;
  if (refused)
    throw CallFailed(fmt("StreamExpression ended by the server after %ld of %ld poses (emergency stop?)", sent, total));
  // Human summary only; when fewer poses are acknowledged than sent, e.g. 5 of 10 at 20 Hz, the
  // hint about the 100 ms limit is appended.
  if (!ctx.json)
    std::cout << fmt("sent %ld of %ld poses at %g Hz, %ld applied%s", sent, total, rate, acked.load(),
                     stop.interrupted() ? " (interrupted)" : "")
              << (acked < sent ? " (the head applies at most one pose every 100 ms)" : "") << '\n';
}

// The unary head calls that take only the device id.
template <class Req, class Resp>
Call simple(const std::string& name, const std::string& rpc, const std::string& summary,
            grpc::Status (api::BioHeadService::Stub::*method)(grpc::ClientContext*, const Req&, Resp*)) {
  // The help example uses the device id "head" and the call prints "ok" on success.
  return idOnly(name, rpc, "<device-id>", summary, "tovakctl head " + name + " head", method, "ok");
}

// Lists every leaf field path of FacialExpression for the help, each indented by two spaces,
// starting a new line before one would pass 76 columns.
std::string fieldList() {
  std::string s;
  int col = 0;
  for (const auto& p : leafPaths(api::FacialExpression::descriptor())) {
    if (col + p.size() > 76) {
      s += "\n";
      col = 0;
    }
    s += "  " + p;
    col += static_cast<int>(p.size()) + 2;
  }
  return s;
}

}  // namespace

Service headService() {
  Service s{"head",
            {"biohead", "face"},
            "the animatronic face: poses, pose streams, expressions, speech, emergency stop",
            {}};
  s.calls.push_back(Call{"set",
                         "SetExpression",
                         "<device-id> FIELD=VALUE... | <device-id> JSON",
                         "sets one face pose (eyebrows, eyelids, eyeballs, nose, upper and lower lip)",
                         "Fields not named are sent as 0. The lips' left_lip/right_lip and the jaw are\n"
                         "applied by `head stream` only. A single argument starting with '{' is read as\n"
                         "a FacialExpression in JSON. Fields:\n" +
                             fieldList(),
                         "tovakctl head set head eyebrow.left_outside_y=0.3 eyebrow.right_outside_y=0.3",
                         {},
                         [](Context& ctx, const Args& a) {
                           auto req = client::request<api::SetFacialExpression_Request>(a.need(0, "<device-id>"));
                           if (a.pos.size() < 2) throw UsageError("missing FIELD=VALUE");
                           *req.mutable_expression() = parsePose({a.pos.begin() + 1, a.pos.end()}, "");
                           api::SetFacialExpression_Feedback r;
                           if (unary(ctx, "SetExpression", r, &api::BioHeadService::Stub::SetExpression, req))
                             printOk(ctx, "ok: pose set");
                         }});
  s.calls.push_back(
      Call{"stream",
           "StreamExpression",
           "<device-id> POSE_FILE [--rate HZ] [--repeat N]",
           "sends the poses of a file at a chosen rate (default 9 Hz)",
           "POSE_FILE (or - for standard input) holds one pose per line, either as\n"
           "FIELD=VALUE pairs separated by blanks (the fields of `head set`), or as a JSON\n"
           "object in protobuf's mapping; empty lines and lines starting with # are\n"
           "skipped. Each pose is complete: fields not named are 0. Example lines:\n"
           "  eyebrow.left_outside_y=0.4 jaw.y=0.2 mouth.left_lip.corner_y=0.1\n"
           "  {\"jaw\": {\"y\": 0.3}, \"eyelid\": {\"left_upper_y\": 0.5}}\n"
           "The head applies at most one pose every 100 ms and answers each applied pose:\n"
           "up to about 9 Hz every pose is applied, faster rates see poses dropped (the\n"
           "summary counts them). The first pose goes out 120 ms after the stream opens,\n"
           "as the head drops poses that arrive sooner. An emergency stop ends the\n"
           "stream (exit 2).",
           "tovakctl head stream head smile.poses --rate 5",
           {{"rate", "HZ", "poses per second (default 9)"}, {"repeat", "N", "send the file N times (default 1)"}},
           streamPoses});
  // Each of these takes only the device id, through idOnly.
  s.calls.push_back(simple("status", "GetSystemStatus",
                           "succeeds when the head is registered (the head is not contacted)",
                           &api::BioHeadService::Stub::GetSystemStatus));
  s.calls.push_back(simple("estop", "EmergencyStop", "stops every actuator; running pose streams end",
                           &api::BioHeadService::Stub::EmergencyStop));
  s.calls.push_back(simple("speak-start", "SpeakStart", "starts the speaking motion of jaw and lips",
                           &api::BioHeadService::Stub::SpeakStart));
  s.calls.push_back(
      simple("speak-stop", "SpeakStop", "stops the speaking motion", &api::BioHeadService::Stub::SpeakStop));
  s.calls.push_back(simple("happy", "Happy", "built-in expression: happy", &api::BioHeadService::Stub::Happy));
  s.calls.push_back(
      simple("surprise", "Surprise", "built-in expression: surprised", &api::BioHeadService::Stub::Surprise));
  s.calls.push_back(
      simple("tired", "ExpressionTired", "built-in expression: tired", &api::BioHeadService::Stub::ExpressionTired));
  s.calls.push_back(
      simple("angry", "ExpressionAngry", "built-in expression: angry", &api::BioHeadService::Stub::ExpressionAngry));
  s.calls.push_back(simple("sadness", "ExpressionSadness", "built-in expression: sadness",
                           &api::BioHeadService::Stub::ExpressionSadness));
  s.calls.push_back(
      simple("yawn", "ExpressionYawn", "built-in expression: yawn", &api::BioHeadService::Stub::ExpressionYawn));
  return s;
}

}  // namespace tovakctl
