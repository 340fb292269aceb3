/*
 * Defines the hand subcommands: a status table, four setters that share one request path, a preset
 * selector, and a tactile reader that prints a table, a heat map or a live stream. Setters get
 * their help from setter and their body from setCall, which parses DOF=VALUE pairs, makes the
 * unary call and prints an ok line. The live view opens a bidirectional stream, sends one request,
 * then redraws each frame until Ctrl-C, a frame limit or the server ends it. With --json every
 * response is printed as JSON instead of the human form.
 */
#include <iostream>

#include "calls.h"
#include "heatmap.h"
#include "tovak/api/dexhand_service.grpc.pb.h"

namespace tovakctl {

namespace api = tovak::api;

namespace {

// DOF=VALUE arguments into FreedomValue entries, in the order given.
template <class Req>
void addValues(Req& req, const Args& a) {
  // Position 0 is the device id, so at least one DOF=VALUE must follow it; every later argument is
  // one pair.
  if (a.pos.size() < 2) throw UsageError("missing DOF=VALUE");
  for (size_t i = 1; i < a.pos.size(); ++i) {
    auto [dof, value] = splitKeyValue(a.pos[i], "DOF=VALUE");
    // Pairs keep their command-line order; a DOF named twice yields two entries.
    auto* v = req.add_values();
    // The id and value are narrowed to the int and float that the FreedomValue fields take.
    v->set_id(static_cast<int>(parseInt(dof, a.pos[i])));
    v->set_value(static_cast<float>(parseDouble(value, a.pos[i])));
  }
}

// Shared body of the four setters: builds the request from the device id and the pairs, calls the
// method on its own stub, and reports the count, e.g. 2=0.7 3=0.5 prints "ok: angles set for 2
// DOF(s)".
template <class Req, class Resp>
void setCall(Context& ctx, const Args& a, const std::string& rpc,
             grpc::Status (api::DexHandService::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
             const char* quantity) {
  auto req = client::request<Req>(a.need(0, "<device-id>"));
  addValues(req, a);
  Resp r;
  // unary returns false under --json, after it has printed the response, so the ok line appears
  // only in the human form.
  if (unary(ctx, rpc, r, method, req)) printOk(ctx, fmt("ok: %s set for %d DOF(s)", quantity, req.values_size()));
}

Call setter(const std::string& name, const std::string& rpc, const std::string& quantity, int factor,
            const std::string& example, std::function<void(Context&, const Args&)> run) {
  return Call{name,
              rpc,
              "<device-id> DOF=VALUE...",
              "commands " + quantity + " of the named DOFs (0-5); the others keep theirs",
              fmt("The hand receives VALUE x %d, truncated to an integer; DOFs not named are\n"
                  "sent as -1 (no new value).",
                  factor),
              example,
              {},
              std::move(run)};
}

// One row per sensor with statistics over all its cells; lo and hi start from the first value
// (while n is 0), so all-negative readings still give a correct minimum and maximum.
void printSensorTable(const google::protobuf::RepeatedPtrField<api::SensorData>& sensors) {
  Table t({"PART", "NAME", "SIZE", "MIN", "MAX", "MEAN", "SUM"}, {false, false, true, true, true, true, true});
  for (const auto& s : sensors) {
    long sum = 0, n = 0;
    int lo = 0, hi = 0;
    for (const auto& row : s.data())
      for (int v : row.values()) {
        lo = n ? std::min(lo, v) : v;
        hi = n ? std::max(hi, v) : v;
        sum += v;
        ++n;
      }
    // A sensor without cells shows "-" for MIN, MAX and MEAN but 0 for SUM; for cells 1, 2 and 4
    // the mean is 7/3, printed as 2.3.
    t.row({partName(s), s.sensor_name(), fmt("%dx%d", s.rows(), s.cols()), n ? std::to_string(lo) : "-",
           n ? std::to_string(hi) : "-", n ? fmt("%.1f", static_cast<double>(sum) / static_cast<double>(n)) : "-",
           std::to_string(sum)});
  }
  t.print(std::cout);
}

// Follows GetSensorDataStream until Ctrl-C, the --frames limit or the server ends it; any end not
// caused by a cancel here is reported as a failure.
void tactileStream(Context& ctx, const Args& a, const std::string& id) {
  // Without --frames max_frames is 0, meaning no limit; an explicit 0 or a negative count is
  // refused.
  const long max_frames = a.getInt("frames", 0);
  if (a.has("frames") && max_frames <= 0) throw UsageError("--frames must be at least 1");
  api::DexHandService::Stub stub(ctx.channel());
  grpc::ClientContext c;
  // authorize rather than prepare: the stream needs the token but no per-call deadline, which
  // would end it after the timeout.
  ctx.authorize(c);
  auto stream = stub.GetSensorDataStream(&c);
  // Cancelling this ClientContext makes the pending Read return false, which ends the loop below.
  Interrupt stop([&c] { c.TryCancel(); });
  auto req = client::request<api::GetSensorDataStreamCommand_Request>(id);
  // One request starts the flow of frames; WritesDone closes the sending side since nothing more
  // is written.
  stream->Write(req);
  stream->WritesDone();

  // File descriptor 1 is standard output; redrawing in place is done only when it is a terminal.
  const bool tty = isTerminal(1);
  HeatMap map;
  long frames = 0;
  api::GetSensorDataStreamCommand_Feedback r;
  if (tty && !ctx.json) std::cout << "\x1b[2J\x1b[?25l";  // clear, hide the cursor while redrawing
  while (stream->Read(&r)) {
    ++frames;
    if (ctx.json) {
      printJson(r);
    } else {
      // On a terminal ESC[H moves the cursor home so each frame overwrites the last; otherwise
      // frames are separated by an empty line, with none before the first.
      std::cout << (tty ? "\x1b[H" : (frames > 1 ? "\n" : "")) << map.render(r.sensor(), frames)
                << (tty ? "Ctrl-C stops\x1b[K\n" : "") << std::flush;
    }
    // Frame limit reached: cancel the call so the server stops sending.
    if (max_frames > 0 && frames >= max_frames) {
      stop.cancelNow();
      break;
    }
  }
  // After a cancel the remaining messages are read off until Read fails, so the stream is fully
  // read before Finish.
  if (stop.cancelled())
    while (stream->Read(&r)) {
    }
  // Restores the cursor hidden at the start; this runs before any of the errors below are thrown.
  if (tty && !ctx.json) std::cout << "\x1b[?25h" << std::flush;
  const grpc::Status st = stream->Finish();
  // The flag tells checkStatus that this side cancelled the call.
  checkStatus(st, "GetSensorDataStream", stop.cancelled());
  // The stream sends no error message: a hand it cannot find ends it at once.
  if (frames == 0 && !stop.cancelled())
    throw CallFailed("GetSensorDataStream failed: the server ended the stream without data (is '" + id +
                     "' a hand? `tovakctl list` shows the devices)");
  // A server-ended stream that did deliver frames is still a failure, as the stream is meant to
  // run until cancelled.
  if (!stop.cancelled()) throw CallFailed(fmt("GetSensorDataStream ended by the server after %ld frames", frames));
  // The summary goes to standard error, apart from the frames and JSON lines on standard output.
  std::cerr << fmt("GetSensorDataStream: %ld frames%s\n", frames, stop.interrupted() ? " (interrupted)" : "");
}

}  // namespace

Service handService() {
  using S = api::DexHandService::Stub;
  Service s{"hand", {"dexhand"}, "the six-DOF dexterous hands and their tactile sensors", {}};
  s.calls.push_back(Call{"status",
                         "GetStatus",
                         "<device-id>",
                         "state of the six DOFs, in the hand's own integer units",
                         "",
                         "tovakctl hand status left_hand",
                         {},
                         [](Context& ctx, const Args& a) {
                           auto req = client::request<api::GetDexHandStateCommand_Request>(a.need(0, "<device-id>"));
                           a.atMost(1);
                           api::GetDexHandStateCommand_Feedback r;
                           // Under --json the response has been printed already and nothing more
                           // follows.
                           if (!unary(ctx, "GetStatus", r, &S::GetStatus, req)) return;
                           std::cout << "initialized: " << (r.state().is_initialized() ? "yes" : "no") << '\n';
                           Table t({"DOF", "ANGLE", "POSITION", "SPEED", "FORCE", "CURRENT", "TEMP", "ERROR"},
                                   {true, true, true, true, true, true, true, false});
                           for (const auto& d : r.state().hands()) {
                             // ERROR column: the numeric code followed by each message the hand
                             // reports for that DOF.
                             std::string err = std::to_string(d.error());
                             for (const auto& m : d.error_message()) err += " " + m;
                             t.row({std::to_string(d.dof_id()), std::to_string(d.angle()), std::to_string(d.position()),
                                    std::to_string(d.speed()), std::to_string(d.force()), std::to_string(d.current()),
                                    std::to_string(d.temperature()), err});
                           }
                           t.print(std::cout);
                         }});
  // The factors 1000, 2000, 3000 and 1000 go only into the help; setCall sends each VALUE as
  // typed, as a float.
  s.calls.push_back(
      setter("set-angles", "SetDexHandAngle", "angles", 1000, "tovakctl hand set-angles left_hand 2=0.7 3=0.5",
             [](Context& ctx, const Args& a) { setCall(ctx, a, "SetDexHandAngle", &S::SetDexHandAngle, "angles"); }));
  s.calls.push_back(setter(
      "set-positions", "SetDexHandPos", "actuator positions", 2000, "tovakctl hand set-positions left_hand 0=0.2 1=0.2",
      [](Context& ctx, const Args& a) { setCall(ctx, a, "SetDexHandPos", &S::SetDexHandPos, "positions"); }));
  s.calls.push_back(setter(
      "set-force", "SetDexHandForce", "force limits", 3000, "tovakctl hand set-force left_hand 0=0.1 1=0.1",
      [](Context& ctx, const Args& a) { setCall(ctx, a, "SetDexHandForce", &S::SetDexHandForce, "force limits"); }));
  s.calls.push_back(
      setter("set-speed", "SetDexHandSpeed", "speeds", 1000, "tovakctl hand set-speed left_hand 2=0.5",
             [](Context& ctx, const Args& a) { setCall(ctx, a, "SetDexHandSpeed", &S::SetDexHandSpeed, "speeds"); }));
  s.calls.push_back(Call{"preset",
                         "SetDexHandPresetAct",
                         "<device-id> PRESETACTID",
                         "selects a numbered preset action",
                         "",
                         "tovakctl hand preset left_hand 1",
                         {},
                         [](Context& ctx, const Args& a) {
                           auto req =
                               client::request<api::SetDexHandPresetActCommand_Request>(a.need(0, "<device-id>"));
                           // The second positional argument is the preset number; atMost(2) then
                           // rejects anything after it.
                           req.set_presetactid(static_cast<int>(parseInt(a.need(1, "PRESETACTID"), "PRESETACTID")));
                           a.atMost(2);
                           api::SetDexHandPresetActCommand_Feedback r;
                           if (unary(ctx, "SetDexHandPresetAct", r, &S::SetDexHandPresetAct, req))
                             printOk(ctx, fmt("ok: preset action %d selected", req.presetactid()));
                         }});
  s.calls.push_back(Call{"tactile",
                         "GetSensorData",
                         "<device-id> [--map] [--stream [--frames N]]",
                         "the 17 tactile matrices: a table once, a heat map with --map, live with --stream",
                         "--stream redraws the heat map about 30 times a second until Ctrl-C (or N\n"
                         "frames); the colour scale grows with the largest reading seen. Calls\n"
                         "GetSensorData, or GetSensorDataStream with --stream.",
                         "tovakctl hand tactile left_hand --stream",
                         {{"map", "", "draw the matrices as a heat map"},
                          {"stream", "", "follow the readings live (GetSensorDataStream)"},
                          {"frames", "N", "with --stream: stop after N frames"}},
                         [](Context& ctx, const Args& a) {
                           const std::string id = a.need(0, "<device-id>");
                           a.atMost(1);
                           // --stream takes over entirely: --map is not consulted there, as the
                           // stream always draws a heat map or JSON.
                           if (a.has("stream")) return tactileStream(ctx, a, id);
                           // --frames without --stream is refused rather than ignored.
                           if (a.has("frames")) throw UsageError("--frames needs --stream");
                           auto req = client::request<api::GetSensorDataCommand_Request>(id);
                           api::GetSensorDataCommand_Feedback r;
                           if (!unary(ctx, "GetSensorData", r, &S::GetSensorData, req)) return;
                           if (a.has("map"))
                             std::cout << HeatMap().render(r.sensor(), 1);
                           else
                             printSensorTable(r.sensor());
                         }});
  return s;
}

}  // namespace tovakctl
