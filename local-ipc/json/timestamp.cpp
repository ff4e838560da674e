/*
 * Turns RFC 3339 text into an instant in UTC and back. Reading runs left to right through
 * fixed-width fields, an optional fraction and the offset; only when the text is used up are the
 * time and the calendar day checked and the offset taken off. The rule passed in decides which
 * spellings each step takes. Writing follows no rule and has one form.
 */
#include "local-ipc/json/timestamp.h"

#include <date/date.h>

namespace brackwen::json {
namespace {

// Reads `count` decimal digits at `pos`; false when any is not a digit.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  // The length is checked before any character is read, and out keeps its old value on failure.
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

bool char_at(std::string_view text, std::size_t pos, char expected) {
  return pos < text.size() && text[pos] == expected;
}

bool is_utc_word(std::string_view text, std::size_t pos) {
  if (pos + 3 != text.size()) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // Setting bit 0x20 makes an ASCII capital small, U (0x55) to u (0x75), and no character other
    // than a letter can turn into one of these three.
    const char c = static_cast<char>(text[pos + i] | 0x20);
    if (c != "utc"[i]) return false;
  }
  return true;
}

}  // namespace

Timestamp Timestamp::from_sys_time(std::chrono::system_clock::time_point time) {
  // Rounding down keeps the rest from going negative before 1970: 1 ns before the epoch becomes
  // second -1 plus 999,999,999 ns.
  const auto whole = std::chrono::floor<std::chrono::seconds>(time);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(time - whole);
  return Timestamp{std::chrono::sys_seconds{whole.time_since_epoch()},
                   static_cast<std::uint32_t>(rest.count())};
}

std::optional<Timestamp> parse_rfc3339(std::string_view text, const TimestampRule& rule) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Fixed-width fields first: the calendar check below is date's.
  if (!read_digits(text, 0, 4, year) || !char_at(text, 4, '-') || !read_digits(text, 5, 2, month) ||
      !char_at(text, 7, '-') || !read_digits(text, 8, 2, day) ||
      !(char_at(text, 10, 'T') || char_at(text, 10, 't') ||
        (rule.blank_separator && char_at(text, 10, ' '))) ||
      !read_digits(text, 11, 2, hour) || !char_at(text, 13, ':') ||
      !read_digits(text, 14, 2, minute) || !char_at(text, 16, ':') ||
      !read_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::uint32_t nanoseconds = 0;
  if (char_at(text, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    // The first digit is worth 10^8 ns, so .5 gives 500,000,000. After nine digits the scale has
    // reached 0 and further digits add nothing, so the value is cut, not rounded.
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanoseconds += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
    if (rule.at_most_nine_digits && pos - first > 9) return std::nullopt;
  }
  int offset_minutes = 0;
  if (char_at(text, pos, 'Z') || (!rule.upper_z_only && char_at(text, pos, 'z'))) {
    ++pos;
  } else if (rule.utc_word && is_utc_word(text, pos)) {
    pos += 3;
  } else if (!rule.upper_z_only && (char_at(text, pos, '+') || char_at(text, pos, '-'))) {
    const bool negative = text[pos] == '-';
    int offset_hour = 0, offset_minute = 0;
    if (!read_digits(text, pos + 1, 2, offset_hour) || !char_at(text, pos + 3, ':') ||
        !read_digits(text, pos + 4, 2, offset_minute) || offset_hour > 23 || offset_minute > 59) {
      return std::nullopt;
    }
    offset_minutes = (offset_hour * 60 + offset_minute) * (negative ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  if (hour > 23 || minute > 59 || second > (rule.leap_second ? 60 : 59)) return std::nullopt;

  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // Refuses days such as February 29 in a common year before the conversion to a day count, which
  // needs a valid date.
  if (!ymd.ok()) return std::nullopt;
  // Second 60 carries by plain addition, so 23:59:60 becomes midnight of the next day. Local time
  // runs ahead of UTC by its offset, hence the subtraction: 10:00 at +02:00 is 08:00, and at
  // -00:30 it is 10:30.
  const auto local = date::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                     std::chrono::seconds{second};
  return Timestamp{std::chrono::sys_seconds{local - std::chrono::minutes{offset_minutes}},
                   nanoseconds};
}

void append_rfc3339(std::string& out, Timestamp time) {
  out += date::format("%FT%T", time.seconds);
  const std::uint32_t ns = time.nanoseconds;
  if (ns != 0) {
    int digits = 9;
    std::uint32_t value = ns;
    if (ns % 1'000'000 == 0) {
      digits = 3;
      value = ns / 1'000'000;
    } else if (ns % 1'000 == 0) {
      digits = 6;
      value = ns / 1'000;
    }
    char buffer[10];
    // Filling from the right keeps leading zeros: 120,000 ns is 120 microseconds and comes out as
    // 000120. Nine digits are enough because the nanosecond part stays below one second.
    for (int i = digits - 1; i >= 0; --i) {
      buffer[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out += '.';
    out.append(buffer, static_cast<std::size_t>(digits));
  }
  out += 'Z';
}

std::string format_rfc3339(Timestamp time) {
  std::string out;
  append_rfc3339(out, time);
  return out;
}

}  // namespace brackwen::json
