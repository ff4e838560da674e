/*
 * Checks timestamp reading and writing against tables of texts. The first tables use the default
 * rule and compare whole instants, and the formatting table reads each text back to show that both
 * directions agree. The last table runs the same texts through three stricter or wider rules and
 * looks only at whether they are taken.
 */
#include "local-ipc/json/timestamp.h"

#include <date/date.h>
#include <gtest/gtest.h>

namespace brackwen::json {
namespace {

using namespace std::chrono_literals;

// The time is counted from midnight UTC of that day, so expected values are written with the
// offset already applied.
Timestamp utc(date::year_month_day day, std::chrono::seconds time, std::uint32_t ns = 0) {
  return Timestamp{date::sys_days{day} + time, ns};
}

TEST(ParseRfc3339, Accepted) {
  using date::literals::operator""_y;
  using date::literals::dec;
  using date::literals::jan;
  using date::literals::mar;
  struct Case {
    std::string_view text;
    Timestamp expected;
  };
  // An offset can move the date: 00:30 on March 1 at +01:00 is 23:30 on February 28. The ten-digit
  // fraction ends in 99 and still gives 123,456,789, which shows that the tenth digit is dropped
  // without rounding. The leap second lands on the first second of 2017, and years 0 and 9999 mark
  // the ends of what four digits can hold.
  const Case cases[] = {
      {"2025-03-01T10:00:00+02:00", utc(2025_y / mar / 1, 8h)},
      {"2025-03-01T10:00:00Z", utc(2025_y / mar / 1, 10h)},
      {"2025-03-01t10:00:00z", utc(2025_y / mar / 1, 10h)},
      {"2025-03-01T10:00:00-00:30", utc(2025_y / mar / 1, 10h + 30min)},
      {"2025-03-01T00:30:00+01:00", utc(2025_y / date::feb / 28, 23h + 30min)},
      {"2025-03-01T10:00:00.5Z", utc(2025_y / mar / 1, 10h, 500'000'000)},
      {"2025-03-01T10:00:00.000000001Z", utc(2025_y / mar / 1, 10h, 1)},
      {"2025-03-01T10:00:00.1234567899Z", utc(2025_y / mar / 1, 10h, 123'456'789)},
      {"2024-02-29T00:00:00Z", utc(2024_y / date::feb / 29, 0s)},
      {"2016-12-31T23:59:60Z", utc(2017_y / jan / 1, 0s)},
      {"9999-12-31T23:59:59Z", utc(9999_y / dec / 31, 23h + 59min + 59s)},
      {"0000-01-01T00:00:00Z", utc(0_y / jan / 1, 0s)},
  };
  for (const Case& c : cases) {
    // An empty result never equals a timestamp, so a refused text fails its row as well.
    EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
  }
}

TEST(ParseRfc3339, Refused) {
  // Most rows change one detail of a text that would otherwise pass. Second 61 is refused although
  // 60 is allowed, and an offset needs both its colon and its minutes. A leading sign or blank
  // fails at once, since the year must be four digits from the very first character.
  const std::string_view cases[] = {
      "2025-03-01",
      "2025-03-01T10:00:00",   // no offset
      "2025-03-01 10:00:00Z",  // blank separator
      "2025-02-29T10:00:00Z",  // not a leap year
      "2025-13-01T10:00:00Z",
      "2025-03-32T10:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T10:60:00Z",
      "2025-03-01T10:00:61Z",
      "2025-03-01T10:00:00.Z",
      "2025-03-01T10:00:00+0200",
      "2025-03-01T10:00:00+02",
      "2025-03-01T10:00:00+24:00",
      "2025-03-01T10:00:00Zx",
      "25-03-01T10:00:00Z",
      "2025-3-01T10:00:00Z",
      "+2025-03-01T10:00:00Z",
      " 2025-03-01T10:00:00Z",
      "",
  };
  for (std::string_view text : cases) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

TEST(FormatRfc3339, ShortestFractionOf3Or6Or9Digits) {
  using date::literals::operator""_y;
  // Hour, minute and second are single digits, so each row also checks that they are padded to
  // two.
  const auto base = utc(2025_y / date::mar / 1, 8h + 5min + 9s);
  struct Case {
    std::uint32_t ns;
    std::string_view expected;
  };
  const Case cases[] = {
      {0, "2025-03-01T08:05:09Z"},
      {500'000'000, "2025-03-01T08:05:09.500Z"},
      {1'000'000, "2025-03-01T08:05:09.001Z"},
      {123'456'000, "2025-03-01T08:05:09.123456Z"},
      {120'000, "2025-03-01T08:05:09.000120Z"},
      {1, "2025-03-01T08:05:09.000000001Z"},
      {999'999'999, "2025-03-01T08:05:09.999999999Z"},
  };
  for (const Case& c : cases) {
    Timestamp t = base;
    t.nanoseconds = c.ns;
    EXPECT_EQ(format_rfc3339(t), c.expected);
    // Holds because the shorter forms drop only zeros: .500 and .500000000 read as the same
    // 500,000,000 ns.
    EXPECT_EQ(parse_rfc3339(c.expected), t);
  }
}

TEST(Timestamp, FromSystemTimeSplitsSeconds) {
  const auto t = std::chrono::system_clock::time_point{} + 1500ms;
  EXPECT_EQ(format_rfc3339(Timestamp::from_sys_time(t)), "1970-01-01T00:00:01.500Z");
  // The instant before the epoch shows the rounding direction: cutting toward zero would leave a
  // negative nanosecond part.
  const auto before = std::chrono::system_clock::time_point{} - 1ns;
  EXPECT_EQ(format_rfc3339(Timestamp::from_sys_time(before)), "1969-12-31T23:59:59.999999999Z");
}

// One table for the worker's rules: the remote service's two (any offset;
// UTC with "Z") and the state directory's.
TEST(ParseRfc3339, WorkerRules) {
  struct Case {
    std::string_view text;
    bool wire;
    bool wire_utc;
    bool state;
  };
  // The rule that insists on UTC refuses +00:00 and a small z although both mean the same instant,
  // yet it takes a small t. A tenth fraction digit is refused even when it is 0. With two blanks,
  // the second falls where the hour's first digit must be, so the blank separator does not help.
  const Case cases[] = {
      {.text = "2025-03-01T10:00:00Z", .wire = true, .wire_utc = true, .state = true},
      {.text = "2025-03-01t10:00:00Z", .wire = true, .wire_utc = true, .state = true},
      {.text = "2025-03-01 10:00:00Z", .wire = true, .wire_utc = true, .state = true},
      {.text = "2025-03-01T10:00:00.123456789Z", .wire = true, .wire_utc = true, .state = true},
      {.text = "2025-03-01T10:00:00.1234567890Z", .wire = false, .wire_utc = false, .state = false},
      {.text = "2025-03-01T10:00:00.Z", .wire = false, .wire_utc = false, .state = false},
      {.text = "2025-03-01T10:00:00+00:00", .wire = true, .wire_utc = false, .state = true},
      {.text = "2025-03-01T10:00:00+02:00", .wire = true, .wire_utc = false, .state = true},
      {.text = "2025-03-01T10:00:00z", .wire = true, .wire_utc = false, .state = true},
      {.text = "2025-03-01T10:00:00UTC", .wire = false, .wire_utc = false, .state = true},
      {.text = "2025-03-01T10:00:00uTc", .wire = false, .wire_utc = false, .state = true},
      {.text = "2016-12-31T23:59:60Z", .wire = false, .wire_utc = false, .state = false},
      {.text = "2025-02-30T10:00:00Z", .wire = false, .wire_utc = false, .state = false},
      {.text = "2025-03-01  10:00:00Z", .wire = false, .wire_utc = false, .state = false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_rfc3339(c.text, kWireTimestamp).has_value(), c.wire) << c.text;
    EXPECT_EQ(parse_rfc3339(c.text, kWireUtcTimestamp).has_value(), c.wire_utc) << c.text;
    EXPECT_EQ(parse_rfc3339(c.text, kStateTimestamp).has_value(), c.state) << c.text;
  }
}

}  // namespace
}  // namespace brackwen::json
