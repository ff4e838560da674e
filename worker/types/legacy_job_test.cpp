/*
 * Checks how legacy job states are read, mostly by running tables of JSON texts through
 * parse_legacy_job_state. The first table pairs a text with either a predicate on the resulting
 * Job or a part of the error message. A second test probes the nesting limit with generated texts.
 * The last one gives a text to three different readers and records where their answers part, so
 * loosening or tightening one reader shows up as a changed column.
 */
#include "worker/types/legacy_job.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"
#include "worker/types/journal.h"
#include "worker/types/legacy_workspace.h"

namespace brackwen::worker::legacy {
namespace {

// The result is dereferenced unchecked, so pass valid RFC 3339 text. Comparing against a UTC time
// shows that offsets are resolved: 12:00 at +02:00 must equal 10:00 at Z.
Timestamp at(std::string_view text) { return *json::parse_rfc3339(text); }

TEST(LegacyJobState, ReadsOrRefuses) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads, and `check` holds
    // The default accepts every job, so rows that expect an error can leave the predicate out.
    std::function<bool(const Job&)> check = [](const Job&) { return true; };
  };
  // Default values are compared through default_job_state, so a new Job field is covered by these
  // rows without an edit. In the out-of-range row, 11 characters come before the number and it has
  // 30 digits, which gives column 41.
  const Case cases[] = {
      {"{}", "", [](const Job& j) { return j == default_job_state(); }},
      {" [] \n", "", [](const Job& j) { return j == default_job_state(); }},
      {R"({"pending":null,"dm_session":null,"topic_sync":null,"topic_reply_guard":null,
          "pending_topic_lease":null,"pending_grant":null})",
       "", [](const Job& j) { return j == default_job_state(); }},
      {R"({"reply":null})", "invalid type: null, expected a string"},
      {R"({"completed":null})", "invalid type: null, expected i64"},
      {R"({"write_started":null})", "invalid type: null, expected a boolean"},
      {R"({"dm_sessions":null})", "invalid type: null, expected a map"},
      {R"({"completed":-1})", "", [](const Job& j) { return j.completed == -1; }},
      {R"({"write_grant":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"write_grant":18446744073709551615})", "",
       [](const Job& j) { return j.write_grant == std::numeric_limits<std::uint64_t>::max(); }},
      {R"({"completed":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"completed":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"completed":1,"completed":2})", "duplicate field `completed`"},
      {R"({"Completed":"x","other":{"a":[[{"b":null}]]}})", "",
       [](const Job& j) { return j == default_job_state(); }},
      {R"({"unknown":123456789012345678901234567890})", "number out of range at line 1 column 41"},
      {R"("job")", "invalid type: string, expected struct Job"},
      {R"({} x)", "trailing characters at line 1 column 4"},
      {R"([null,0,false,false,false,"","",0,false,"",null,{},{},{},null,false,false,null,0,0,null,null,1])",
       "invalid length 23, expected fewer elements in array"},
      {R"([null,7,true])", "",
       [](const Job& j) { return j.completed == 7 && j.write_started && !j.pending; }},
      {R"({"topic_sessions":{"topic_a":{"id":"s1"},"topic_b":["s2","r",3]}})", "",
       [](const Job& j) {
         // topic_a is written as an object and topic_b as an array, so one map may mix both forms.
         // The third array element is deletion, hence 3.
         return j.topic_sessions.size() == 2 && j.topic_sessions.at("topic_b").deletion == 3;
       }},
      {R"({"topic_sessions":{"topic_a":{"id":"1"},"topic_a":{"id":"2"}}})",
       "duplicate field `topic_a`"},
      {R"({"pending_grant":"2024-01-01T12:00:00+02:00"})", "",
       [](const Job& j) { return j.pending_grant == at("2024-01-01T10:00:00Z"); }},
      {R"({"pending_grant":"yesterday"})", "expected RFC3339 timestamp"},
      // Nested records.
      {R"({"pending":{}})", "", [](const Job& j) { return j.pending == PendingEvent{}; }},
      {R"({"pending":{"topic_id":"t","data":{"message_id":"msg_1","reply_requested_from":null}}})",
       "",
       [](const Job& j) {
         // The topic_id in this text sits beside data, where it is unknown and skipped, so the one
         // inside data must stay empty.
         return j.pending->data.message_id == "msg_1" && j.pending->data.topic_id.empty() &&
                !j.pending->data.reply_requested_from && !j.pending->data.membership_since;
       }},
      {R"({"pending":{"data":{"topic_id":null}}})", "invalid type: null, expected a string"},
      {R"({"pending":{"recipient":null}})", "invalid type: null, expected struct EventRecipient"},
      {R"({"pending":{"recipient":{"user_id":"a","user_id":"b"}}})", "duplicate field `user_id`"},
      {R"({"pending":{"created_at":"2024-01-01T02:00:00+02:00"}})", "",
       [](const Job& j) { return j.pending->created_at == at("2024-01-01T00:00:00Z"); }},
      {R"({"topic_sync":[]})", "", [](const Job& j) { return j.topic_sync == TopicSync{}; }},
      {R"({"topic_sync":{"policy":null}})", "invalid type: null, expected struct TopicPolicy"},
      {R"({"topic_sync":{"guard":null,"candidates":[]}})", "",
       [](const Job& j) { return !j.topic_sync->guard && j.topic_sync->candidates->empty(); }},
      {R"({"topic_sync":{"candidates":[null]}})", "invalid type: null, expected a string"},
      {R"({"topic_sync":{"policy":[true,"active","x",3,0,"c","r"]}})", "",
       [](const Job& j) {
         // The row uses the array form, so these checks pin positions: the first, second, fourth
         // and seventh elements must reach the right fields.
         const TopicPolicy& p = j.topic_sync->policy;
         return p.configured && p.mode == "active" && p.context_turns == 3 && p.revision == "r";
       }},
      {R"({"topic_sync":{"policy":[true,"active","x",3,0,"c","r",1]}})",
       "invalid length 8, expected fewer elements in array"},
      {R"({"topic_reply_guard":["rev",5]})", "",
       [](const Job& j) {
         // Two elements fill revision and the deletion revision; the missing third leaves
         // timeline_cursor empty.
         return j.topic_reply_guard == TopicGuard{"rev", 5, ""};
       }},
      {R"({"topic_sync":{"policy":{"mode":"a","Mode":1,"mode":"b"}}})", "duplicate field `mode`"},
      {R"({"topic_sync":{"policy":{"context_turns":1e1}}})",
       "invalid type: floating point `10.0`, expected i64"},
      {R"({"pending_topic_lease":[]})", "",
       [](const Job& j) { return j.pending_topic_lease == TopicLease{}; }},
      {R"({"directed_topic_sessions":{"t":{"id":"s"}}})", "",
       [](const Job& j) { return j.directed_topic_sessions.at("t").lease == TopicLease{}; }},
      {R"({"directed_topic_sessions":{"t":{"lease":null}}})",
       "invalid type: null, expected struct TopicLease"},
      {R"({"pending_topic_lease":{"config_revision":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"pending_topic_lease":["c","v",null,null,null,-1,18446744073709551615]})", "",
       [](const Job& j) { return j.pending_topic_lease->deletion == -1; }},
      {R"({"pending_topic_lease":["c","v",null,null,null,0,0,1]})",
       "invalid length 8, expected fewer elements in array"},
      {R"({"dm_session":{"ahead_replies":{"7":"msg_a","-3":"msg_b","0":"msg_c"}}})", "",
       [](const Job& j) {
         // The names arrive as strings and must come out as signed keys, so "-3" is looked up as
         // -3. The rows further down list spellings that are refused, such as "07", "+7" and
         // "7.0".
         const auto& r = *j.dm_session->ahead_replies;
         return r.size() == 3 && r.at(7) == "msg_a" && r.at(-3) == "msg_b";
       }},
      {R"({"dm_session":{"ahead_replies":{}}})", "",
       [](const Job& j) { return j.dm_session->ahead_replies->empty(); }},
      {R"({"dm_session":{"ahead_replies":null}})", "",
       [](const Job& j) { return !j.dm_session->ahead_replies; }},
      {R"({"dm_session":{"ahead_replies":{"07":"m"}}})", "invalid value: string, expected i64"},
      {R"({"dm_session":{"ahead_replies":{"x":"m"}}})", "invalid value: string, expected i64"},
      {R"({"dm_session":{"ahead_replies":{" 7":"m"}}})", "invalid value: string, expected i64"},
      {R"({"dm_session":{"ahead_replies":{"+7":"m"}}})", "invalid value: string, expected i64"},
      {R"({"dm_session":{"ahead_replies":{"7.0":"m"}}})", "invalid value: string, expected i64"},
      {R"({"dm_session":{"ahead_replies":{"9223372036854775808":"m"}}})",
       "invalid value: string, expected i64"},
      {R"({"dm_session":{"ahead_replies":{"7":null}}})", "invalid type: null, expected a string"},
      {R"({"dm_session":{"ahead_replies":{"5":"a","5":"b"}}})", "duplicate field `5`"},
  };
  for (const Case& c : cases) {
    auto read = parse_legacy_job_state(c.text);
    if (c.error.empty()) {
      // This has to be an ASSERT, because the next line dereferences the result. A failure here
      // ends the test, so later rows are not run.
      ASSERT_TRUE(read.ok()) << c.text << " -> " << read.error().message;
      EXPECT_TRUE(c.check(*read)) << c.text;
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      // Rows may quote a part of the message, so wording around that part can change without
      // breaking them.
      EXPECT_NE(read.error().message.find(c.error), std::string::npos)
          << c.text << " -> " << read.error().message;
    }
  }
}

