#pragma once

// Who may call what: every RPC the server answers, by its full path
// ("/tovak.api.SystemService/StopAll"), classified once here so that the
// authorisation check and its test read the same table.

#include <optional>
#include <span>
#include <string_view>

namespace tovak::service {

enum class RpcAccess {
  Open,           // answers without a token (health probes of supervisors)
  Read,           // observe and control tokens: status, state, images, read-only streams
  Control,        // control tokens only: anything that moves, records, plays or configures
  EmergencyStop,  // every authenticated client: whoever can watch the robot can stop it
};

struct RpcAccessRow {
  std::string_view path;  // "/<package>.<Service>/<Method>"
  RpcAccess access;
};

// Every row, in service order.
std::span<const RpcAccessRow> rpcAccessTable();

// The class of the RPC at `path`, or nothing for a path the table does not know.
std::optional<RpcAccess> rpcAccess(std::string_view path);

const char* rpcAccessName(RpcAccess access);

}  // namespace tovak::service
