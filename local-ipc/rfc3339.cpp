#include "local-ipc/rfc3339.h"

#include "local-ipc/json/timestamp.h"

namespace brackwen::ipc {

namespace chrono = std::chrono;

namespace {

// The Daemon's reading, except that a leap second is refused rather than
// moved on: a saved session's expiry is written without one.
constexpr json::TimestampRule kNanosRule{.leap_second = false};

}  // namespace

std::optional<NanoTime> parse_rfc3339_nanos(std::string_view text) {
  const auto parsed = json::parse_rfc3339(text, kNanosRule);
  if (!parsed) return std::nullopt;
  // Whole seconds first: every four-digit year fits in them, not all fit in
  // nanoseconds.
  const auto limit = chrono::duration_cast<chrono::seconds>(NanoTime::max().time_since_epoch());
  const chrono::seconds seconds = parsed->seconds.time_since_epoch();
  if (seconds >= limit) return NanoTime::max();
  if (seconds <= -limit) return NanoTime::min();
  return NanoTime{seconds + chrono::nanoseconds{parsed->nanoseconds}};
}

std::string format_rfc3339_nanos(NanoTime time) {
  const auto whole = chrono::floor<chrono::seconds>(time);
  return json::format_rfc3339(json::Timestamp{chrono::sys_seconds{whole.time_since_epoch()},
                                              static_cast<std::uint32_t>((time - whole).count())});
}

}  // namespace brackwen::ipc
