/*
 * Tests the journal's readers, writer and check, and the reading of legacy jobs, through tables of
 * JSON text and expected results. Journal cases go through read_journal, which parses and reads as
 * one step; outcome then reduces success or failure to one string, so a single comparison covers
 * both. The check is tested on records that read without error, as reading and checking refuse
 * different things.
 */
#include "worker/types/journal.h"

#include <gtest/gtest.h>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker::journal {
namespace {

// Both have the form of a hex digest but differ, so a binding mistaken for a scope shows up, and
// kScope can serve as the wrong binding.
const std::string kDigest(64, 'a');
const std::string kScope(64, 'b');

// Failures of either step come back alike: a repeated member or an out of range number from the
// parser, a wrong shape or type from the reader.
Result<Record, Error> read_journal(std::string_view text) {
  auto document = json::parse_state_document(text);
  if (!document.ok()) return fail(std::move(document).error());
  return journal_record_from_value(document->root());
}

// A record that was read is expected to write, so value() is taken without a test.
std::string outcome(const Result<Record, Error>& read) {
  if (!read.ok()) return read.error().message;
  return write_journal_record(*read).value();
}

// completed is fixed at 4, so a pending turn needs a sequence of 5 or more to pass check_journal,
// and a session a confirmed of at most 4. The length counts too: 112 characters precede the
// pending text, and the out of range number ends 34 into it, which gives the column 146 in that
// case's error. A change to this prefix moves that column.
std::string record_text(std::string_view pending, std::string_view sessions = "{}") {
  return R"({"binding":")" + kDigest + R"(","base":"","completed":4,"pending":)" +
         std::string(pending) + R"(,"sessions":)" + std::string(sessions) + "}";
}

TEST(Journal, ReadsAndWritesExactly) {
  struct Case {
    std::string text;
    std::string expected;  // the written record, or the reading error
  };
  // Expected from two inputs: an object without pending, and the five-element array with null in
  // its place.
  const std::string fresh =
      R"({"binding":")" + kDigest + R"(","base":"","completed":0,"pending":null,"sessions":{}})";
  // Puts sequence before id and gives the stage as an array, so the expected text shows both the
  // sorting of the event and the change to object form.
  const std::string pending =
      R"({"event":{"sequence":5,"id":"evt_\u0001"},"sequence":5,"scope":")" + kScope +
      R"(","stage":["ready","hi",null]})";
  // Some cases that succeed hold values check_journal would refuse, such as confirmed at -3 or
  // scope "s"; reading and writing leave them as they are. The event number 18446744073709551616
  // is one more than 64 unsigned bits can hold.
  const Case cases[] = {
      {R"({"binding":")" + kDigest + R"(","base":"","completed":0,"sessions":{}})", fresh},
      {"[\"" + kDigest + R"(","",0,null,{}])", fresh},
      {record_text(pending),
       record_text(R"({"event":{"id":"evt_\u0001","sequence":5},"sequence":5,"scope":")" + kScope +
                   R"(","stage":{"type":"ready","text":"hi","session":null}})")},
      {record_text("null", R"({")" + kScope + R"(":["s-1",-3]})"),
       record_text("null", R"({")" + kScope + R"(":{"native":"s-1","confirmed":-3}})")},
      {"[\"" + kDigest + R"(","",0,null])",
       "invalid length 4, expected struct Record with 5 elements"},
      {"[\"" + kDigest + R"(","",0,null,{},1])",
       "invalid length 6, expected fewer elements in array"},
      {R"({"binding":"x","base":"","completed":0})", "missing field `sessions`"},
      {R"({"binding":"x","base":"","completed":0,"sessions":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"binding":"x","base":"","completed":0,"sessions":{},"extra":1})",
       "unknown field `extra`, expected one of `binding`, `base`, `completed`, `pending`, "
       "`sessions`"},
      {R"({"binding":"x","base":"","completed":3.0,"sessions":{}})",
       "invalid type: floating point `3.0`, expected i64"},
      {R"({"binding":"x","base":"","completed":9223372036854775808,"sessions":{}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"binding":"x","base":"","completed":0,"completed":1,"sessions":{}})",
       "duplicate field `completed`"},
      {record_text(R"({"event":{},"sequence":5,"scope":"s","stage":"started"})"),
       "invalid type: string, expected internally tagged enum Stage"},
      {record_text(R"({"event":{},"sequence":5,"scope":"s","stage":{"type":"Ready"}})"),
       "unknown variant `Ready`, expected one of `started`, `ready`, `ack`"},
      {record_text(R"({"event":{},"sequence":5,"scope":"s","stage":{"type":1}})"),
       "invalid type: integer `1`, expected variant identifier"},
      {record_text(R"({"event":{},"sequence":5,"scope":"s","stage":{}})"), "missing field `type`"},
      {record_text(R"({"event":{},"sequence":5,"scope":"s","stage":["ready","hi"]})"),
       "invalid length 1, expected struct variant Stage::Ready with 2 elements"},
      {record_text(R"({"event":{},"sequence":5,"scope":"s","stage":["ack"]})"),
       "invalid length 0, expected struct variant Stage::Ack with 1 element"},
      {record_text(R"({"event":{},"sequence":5,"scope":"s","stage":["ack",null,1]})"),
       "invalid length 2, expected 1 element in sequence"},
      {record_text(R"({"event":{},"sequence":5,"scope":"s","stage":["started",1]})"),
       "invalid length 1, expected 0 elements in sequence"},
      {record_text(R"({"event":{},"sequence":5,"scope":"s","stage":{"type":"ack","x":1}})"),
       "unknown field `x`, expected `session`"},
      {record_text(R"({"event":null,"sequence":5,"scope":"s","stage":{"type":"started","x":1}})"),
       record_text(R"({"event":null,"sequence":5,"scope":"s","stage":{"type":"started"}})")},
      {record_text(
           R"({"event":{},"sequence":5,"scope":"s","model_session":["p","q"],"stage":{"type":"ack"}})"),
       record_text(
           R"({"event":{},"sequence":5,"scope":"s","model_session":{"provider":"p","state":"q"},"stage":{"type":"ack","session":null}})")},
      {record_text(
           R"({"event":{"n":18446744073709551616},"sequence":5,"scope":"s","stage":["started"]})"),
       "number out of range at line 1 column 146"},
  };
  for (const Case& c : cases) {
    const auto read = read_journal(c.text);
    EXPECT_EQ(outcome(read), c.expected) << c.text;
    // For an error case expected is a message, not a journal, so only records that were read make
    // the round trip.
    if (read.ok()) {
      // A written journal reads back as the same record.
      EXPECT_EQ(read_journal(c.expected).value(), *read) << c.expected;
    }
  }
}

