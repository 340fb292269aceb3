/*
 * Turns the gRPCServer element's attributes into ServerSettings and throws a one-line
 * std::runtime_error for any unknown attribute or bad value. fromXml checks attribute names first,
 * then the port and address, then the counts through readCount. It reads maxStreams after
 * maxThreads because both its default and its ceiling depend on the thread cap. listenAddress and
 * probeBind both expect settings that fromXml has already checked.
 */
#include "main/server_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

namespace {

bool allDigits(const std::string& text) {
  // The nine-digit cap keeps every accepted text below 1,000,000,000, so neither strtol nor the
  // later int cast can overflow. Empty text is rejected as well.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isIPv6(const std::string& address) {
  in6_addr a6{};
  return inet_pton(AF_INET6, address.c_str(), &a6) == 1;
}

bool isIPv4(const std::string& address) {
  in_addr a4{};
  return inet_pton(AF_INET, address.c_str(), &a4) == 1;
}

// A whole number within [min, max], written as plain decimal digits.
int readCount(const std::map<std::string, std::string>& attrs, const char* name, int def, int min, int max,
              const std::string& expected) {
  const auto it = attrs.find(name);
  // An absent attribute returns the default without any check. A present one must pass both the
  // digit test and the range test, so "+5", "-1" and " 5" all throw.
  if (it == attrs.end()) return def;
  const std::string& text = it->second;
  if (allDigits(text)) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value >= min && value <= max) return static_cast<int>(value);
  }
  throw std::runtime_error("Invalid gRPCServer " + std::string(name) + " '" + text + "': expected " + expected);
}

}  // namespace

ServerSettings ServerSettings::fromXml(const XmlNode& node) {
  static const std::set<std::string> kKnown = {"address", "port",       "keepalive",  "keepaliveTimeout",
                                               "maxIdle", "maxThreads", "maxStreams", "firstRequestTimeout"};
  const std::map<std::string, std::string> attrs = node.getAllAttrMap();
  for (const auto& [name, value] : attrs) {
    // Names are checked before any value, so a misspelled attribute is reported even when other
    // values are also wrong.
    if (!kKnown.count(name)) {
      std::string accepted;
      for (const auto& known : kKnown) accepted += (accepted.empty() ? "" : ", ") + known;
      throw std::runtime_error("Unknown gRPCServer attribute '" + name + "' (accepted: " + accepted + ")");
    }
  }

  ServerSettings s;
  s.port = node.getAttrDefault("port", "50051");
  // Together with allDigits, these checks leave only 1 to 65535. "0" and "65536" throw, while
  // "00080" passes as port 80.
  if (!allDigits(s.port) || s.port.size() > 5 || std::strtol(s.port.c_str(), nullptr, 10) < 1 ||
      std::strtol(s.port.c_str(), nullptr, 10) > 65535) {
    throw std::runtime_error("Invalid gRPCServer port '" + s.port + "': expected a number from 1 to 65535");
  }
  s.address = node.getAttrDefault("address", "0.0.0.0");
  if (!isIPv4(s.address) && !isIPv6(s.address)) {
    throw std::runtime_error("Invalid gRPCServer address '" + s.address +
                             "': expected an IPv4 or IPv6 address of this machine");
  }
  const int day = 24 * 3600;
  s.keepalive_s = readCount(attrs, "keepalive", s.keepalive_s, 0, day, "seconds from 0 (off) to 86400");
  s.keepalive_timeout_s =
      readCount(attrs, "keepaliveTimeout", s.keepalive_timeout_s, 1, 3600, "seconds from 1 to 3600");
  s.max_idle_s = readCount(attrs, "maxIdle", s.max_idle_s, 0, day, "seconds from 0 (off) to 86400");
  s.max_threads = readCount(attrs, "maxThreads", s.max_threads, kMinThreads, 100000,
                            "a number of threads from " + std::to_string(kMinThreads) + " to 100000");
  // With the default 256 threads, stream_room is 253 and the default maxStreams is min(128, 253) =
  // 128. At kMinThreads (4), stream_room is 1, so the default becomes min(2, 1) = 1.
  const int stream_room = s.max_threads - kThreadsKeptForCalls;
  s.max_streams = readCount(attrs, "maxStreams", std::min(s.max_threads / 2, stream_room), 1, stream_room,
                            "a number of streams from 1 to " + std::to_string(stream_room) + " (maxThreads " +
                                std::to_string(s.max_threads) + " less " + std::to_string(kThreadsKeptForCalls) +
                                " threads kept for other calls)");
  s.first_request_timeout_s =
      readCount(attrs, "firstRequestTimeout", s.first_request_timeout_s, 1, 3600, "seconds from 1 to 3600");
  return s;
}

std::string ServerSettings::listenAddress() const {
  // IPv6 literals are bracketed so the port's colon stays separate: "::1" with "50051" gives
  // "[::1]:50051".
  return (isIPv6(address) ? "[" + address + "]" : address) + ":" + port;
}

std::string probeBind(const ServerSettings& settings) {
  // Assumes the port text has already passed fromXml's checks, so the value fits the uint16_t
  // given to htons.
  const int port = static_cast<int>(std::strtol(settings.port.c_str(), nullptr, 10));
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  if (isIPv6(settings.address)) {
    family = AF_INET6;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, settings.address.c_str(), &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, settings.address.c_str(), &a4->sin_addr);
    len = sizeof *a4;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If the socket cannot be created, that error text is returned, just like a failed bind.
  if (fd < 0) return std::strerror(errno);
  // gRPC binds with SO_REUSEADDR too: connections of an earlier run lingering
  // in TIME_WAIT must not count as the port being taken.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string error;
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) error = std::strerror(errno);
  // The socket is closed whether or not the bind succeeded, so the port is free again for gRPC's
  // own bind.
  close(fd);
  return error;
}
