/*
 * Lets a simulated device fail on demand. A fault parameter arms a one-shot error for a named
 * operation, and check() consumes it and throws when that operation runs. halt() stops the device
 * for good after its model failed. pending_count_ mirrors the map's size so that check() skips the
 * mutex while nothing is armed.
 */
#include "drivers/common/include/fault_injector.h"

#include <algorithm>
#include "utils/base/include/client_text.h"
#include "utils/base/include/device_error.h"

namespace tovak::device {

FaultInjector::FaultInjector(std::initializer_list<const char*> operations)
    : operations_(operations.begin(), operations.end()) {}

// Returns false for any other parameter, so the caller can go on to handle it.
bool FaultInjector::handleParam(const std::pair<std::string, std::string>& param, const std::string& device) {
  if (param.first != kParam) return false;
  const auto colon = param.second.find(':');
  // A colon at position 0 would leave the operation name empty.
  if (colon == std::string::npos || colon == 0) {
    throw tovak::InvalidArgument(device, "device " + device + ": fault value '" + tovak::clientValue(param.second) +
                                             "' must be <operation>:<text>");
  }
  const std::string op = param.second.substr(0, colon);
  const std::string text = param.second.substr(colon + 1);
  // An empty operations list accepts any operation name.
  if (!operations_.empty() && op != "*" && std::find(operations_.begin(), operations_.end(), op) == operations_.end()) {
    std::string list;
    for (const auto& o : operations_) list += (list.empty() ? "" : ", ") + o;
    throw tovak::InvalidArgument(device, "device " + device + ": fault for unknown operation '" +
                                             tovak::clientValue(op) + "' (operations: " + list + ")");
  }
  std::lock_guard<std::mutex> lk(mtx_);
  device_ = device;
  // An empty text disarms: "move:" clears that operation, "*:" clears every armed fault.
  if (text.empty()) {
    if (op == "*")
      pending_.clear();
    else
      pending_.erase(op);
  } else {
    pending_[op] = text;
  }
  // Release pairs with the acquire in check(), so a nonzero count is seen only after the map holds
  // the entry.
  pending_count_.store(pending_.size(), std::memory_order_release);
  return true;
}

void FaultInjector::check(const std::string& operation) {
  // After a halt every call fails except stop, eStop and getState, so the device can still be
  // stopped and queried.
  if (halted_.load(std::memory_order_acquire) && operation != "stop" && operation != "eStop" &&
      operation != "getState") {
    std::lock_guard<std::mutex> lk(mtx_);
    throw tovak::DeviceFault(device_, halt_);
  }
  if (pending_count_.load(std::memory_order_acquire) == 0) return;
  std::string text;
  std::string device;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    device = device_;
    auto it = pending_.find(operation);
    if (it == pending_.end()) return;
    // Erased once taken, so each armed fault fires exactly once.
    text = std::move(it->second);
    pending_.erase(it);
    pending_count_.store(pending_.size(), std::memory_order_release);
  }
  // The special text "!nonstd" throws NonStandardFault instead of a DeviceFault.
  if (text == "!nonstd") throw NonStandardFault{operation};
  throw tovak::DeviceFault(device, text);
}

void FaultInjector::halt(const std::string& device, const std::string& what) {
  std::lock_guard<std::mutex> lk(mtx_);
  // The first halt wins; later calls keep its device name and text.
  if (halted_.load(std::memory_order_relaxed)) return;
  device_ = device;
  halt_ = simulationStopped(device, what);
  halted_.store(true, std::memory_order_release);
}

std::string FaultInjector::halted() const {
  if (!halted_.load(std::memory_order_acquire)) return "";
  std::lock_guard<std::mutex> lk(mtx_);
  return halt_;
}

std::string FaultInjector::simulationStopped(const std::string& device, const std::string& what) {
  return "simulation of " + device + " stopped: " + what;
}

}  // namespace tovak::device
