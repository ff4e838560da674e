// RFC 3339 date-times as instants in UTC with nanosecond precision: the
// expiry of a saved session and the times of the command-line program's
// records.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::ipc {

using NanoTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", "T" and "Z" in either
// case; the offset is applied. Digits beyond the ninth are cut off. A value
// beyond what nanoseconds since 1970 hold reads as the farthest instant on
// that side.
std::optional<NanoTime> parse_rfc3339_nanos(std::string_view text);

// UTC with "Z"; a fraction only when not zero: 3 digits for whole
// milliseconds, 6 for whole microseconds, else 9.
std::string format_rfc3339_nanos(NanoTime time);

}  // namespace brackwen::ipc
