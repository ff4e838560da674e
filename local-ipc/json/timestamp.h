// An instant in UTC as the records carry it, with RFC 3339 reading and the
// Daemon's own writing form.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::json {

// Whole seconds plus a nanosecond part, so that the whole RFC 3339 year range
// fits (a nanosecond time_point ends in 2262; the remote service may send
// far-future expiry times).
struct Timestamp {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanoseconds = 0;  // always below one second

  static Timestamp from_sys_time(std::chrono::system_clock::time_point time);

  bool operator==(const Timestamp&) const = default;
  auto operator<=>(const Timestamp&) const = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" and applies the
// offset. "t" and "z" are accepted as RFC 3339 allows; digits of the fraction
// beyond the ninth are dropped; a leap second (":60") counts as the next
// second. Anything else gives nothing.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// UTC with "Z"; a fraction only when not zero, with 3, 6 or 9 digits, the
// shortest that holds it.
std::string format_rfc3339(Timestamp time);
void append_rfc3339(std::string& out, Timestamp time);

}  // namespace brackwen::json
