#include "local-ipc/rfc3339.h"

#include <date/date.h>
#include <fmt/format.h>

namespace brackwen::ipc {

namespace chrono = std::chrono;

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool take_any(std::string_view set, char* which = nullptr) {
    if (pos_ >= text_.size() || set.find(text_[pos_]) == std::string_view::npos) return false;
    if (which != nullptr) *which = text_[pos_];
    ++pos_;
    return true;
  }
  // Exactly `count` ASCII digits.
  bool number(std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = 0; i < count; ++i, ++pos_) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      value = value * 10 + (text_[pos_] - '0');
    }
    return true;
  }
  bool is_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  char next() { return text_[pos_++]; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// RFC 3339 date-time: YYYY-MM-DD "T" hh:mm:ss [.fraction] ("Z" | +hh:mm |
// -hh:mm), "T" and "Z" in either case. Fractions finer than a nanosecond are
// cut off. Calendar validity (no 30 February, no hour 24, no leap second)
// comes from date's own checks.
std::optional<NanoTime> parse_rfc3339_nanos(std::string_view text) {
  Scanner in(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.number(4, year) || !in.take('-') || !in.number(2, month) || !in.take('-') ||
      !in.number(2, day) || !in.take_any("Tt") || !in.number(2, hour) || !in.take(':') ||
      !in.number(2, minute) || !in.take(':') || !in.number(2, second)) {
    return std::nullopt;
  }
  std::int64_t fraction_ns = 0;
  if (in.take('.')) {
    if (!in.is_digit()) return std::nullopt;
    int digits = 0;
    while (in.is_digit()) {
      const char digit = in.next();
      if (digits++ < 9) fraction_ns = fraction_ns * 10 + (digit - '0');
    }
    for (; digits < 9; ++digits) fraction_ns *= 10;
  }
  chrono::minutes offset{0};
  char sign = 0;
  if (in.take_any("+-", &sign)) {
    int offset_hours = 0, offset_minutes = 0;
    if (!in.number(2, offset_hours) || !in.take(':') || !in.number(2, offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset = chrono::hours{offset_hours} + chrono::minutes{offset_minutes};
    if (sign == '-') offset = -offset;
  } else if (!in.take_any("Zz")) {
    return std::nullopt;
  }
  if (!in.at_end()) return std::nullopt;

  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Whole seconds first: every four-digit year fits in them, not all fit in
  // nanoseconds.
  const chrono::seconds utc = date::sys_days{ymd}.time_since_epoch() + chrono::hours{hour} +
                              chrono::minutes{minute} + chrono::seconds{second} - offset;
  const auto limit = chrono::duration_cast<chrono::seconds>(NanoTime::max().time_since_epoch());
  if (utc >= limit) return NanoTime::max();
  if (utc <= -limit) return NanoTime::min();
  return NanoTime{utc + chrono::nanoseconds{fraction_ns}};
}

std::string format_rfc3339_nanos(NanoTime time) {
  const auto day = chrono::floor<date::days>(time);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<chrono::nanoseconds> clock(time - day);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = static_cast<std::uint64_t>(clock.subseconds().count());
  if (nanos == 0) return out + "Z";
  if (nanos % 1'000'000 == 0) return out + fmt::format(".{:03}Z", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return out + fmt::format(".{:06}Z", nanos / 1'000);
  return out + fmt::format(".{:09}Z", nanos);
}

}  // namespace brackwen::ipc