TEST(Journal, CheckNamesTheFirstBrokenRule) {
  const std::string event = R"({"sequence":5})";
  const auto record = [&](std::string_view pending, std::string_view sessions = "{}") {
    // The text must be readable, because value() is taken at once; only the check is under test.
    return read_journal(record_text(pending, sessions)).value();
  };
  // Sequence 5 is the lowest that passes after completed 4.
  const std::string ok_pending = R"({"event":{"sequence":5},"sequence":5,"scope":")" + kScope +
                                 R"(","stage":["ready","reply","native-1"]})";
  // confirmed equals completed, the upper end of its range.
  const std::string session = R"({")" + kScope + R"(":["native-1",4]})";
  // The legacy count of 4 equals completed as well, so the limits are shown to include their ends.
  EXPECT_TRUE(check_journal(record(ok_pending, session), kDigest, 4).ok());
  struct Case {
    Record record;
    std::int64_t legacy_completed;
    std::string expected;
  };
  // Each case breaks one rule: a legacy count of 5 over 4, a confirmed of 5 over 4, the nil UUID,
  // an event sequence of 6 against 5, a text of white space alone, and a pending sequence no
  // higher than completed.
  const Case cases[] = {
      {record("null"), 5, "turn journal: completed below the legacy job's"},
      {record("null", R"({")" + kScope + R"(":["native-1",5]})"), 0,
       "turn journal: invalid session"},
      {record("null", R"({")" + kScope + R"(":["00000000-0000-0000-0000-000000000000",1]})"), 0,
       "turn journal: invalid session"},
      {record(R"({"event":{"sequence":6},"sequence":5,"scope":")" + kScope +
              R"(","stage":["started"]})"),
       0, "turn journal: invalid pending turn"},
      {record(R"({"event":{"sequence":5},"sequence":5,"scope":")" + kScope +
              R"(","stage":["ready"," \n",null]})"),
       0, "turn journal: invalid pending turn"},
      {record(R"({"event":{"sequence":4},"sequence":4,"scope":")" + kScope +
              R"(","stage":["started"]})"),
       0, "turn journal: invalid pending turn"},
  };
  for (const Case& c : cases) {
    const auto checked = check_journal(c.record, kDigest, c.legacy_completed);
    // An assertion that ends the test, since a passing check has no error for the next lines to
    // read.
    ASSERT_FALSE(checked.ok()) << c.expected;
    EXPECT_EQ(checked.error().message, c.expected);
    EXPECT_EQ(checked.error().code, "invalid_data");
  }
  // The record is bound to kDigest, so opening it for kScope must fail.
  EXPECT_FALSE(check_journal(record("null"), kScope, 0).ok());
  EXPECT_TRUE(is_ready_text(std::string(9500, 'x')));
  EXPECT_FALSE(is_ready_text(std::string(9501, 'x')));
  // The length is given because a string built from the literal alone would stop at the NUL and
  // hold just "a", which is accepted.
  EXPECT_FALSE(is_ready_text(std::string("a\0b", 3)));
}

