/*
 * Builds the "robot" service of the command-line tool: each Call entry pairs a subcommand with a
 * HumanoidRobotService RPC and a handler that turns positional arguments and options into a
 * request. Every angle argument goes through parseAngle, so it accepts radians or a deg suffix.
 * One-shot moves send a single request through unary. Jogs go through jog, which can repeat the
 * same request on a fixed cadence for --hold seconds. movel and pose share getPose; movel uses it
 * to fill in the coordinates the user left out before the target is sent.
 */
#include <cmath>
#include <iostream>

#include "calls.h"
#include "tovak/api/humanoid_robot_service.grpc.pb.h"

namespace tovakctl {

namespace api = tovak::api;
using Clock = std::chrono::steady_clock;

namespace {

// Used when --vel or --acc is absent on movej and movel, and for --acc on jogs; jogs have no
// velocity default and require --vel.
constexpr double kDefaultVel = 0.5;
constexpr double kDefaultAcc = 1.0;
// About 57.2958. Dividing by it turns degrees into radians (30deg becomes 0.5236), and multiplying
// turns radians back into degrees for display.
constexpr double kDegPerRad = 180.0 / M_PI;
// Jogs stop by themselves shortly after the last call (the robot's dead-man
// window); --hold repeats the call well inside that window.
constexpr auto kJogRepeat = std::chrono::milliseconds(100);

// An angle in radians, or in degrees with a "deg" suffix ("30deg").
double parseAngle(const std::string& text, const std::string& context) {
  // The length test needs at least one character before the suffix, so "30deg" takes this branch
  // and parses "30" as degrees. The suffix is lowered before the match, so DEG and Deg work too.
  if (text.size() > 3 && lower(text.substr(text.size() - 3)) == "deg")
    return parseDouble(text.substr(0, text.size() - 3), context) / kDegPerRad;
  return parseDouble(text, context);
}

// The --vel and --acc options shared by movej and movel, with help text showing the defaults those
// handlers fall back to.
std::vector<OptionDef> motionOpts() {
  return {{"vel", "V", fmt("overall velocity (default %g)", kDefaultVel)},
          {"acc", "A", fmt("overall acceleration (default %g)", kDefaultAcc)}};
}

// Options of speedj and speedl; the Cartesian variant inserts --cart at the front so it leads the
// help listing.
std::vector<OptionDef> jogOpts(bool cartesian) {
  std::vector<OptionDef> o = {
      {"vel", "V", "jog velocity (required)"},
      {"acc", "A", fmt("acceleration (default %g)", kDefaultAcc)},
      {"dir", "DIR", "direction: " + enumNames(api::RobotJointIndexDirection_descriptor()) + " (default forward)"},
      {"hold", "S", "repeat the jog for S seconds (Ctrl-C stops); one call moves only briefly"}};
  if (cartesian) o.insert(o.begin(), {"cart", "AXIS", "axis: x, y, z, rx, ry, rz (required)"});
  return o;
}

// Runs a jog once, or repeatedly for --hold seconds.
template <class Req, class Resp>
void jog(Context& ctx, const Args& a, const std::string& rpc, const Req& req,
         grpc::Status (api::HumanoidRobotService::Stub::*method)(grpc::ClientContext*, const Req&, Resp*)) {
  // One stub serves every repetition. Req and Resp follow from the member pointer, so speedJ and
  // speedL share this code.
  api::HumanoidRobotService::Stub stub(ctx.channel());
  const double hold = a.getDouble("hold", 0);
  // An explicit --hold of 0 or less is a usage error. No --hold at all leaves hold at 0, which
  // means a single call.
  if (a.has("hold") && hold <= 0) throw UsageError("--hold must be more than 0 seconds");
  // Each call gets a fresh ClientContext, since a gRPC context serves one call only. Transport
  // errors go through checkStatus, and a reply header that reports failure throws CallFailed with
  // the robot's message, so a failing repetition ends the hold early.
  auto once = [&] {
    Resp r;
    grpc::ClientContext c;
    ctx.prepare(c);
    checkStatus((stub.*method)(&c, req, &r), rpc);
    if (!r.header().success()) throw CallFailed(rpc + " failed: " + r.header().error_message());
    return r;
  };
  if (hold <= 0) {
    Resp r = once();
    if (ctx.json) printJson(r);
    printOk(ctx, "ok: jogging (stops by itself unless repeated)");
    return;
  }
  // Converts fractional seconds into the clock's own tick, e.g. --hold 1.5 ends 1.5 s from now.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(hold));
  Interrupt stop([] {}, end);
  long calls = 0;
  // next advances by exactly kJogRepeat each round rather than from when a call finished, so calls
  // keep a steady 100 ms cadence: --hold 2 gives about 20 calls. The loop also ends when stop
  // reports cancellation or its sleep returns false.
  for (auto next = Clock::now(); Clock::now() < end && !stop.cancelled(); next += kJogRepeat) {
    Resp r = once();
    ++calls;
    if (ctx.json) printJson(r);
    // The sleep is clipped to end, so waiting for the next slot never runs past the hold's
    // deadline.
    if (!stop.sleepUntil(std::min(next + kJogRepeat, end))) break;
  }
  // Reports how many calls were made and whether an interrupt, rather than the deadline, ended the
  // loop.
  printOk(ctx, fmt("ok: jogged with %ld calls%s", calls, stop.interrupted() ? " (interrupted)" : ""));
}

// Fills r with the pose of ee in the frame of base. A transport error or a failed header throws,
// so on a normal return r holds a successful reply.
void getPose(Context& ctx, const std::string& id, const std::string& base, const std::string& ee,
             api::GetPose_Response& r) {
  api::HumanoidRobotService::Stub stub(ctx.channel());
  auto req = client::request<api::GetPose_Request>(id);
  req.set_base_link(base);
  req.set_ee_link(ee);
  grpc::ClientContext c;
  ctx.prepare(c);
  checkStatus(stub.getPose(&c, req, &r), "getPose");
  if (!r.header().success()) throw CallFailed("getPose failed: " + r.header().error_message());
}

// Positions are in metres to four decimals; orientation is in radians to four decimals and again
// in degrees to one.
std::string poseText(const api::Pose3D& p) {
  return fmt("x %.4f  y %.4f  z %.4f m   rx %.4f  ry %.4f  rz %.4f rad (%.1f, %.1f, %.1f deg)", p.x(), p.y(), p.z(),
             p.rx(), p.ry(), p.rz(), p.rx() * kDegPerRad, p.ry() * kDegPerRad, p.rz() * kDegPerRad);
}

// kOn picks the subcommand name, the stub member and the success message at compile time, so
// torque-on and torque-off come from one body.
template <bool kOn>
void torque(Context& ctx, const Args& a) {
  using S = api::HumanoidRobotService::Stub;
  idOnlyCall(ctx, a, kOn ? "torqueOn" : "torqueOff", kOn ? &S::torqueOn : &S::torqueOff,
             kOn ? "ok: torque on" : "ok: torque off (joints are not driven)");
}

}  // namespace

// The service is named robot with the alias humanoid, and its subcommands are pushed in the order
// listed below.
Service robotService() {
  Service s{
      "robot", {"humanoid"}, "the humanoid body: torque, joint and Cartesian moves, jogging, joint states, poses", {}};
  s.calls.push_back(Call{"torque-on",
                         "torqueOn",
                         "<device-id>",
                         "drives every joint again (needed after torque-off)",
                         "",
                         "tovakctl robot torque-on humanoid",
                         {},
                         torque<true>});
  s.calls.push_back(Call{"torque-off",
                         "torqueOff",
                         "<device-id>",
                         "leaves every joint without drive",
                         "",
                         "tovakctl robot torque-off humanoid",
                         {},
                         torque<false>});
  s.calls.push_back(Call{"movej", "moveJ", "<device-id> JOINT=RAD[@VEL]... [--vel V] [--acc A]",
                         "joint-space move of the named joints (others hold); returns when the move is accepted",
                         "Angles are radians, or degrees with a deg suffix (L_SHOULDER_P=30deg). @VEL sets\n"
                         "the joint's own velocity field (sent as 0 when not given). The move runs on the\n"
                         "robot after the call returns; `robot joints` shows its progress.",
                         "tovakctl robot movej humanoid L_SHOULDER_P=0.5 L_ELBOW_P=-0.8 --vel 0.3", motionOpts(),
                         [](Context& ctx, const Args& a) {
                           // Position 0 is the device id. Every later positional argument is one
                           // joint command, and at least one is required.
                           auto req = client::request<api::MoveJ_Request>(a.need(0, "<device-id>"));
                           if (a.pos.size() < 2) throw UsageError("missing JOINT=RAD");
                           for (size_t i = 1; i < a.pos.size(); ++i) {
                             auto [name, value] = splitKeyValue(a.pos[i], "JOINT=RAD[@VEL]");
                             auto* cmd = req.add_cmds();
                             cmd->set_joint_name(name);
                             if (auto at = value.find('@'); at != std::string::npos) {
                               cmd->set_vel(parseDouble(value.substr(at + 1), a.pos[i]));
                               value.resize(at);
                             }
                             cmd->set_rad(parseAngle(value, a.pos[i]));
                           }
                           // These request-wide fields are set whether or not a joint carries its
                           // own @VEL, defaulting to 0.5 and 1.0.
                           req.set_vel(a.getDouble("vel", kDefaultVel));
                           req.set_acc(a.getDouble("acc", kDefaultAcc));
                           api::MoveJ_Response r;
                           // The success line prints only when unary reports that the call went
                           // through.
                           if (unary(ctx, "moveJ", r, &api::HumanoidRobotService::Stub::moveJ, req))
                             printOk(ctx, fmt("ok: moving %d joint(s)", req.cmds_size()));
                         }});
  s.calls.push_back(
      Call{"movel", "moveL", "<device-id> EE_LINK [x=M] [y=M] [z=M] [rx=RAD] [ry=RAD] [rz=RAD] [--vel V] [--acc A]",
           "linear move of an end-effector link to a pose in the base frame PELVIS_S",
           "Coordinates not given keep the link's current value (read with getPose first),\n"
           "so `z=0.3` moves straight up or down only. Metres and radians (or deg suffix).",
           "tovakctl robot movel humanoid L_HAND z=0.25 --vel 0.1", motionOpts(), [](Context& ctx, const Args& a) {
             const std::string id = a.need(0, "<device-id>");
             auto req = client::request<api::MoveL_Request>(id);
             req.set_ee_link(a.need(1, "EE_LINK"));
             // Positions 0 and 1 are the device id and the link, so at least one AXIS=VALUE must
             // follow.
             if (a.pos.size() < 3) throw UsageError("missing a coordinate such as z=0.3");
             api::Pose3D target;
             std::vector<std::pair<std::string, double>> given;
             for (size_t i = 2; i < a.pos.size(); ++i) {
               auto [k, v] = splitKeyValue(a.pos[i], "AXIS=VALUE");
               // Axis names match case-insensitively. Positions are read as metres, and rotations
               // go through parseAngle, so rx=90deg becomes 1.5708.
               const std::string key = lower(k);
               if (key == "x" || key == "y" || key == "z")
                 given.push_back({key, parseDouble(v, a.pos[i])});
               else if (key == "rx" || key == "ry" || key == "rz")
                 given.push_back({key, parseAngle(v, a.pos[i])});
               else
                 throw UsageError("'" + k + "' is not one of x, y, z, rx, ry, rz");
             }
             // With six entries the target is built from them alone. With fewer, the link's
             // current pose in PELVIS_S is read first, so omitted coordinates keep their present
             // value.
             if (given.size() < 6) {
               api::GetPose_Response now;
               getPose(ctx, id, "PELVIS_S", req.ee_link(), now);
               target = now.pose();
             }
             // Entries are applied in command-line order, so a later entry for the same axis wins.
             // %.17g keeps every digit a double needs to come back unchanged from text.
             for (const auto& [k, v] : given) setFieldByPath(target, k, fmt("%.17g", v));
             *req.mutable_targetpose() = target;
             req.set_vel(a.getDouble("vel", kDefaultVel));
             req.set_acc(a.getDouble("acc", kDefaultAcc));
             api::MoveL_Response r;
             if (unary(ctx, "moveL", r, &api::HumanoidRobotService::Stub::moveL, req))
               printOk(ctx, "ok: moving " + req.ee_link() + " to " + poseText(target));
           }});
  s.calls.push_back(Call{"speedj", "speedJ", "<device-id> JOINT --vel V [--dir forward|backward] [--acc A] [--hold S]",
                         "jogs one joint; the jog stops by itself shortly after the last call", "",
                         "tovakctl robot speedj humanoid L_ELBOW_P --vel 0.2 --dir backward --hold 2", jogOpts(false),
                         [](Context& ctx, const Args& a) {
                           auto req = client::request<api::SpeedJ_Request>(a.need(0, "<device-id>"));
                           req.set_joint_name(a.need(1, "JOINT"));
                           // Only the device id and the joint are allowed as positional arguments.
                           a.atMost(2);
                           // Jogs have no velocity default: the 0 passed to getDouble is never
                           // reached, because the option's presence is checked first.
                           if (!a.has("vel")) throw UsageError("missing --vel");
                           req.set_vel(a.getDouble("vel", 0));
                           req.set_acc(a.getDouble("acc", kDefaultAcc));
                           // --dir is looked up among the enum's value names and defaults to
                           // forward.
                           req.set_dir(static_cast<api::RobotJointIndexDirection>(parseEnum(
                               api::RobotJointIndexDirection_descriptor(), a.get("dir").value_or("forward"), "--dir")));
                           jog(ctx, a, "speedJ", req, &api::HumanoidRobotService::Stub::speedJ);
                         }});
  s.calls.push_back(Call{
      "speedl", "speedL", "<device-id> EE_LINK --cart AXIS --vel V [--dir DIR] [--acc A] [--hold S]",
      "jogs an end-effector link along or about one axis; stops by itself shortly after the last call",
      "The link becomes the robot's tool frame for later jogs.",
      "tovakctl robot speedl humanoid R_HAND --cart z --vel 0.05 --hold 1", jogOpts(true),
      [](Context& ctx, const Args& a) {
        auto req = client::request<api::SpeedL_Request>(a.need(0, "<device-id>"));
        req.set_ee_link(a.need(1, "EE_LINK"));
        a.atMost(2);
        if (!a.has("vel")) throw UsageError("missing --vel");
        // --cart must be present, because its value is dereferenced without a fallback below.
        if (!a.has("cart")) throw UsageError("missing --cart");
        req.set_vel(a.getDouble("vel", 0));
        req.set_acc(a.getDouble("acc", kDefaultAcc));
        req.set_dir(static_cast<api::RobotJointIndexDirection>(
            parseEnum(api::RobotJointIndexDirection_descriptor(), a.get("dir").value_or("forward"), "--dir")));
        req.set_cart(
            static_cast<api::RobotCartesian>(parseEnum(api::RobotCartesian_descriptor(), *a.get("cart"), "--cart")));
        jog(ctx, a, "speedL", req, &api::HumanoidRobotService::Stub::speedL);
      }});
  s.calls.push_back(Call{"joints",
                         "getJointState",
                         "<device-id>",
                         "position and velocity of every joint (waist joints are left out)",
                         "",
                         "tovakctl robot joints humanoid",
                         {},
                         [](Context& ctx, const Args& a) {
                           auto req = client::request<api::JointRequest>(a.need(0, "<device-id>"));
                           a.atMost(1);
                           api::JointResponse r;
                           if (!unary(ctx, "getJointState", r, &api::HumanoidRobotService::Stub::getJointState, req))
                             return;
                           Table t({"JOINT", "POSITION (rad)", "(deg)", "VELOCITY (rad/s)"}, {false, true, true, true});
                           for (const auto& j : r.state()) {
                             // Each state entry carries repeated fields, but only the first
                             // element of each is shown. An empty field shows ? or NAN instead, so
                             // one incomplete joint does not stop the table.
                             const std::string name = j.name_size() ? j.name(0) : "?";
                             const double p = j.position_size() ? j.position(0) : NAN;
                             const double v = j.velocity_size() ? j.velocity(0) : NAN;
                             t.row({name, fmt("%.4f", p), fmt("%.1f", p * kDegPerRad), fmt("%.4f", v)});
                           }
                           t.print(std::cout);
                         }});
  s.calls.push_back(Call{"pose",
                         "getPose",
                         "<device-id> [BASE_LINK] EE_LINK",
                         "pose of a link in a base frame (default base PELVIS_S)",
                         "",
                         "tovakctl robot pose humanoid L_HAND",
                         {},
                         [](Context& ctx, const Args& a) {
                           const std::string id = a.need(0, "<device-id>");
                           a.need(1, "EE_LINK");
                           a.atMost(3);
                           // With three positionals, the middle one is the base link. With two,
                           // the base defaults to PELVIS_S, and the last one is always the
                           // end-effector: pose humanoid L_HAND reads L_HAND in PELVIS_S.
                           const std::string base = a.pos.size() == 3 ? a.pos[1] : "PELVIS_S";
                           const std::string ee = a.pos.back();
                           api::GetPose_Response r;
                           getPose(ctx, id, base, ee, r);
                           // In JSON mode the raw reply is printed instead of the text line.
                           if (ctx.json) return printJson(r);
                           std::cout << ee << " in " << base << ": " << poseText(r.pose()) << '\n';
                         }});
  return s;
}

}  // namespace tovakctl
