/*
 * Shared helpers for settings tables: shortest round-trip number formatting, strict text-to-number
 * parsing, and std::invalid_argument errors whose messages name the owner and pass client-supplied
 * names and values through clientValue.
 */
#include "drivers/common/include/settings_table.h"

#include <charconv>
#include <cmath>

#include "utils/base/include/client_text.h"

namespace tovak::device {

std::string formatNumber(double v) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back to the same double, e.g. 6.3
  // prints as "6.3"; 64 bytes is room for any double.
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

void refuseSetting(const std::string& owner, const std::string& name, const std::string& value,
                   const std::string& accepted) {
  throw std::invalid_argument(owner + ": setting " + tovak::clientValue(name) + " = '" + tovak::clientValue(value) +
                              "' is not valid (accepted: " + accepted + ")");
}

void refuseUnknownSetting(const std::string& owner, const std::string& name, const std::vector<std::string>& accepted) {
  std::string list;
  for (const auto& a : accepted) list += (list.empty() ? "" : ", ") + a;
  throw std::invalid_argument(owner + ": unknown setting '" + tovak::clientValue(name) + "' (accepted: " + list + ")");
}

void refuseWhileRunning(const std::string& owner, const std::string& name) {
  throw std::invalid_argument(owner + ": setting " + tovak::clientValue(name) +
                              " can change only while the device is stopped");
}

bool parseDouble(const std::string& text, double* out) {
  // strtod-free: from_chars takes no locale and no leading spaces or '+'.
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  // The whole text must parse to a finite value: "1.5x" and "" fail, and "inf" or "nan" parse but
  // are refused by isfinite.
  return !text.empty() && ec == std::errc() && ptr == end && std::isfinite(*out);
}

bool parseInteger(const std::string& text, long long* out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  // A value outside long long's range makes from_chars report result_out_of_range, so it returns
  // false.
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace tovak::device
