#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovak::device {

// Lets a client make a named driver operation fail, so that every error path
// of the services can be reached through the public API.
//
// Set through updateParams with the parameter name "fault" and the value
// "<operation>:<text>": the next call of <operation> throws
// tovak::DeviceFault(<device>, <text>) and the fault is used up. The text "!nonstd"
// throws an exception that does not derive from std::exception instead.
// "<operation>:" (empty text) removes a pending fault; "*:" removes all.
class FaultInjector {
 public:
  static constexpr const char* kParam = "fault";

  // Accepts a fault for any operation name.
  FaultInjector() = default;
  // Accepts faults only for `operations`, the ones the device checks: a fault
  // for another name would wait for a call that never comes.
  explicit FaultInjector(std::initializer_list<const char*> operations);

  // True when `param` was a fault setting (and was applied). Throws
  // tovak::InvalidArgument naming the device when the value has no ':', or
  // names an operation the device does not have (listing the operations).
  bool handleParam(const std::pair<std::string, std::string>& param, const std::string& device);

  // Throws the pending fault of `operation`, if any; after halt(), the halt
  // text for every operation but the stops ("stop", "eStop") and "getState"
  // (a device reports the fault in its state; one without room for it
  // throws it there itself, through halted()).
  void check(const std::string& operation);

  // The device's simulation stopped for good (its SimLoop's step threw
  // `what`): every later check() throws tovak::DeviceFault with
  // simulationStopped(device, what). The first halt stays.
  void halt(const std::string& device, const std::string& what);
  // The halt text; empty while the device runs.
  std::string halted() const;
  // The text a device halts with when the step of its simulation threw `what`.
  static std::string simulationStopped(const std::string& device, const std::string& what);

 private:
  std::vector<std::string> operations_;  // empty: any name
  mutable std::mutex mtx_;
  std::unordered_map<std::string, std::string> pending_;
  std::string device_;  // the id a fault was set for, or the halted device's
  std::string halt_;
  std::atomic<bool> halted_{false};
  // pending_.size(), readable without the lock: check() runs on every device
  // call of every client, and almost always there is nothing pending.
  std::atomic<std::size_t> pending_count_{0};
};

// Thrown for "!nonstd": deliberately not derived from std::exception.
struct NonStandardFault {
  std::string operation;
};

}  // namespace tovak::device
