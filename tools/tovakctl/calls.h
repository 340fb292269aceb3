#pragma once

// The table of services and calls tovakctl knows. Each service file fills
// one Service; main dispatches on it and builds the help from it.

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "cli.h"
#include "client.h"

namespace tovakctl {

struct Call {
  std::string name;      // kebab-case name on the command line
  std::string rpc;       // the RPC it calls (also accepted as the call's name)
  std::string synopsis;  // arguments after the call name
  std::string summary;   // one line
  std::string details;   // further lines for `<service> <call> --help`; may be empty
  std::string example;   // a complete command line
  std::vector<OptionDef> options;
  std::function<void(Context&, const Args&)> run;
};

struct Service {
  std::string name;
  std::vector<std::string> aliases;
  std::string summary;
  std::vector<Call> calls;
};

Service systemService();
Service cameraService();
Service robotService();
Service handService();
Service headService();
Service speakerService();
Service micService();
Service hlcService();

// Calls of their own, not of a service: `record` and `inspect` (MCAP files).
std::vector<Call> fileCalls();

// `tovakctl list`: the devices and their kinds.
void listDevices(Context& ctx);

// The one shape of call that sends a device id (the first argument), plus
// what `fill` reads from the other arguments, and answers with its header
// only: prints `done` on success. Without `fill` the id is the only argument.
template <class Stub, class Req, class Resp>
void idOnlyCall(Context& ctx, const Args& a, const std::string& rpc,
                grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const std::string& done,
                const std::type_identity_t<std::function<void(Req&, const Args&)>>& fill = {}) {
  auto req = client::request<Req>(a.need(0, "<device-id>"));
  if (fill) {
    fill(req, a);
  } else {
    a.atMost(1);
  }
  Resp r;
  if (unary(ctx, rpc, r, method, req)) printOk(ctx, done);
}

// The same as an entry of a service's table.
template <class Stub, class Req, class Resp>
Call idOnly(const std::string& name, const std::string& rpc, const std::string& synopsis, const std::string& summary,
            const std::string& example, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
            const std::string& done, const std::type_identity_t<std::function<void(Req&, const Args&)>>& fill = {}) {
  return Call{
      name, rpc,     synopsis, summary,
      "",   example, {},       [=](Context& ctx, const Args& a) {
                idOnlyCall(ctx, a, rpc, method, done, fill); }};
}

// Options shared by several calls.
inline OptionDef outputOpt(const std::string& help) { return {"o", "FILE", help}; }

}  // namespace tovakctl
