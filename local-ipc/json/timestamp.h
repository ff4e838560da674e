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

// What a reader of RFC 3339 texts takes beyond "YYYY-MM-DDTHH:MM:SS" and a
// "Z" or "+HH:MM"/"-HH:MM" offset. The defaults are the Daemon's: "t" and "z"
// as RFC 3339 allows, any number of fraction digits (beyond the ninth
// dropped), a leap second (":60") counting as the next second.
struct TimestampRule {
  bool blank_separator = false;  // one blank may stand for the "T"
  bool at_most_nine_digits = false;
  bool leap_second = true;
  bool upper_z_only = false;  // UTC required: "Z" and nothing else
  bool utc_word = false;      // "UTC" in any letter case as the offset
};

inline constexpr TimestampRule kDaemonTimestamp{};
// The remote Agent API's answers as the worker reads them.
inline constexpr TimestampRule kWireTimestamp{
    .blank_separator = true, .at_most_nine_digits = true, .leap_second = false};
inline constexpr TimestampRule kWireUtcTimestamp{.blank_separator = true,
                                                 .at_most_nine_digits = true,
                                                 .leap_second = false,
                                                 .upper_z_only = true};
// Documents of the worker's state directory.
inline constexpr TimestampRule kStateTimestamp{
    .blank_separator = true, .at_most_nine_digits = true, .leap_second = false, .utc_word = true};

// Reads one RFC 3339 date-time by `rule` and applies the offset; anything
// else gives nothing.
std::optional<Timestamp> parse_rfc3339(std::string_view text,
                                       const TimestampRule& rule = kDaemonTimestamp);

// UTC with "Z"; a fraction only when not zero, with 3, 6 or 9 digits, the
// shortest that holds it.
std::string format_rfc3339(Timestamp time);
void append_rfc3339(std::string& out, Timestamp time);

}  // namespace brackwen::json