// The deep value sits under a name Job does not know, which proves that the limit holds for
// skipped members too and not just for those a reader visits.
TEST(LegacyJobState, NestingLimitInASkippedMember) {
  // levels must be at least 1, since levels - 1 is unsigned and would wrap at zero. nest(3) gives
  // {"skip":[[]]}, the object plus two arrays.
  auto nest = [](std::size_t levels) {
    // The document itself is the first level.
    return "{\"skip\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // 127 levels are the object and 126 arrays. One more array is refused, so this pair of lines
  // pins the exact limit.
  EXPECT_TRUE(parse_legacy_job_state(nest(127)).ok());
  EXPECT_FALSE(parse_legacy_job_state(nest(128)).ok());
  // About a million open brackets with no end: the parser has to return an error here and not
  // exhaust the stack by recursing.
  EXPECT_FALSE(parse_legacy_job_state(std::string(1 << 20, '[')).ok());
}

// One document read by the three readers of the legacy job: the whole reading
// (the pending message it reports), the six-field reading of pause and resume
// (whether it holds sessions) and the journal's reading (busy or idle).
TEST(LegacyJobState, EachReaderReadsTheSameDocumentItsOwnWay) {
  struct Case {
    std::string text;
    std::string whole;     // pending message ID, "none", or "unreadable"
    std::string sessions;  // "held", "none" or "unreadable"
    std::string turn;      // "busy", "idle" or "unreadable"
  };
  // The readers differ in what they look at. {"base":null} fails the whole reading and the
  // journal's, while the sessions reading has no use for base and reports none.
  // {"topic_sessions":{"t":5}} fails the whole reading because 5 is no session, yet counts as
  // held, since that reader looks only at whether the map has members. A repeated name such as
  // reply stops all three, as the text does not parse.
  const Case cases[] = {
      {.text = "{}", .whole = "none", .sessions = "none", .turn = "idle"},
      {.text = R"({"pending":{"data":{"message_id":"msg_1"}},"reply":"draft"})",
       .whole = "msg_1",
       .sessions = "none",
       .turn = "busy"},
      {.text = R"({"session_id":"s","completed":4})",
       .whole = "none",
       .sessions = "held",
       .turn = "idle"},
      {.text = R"({"topic_sessions":{"t":{"id":"s"}},"base":"b"})",
       .whole = "none",
       .sessions = "held",
       .turn = "idle"},
      {.text = R"({"topic_sessions":{}})", .whole = "none", .sessions = "none", .turn = "idle"},
      {.text = R"({"reply":"draft","reply":""})",
       .whole = "unreadable",
       .sessions = "unreadable",
       .turn = "unreadable"},
      {.text = R"({"write_started":true})", .whole = "none", .sessions = "none", .turn = "busy"},
      {.text = R"({"topic_sync":{"candidates":["msg_2"]}})",
       .whole = "none",
       .sessions = "none",
       .turn = "busy"},
      {.text = R"({"topic_sync":{"candidates":null}})",
       .whole = "none",
       .sessions = "none",
       .turn = "unreadable"},
      {.text = R"({"topic_sessions":{"t":5}})",
       .whole = "unreadable",
       .sessions = "held",
       .turn = "idle"},
      {.text = R"({"dm_sessions":[]})",
       .whole = "unreadable",
       .sessions = "unreadable",
       .turn = "idle"},
      {.text = R"({"base":null})", .whole = "unreadable", .sessions = "none", .turn = "unreadable"},
      {.text = R"({"pending":{"sequence":1.5}})",
       .whole = "unreadable",
       .sessions = "none",
       .turn = "busy"},
      {.text = R"({"x":123456789012345678901234567890})",
       .whole = "unreadable",
       .sessions = "unreadable",
       .turn = "unreadable"},
      {.text = "[]", .whole = "none", .sessions = "unreadable", .turn = "idle"},
  };
  for (const Case& c : cases) {
    auto whole = parse_legacy_job_state(c.text);
    // "unreadable" is the starting value, so a failed reading needs no branch of its own. The same
    // holds for the two strings below.
    std::string got_whole = "unreadable";
    // A pending event without a message_id would give an empty string here, not "none", so a row
    // can tell it from a job with no pending event.
    if (whole.ok()) got_whole = whole->pending ? whole->pending->data.message_id : "none";

    std::string got_sessions = "unreadable";
    std::string got_turn = "unreadable";
    // The sessions and journal readers take a parsed value, so they share this one document. If it
    // fails to parse, both answers stay "unreadable".
    auto document = json::parse_state_document(c.text);
    if (document.ok()) {
      // The two readers run independently: a failure in this one must not keep the journal from
      // giving its answer, as the "[]" row shows with unreadable sessions and an idle turn.
      if (auto six = management::legacy_workspace_from_value(document->root()); six.ok()) {
        // Present but empty counts as no sessions, so {"topic_sessions":{}} gives "none". The
        // members themselves are not examined.
        auto members = [](const std::optional<json::JsonValue>& v) {
          return v && !v->get().empty();
        };
        // session_id must be present and not empty, whereas dm_session counts as soon as it is
        // present, whatever it contains.
        const bool held = (six->session_id && !six->session_id->empty()) || six->dm_session ||
                          members(six->dm_sessions) || members(six->topic_sessions) ||
                          members(six->directed_topic_sessions);
        got_sessions = held ? "held" : "none";
      }
      if (auto job = journal::legacy_job_from_value(document->root()); job.ok()) {
        got_turn = journal::is_busy(*job) ? "busy" : "idle";
      }
    }
    // EXPECT lets the remaining columns and rows run after a mismatch, so one run shows the full
    // set of differences.
    EXPECT_EQ(got_whole, c.whole) << c.text;
    EXPECT_EQ(got_sessions, c.sessions) << c.text;
    EXPECT_EQ(got_turn, c.turn) << c.text;
  }
}

}  // namespace
}  // namespace brackwen::worker::legacy
