#pragma once

// Bounding what a client sent before it goes into an error text or a log
// line: a request may carry megabytes in a field that is normally a short id,
// and an error text travels back in the response (and, for the robot, in a
// gRPC status, whose metadata a client refuses beyond 8 KB).

#include <cstddef>
#include <string>
#include <string_view>

namespace tovak {

// Most bytes of a client-supplied value that an error text or log line shows.
inline constexpr std::size_t kClientValueMaxBytes = 200;

// `value` as an error text or log line shows it. A value of at most
// kClientValueMaxBytes printable characters is shown unchanged, so ordinary
// ids read as they always did. Any other value is shown in double quotes,
// with quotes, backslashes, control characters and bytes that are not UTF-8
// escaped (\", \\, \n, \xNN), and when it is longer, cut after
// kClientValueMaxBytes bytes of the value (never inside a UTF-8 character)
// and followed by "... (<size> bytes)":
//   "aaaa...a"... (1048576 bytes)
std::string clientValue(std::string_view value);

// `text` when it has at most `max_bytes` bytes; otherwise its start, cut on a
// UTF-8 character boundary, and "..." so that the result has at most
// `max_bytes` bytes (`max_bytes` of at least 3).
std::string capText(std::string_view text, std::size_t max_bytes);

}  // namespace tovak