// Covers the reading and is_busy together, as what counts as absent decides the answer: a null
// pending is idle, while 0 and "" are busy.
TEST(LegacyJob, BusyOrIdle) {
  struct Case {
    std::string text;
    std::string expected;  // "busy", "idle" or the reading error
  };
  // The dm_sessions case shows that an undeclared member is skipped whatever it holds. A negative
  // completed does not matter to is_busy.
  const Case cases[] = {
      {"{}", "idle"},
      {R"({"dm_sessions":{"a":{"deep":[[[]]]}},"pending":null})", "idle"},
      {R"({"pending":0})", "busy"},
      {R"({"pending":""})", "busy"},
      {R"({"reply":"draft"})", "busy"},
      {R"({"write_started":true})", "busy"},
      {R"({"topic_sync":{}})", "idle"},
      {R"({"topic_sync":[[],""]})", "idle"},
      {R"({"topic_sync":{"candidates":["m"]}})", "busy"},
      {R"({"topic_sync":{"candidates":null}})", "invalid type: null, expected a sequence"},
      {R"({"topic_sync":[[],"",1]})", "invalid length 3, expected fewer elements in array"},
      {R"({"topic_sync":5})", "invalid type: integer `5`, expected struct LegacyTopic"},
      {R"({"write_started":"true"})", "invalid type: string, expected a boolean"},
      {R"({"completed":-1,"base":"abc"})", "idle"},
      {R"({"reply":"draft","reply":""})", "duplicate field `reply`"},
      {R"([])", "idle"},
      {R"("job")", "invalid type: string, expected struct LegacyJob"},
  };
  for (const Case& c : cases) {
    auto document = json::parse_state_document(c.text);
    std::string got;
    // The repeated reply fails here, in the parser, before the job reader sees it.
    if (!document.ok()) {
      got = document.error().message;
    } else {
      auto job = legacy_job_from_value(document->root());
      got = job.ok() ? (is_busy(*job) ? "busy" : "idle") : job.error().message;
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace brackwen::worker::journal
