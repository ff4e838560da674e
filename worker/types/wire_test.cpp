/*
 * Feeds JSON texts to the wire readers and compares the outcome with an exact error message, so
 * the wording is fixed here as well as what is accepted. Tables of text and expected result run
 * through one shared loop, while the message test sends each text to two readers. The rows show
 * that a record may arrive as an object with named members or as an array with its values in field
 * order, and that readers differ over null, unknown members and time offsets.
 */
#include <gtest/gtest.h>

#include <span>

#include "local-ipc/json/timestamp.h"
#include "worker/types/event_envelope.h"
#include "worker/types/inbox_records.h"
#include "worker/types/message_records.h"

namespace brackwen::worker::wire {
namespace {

struct Case {
  std::string text;
  std::string expected;  // "ok" or the reading error
};

// Only the reader's type is deduced, which lets a plain array of cases convert to the span.
// Success is compared as the word "ok", so a row expecting "ok" fails with the actual error
// message shown. EXPECT rather than ASSERT keeps the remaining rows running after a mismatch.
template <class Reader>
void expect_cases(Reader reader, std::span<const Case> cases) {
  for (const Case& c : cases) {
    const auto read = reader(c.text);
    EXPECT_EQ(read.ok() ? "ok" : read.error().message, c.expected) << c.text;
  }
}

TEST(InboxRecords, Status) {
  // Stops right after the last key, so each row that uses it supplies the colon, the value and the
  // closing brace.
  const std::string head =
      R"({"subscribed":true,"types":[],"checkpoint":"c","expired_through":0,"webhook_configured":false,"checkpoint_sequence")";
  // 9223372036854775808 is one more than the largest i64. A bad value is reported as soon as it is
  // read, before absent fields are looked for: types holding null wins over the missing
  // checkpoint. Names match by case, so Subscribed does not count as subscribed.
  const Case cases[] = {
      {head + R"(:-1,"extra":{"nested":[{}]}})", "ok"},
      {head + ":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {head + ":1.0}", "invalid type: floating point `1.0`, expected i64"},
      {head + ":\"5\"}", "invalid type: string, expected i64"},
      {head + ":null}", "invalid type: null, expected i64"},
      {R"({"subscribed":true,"types":[null]})", "invalid type: null, expected a string"},
      {R"([true,[],"c",1,0,false])", "ok"},
      {R"([true,[],"c",1,0])", "invalid length 5, expected struct Status with 6 elements"},
      {R"({"Subscribed":true})", "missing field `subscribed`"},
  };
  expect_cases(parse_events_status, cases);
}

TEST(InboxRecords, ReceiptsAndPages) {
  // The actor may itself be an array inside an object receipt, and then needs its 4 values.
  const Case receipts[] = {
      {R"({"actor":["agent","agtc_1","topic_1",["event.read"]]})", "ok"},
      {R"({"actor":["agent","agtc_1","topic_1"]})",
       "invalid length 3, expected struct AgentStatus with 4 elements"},
      {R"({"status":"recorded","other":1})", "missing field `actor`"},
      {R"(5)", "invalid type: integer `5`, expected struct Receipt"},
  };
  expect_cases(parse_agent_status_receipt, receipts);
  // The same text that lacks an actor for the agent status reader is complete for the heartbeat
  // reader, which lets the extra member pass.
  EXPECT_EQ(parse_heartbeat_receipt(R"({"status":"recorded","other":1})")->status, "recorded");

  // Columns count from 1: the stray bracket after {"items":[{ is character 12, and the x follows a
  // 68-character object at 69. White space after the document is accepted. An array that is too
  // short names the struct and its size, while one that is too long only says that fewer elements
  // were expected.
  const Case pages[] = {
      {R"({"items":[],"next_cursor":"","has_more":false,"retry_pending":false})", "ok"},
      {R"({"items":[],"next_cursor":"","has_more":"true","retry_pending":false})",
       "invalid type: string, expected a boolean"},
      {R"({"items":[{]],"next_cursor":"","has_more":false,"retry_pending":false})",
       "syntax error at line 1 column 12"},
      {R"({"items":{},"next_cursor":"","has_more":false,"retry_pending":false})",
       "invalid type: map, expected a sequence"},
      {R"([[],"",false,false])", "ok"},
      {R"([[],"",false])", "invalid length 3, expected struct Page with 4 elements"},
      {R"([[],"",false,false,1])", "invalid length 5, expected fewer elements in array"},
      {"{\"items\":[],\"next_cursor\":\"\",\"has_more\":false,\"retry_pending\":false} \n", "ok"},
      {"{\"items\":[],\"next_cursor\":\"\",\"has_more\":false,\"retry_pending\":false}x",
       "trailing characters at line 1 column 69"},
  };
  expect_cases(parse_event_page, pages);
  const auto page = parse_event_page(
      "{\"items\":[ \n {\"a\" : \"\\u0041\"}\n , null,[1 ,2]],\"next_cursor\":\"n\","
      "\"has_more\":true,\"retry_pending\":false}");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->items, (std::vector<std::string>{R"({"a" : "\u0041"})", "null", "[1 ,2]"}));
}

TEST(InboxRecords, TopicsGrantsAndPolicies) {
  // Grant times may carry an offset, unlike the UTC-only times in the tables below. Ten fraction
  // digits and a leap second are refused.
  const Case grants[] = {
      {R"({"items":[{"topic_id":"t","started_at":"2025-03-01T10:00:00+02:00"}]})", "ok"},
      {R"({"items":[["t","2025-03-01T10:00:00.1234567890Z"]]})", "expected RFC3339 timestamp"},
      {R"({"items":[["t","2016-12-31T23:59:60Z"]]})", "expected RFC3339 timestamp"},
      {R"({"items":[{"topic_id":"t"}]})", "missing field `started_at`"},
      {R"({"items":null})", "invalid type: null, expected a sequence"},
  };
  expect_cases(parse_topic_grants, grants);
  // Times compare as instants, so 10:00 at +02:00 equals 08:00Z.
  EXPECT_EQ(
      parse_topic_grants(R"({"items":[["t","2025-03-01T10:00:00+02:00"]]})")->at(0).started_at,
      json::parse_rfc3339("2025-03-01T08:00:00Z"));

  // The revision may be left out, even as the last array element, but a null in its place is an
  // error. An empty array still fails, because configured is required.
  const Case policies[] = {
      {R"({"configured":true})", "ok"},
      {R"({"configured":true,"revision":""})", "ok"},
      {R"({"configured":true,"revision":null})", "invalid type: null, expected a string"},
      {R"([true])", "ok"},
      {R"([])", "invalid length 0, expected struct Policy with 2 elements"},
      {R"([true,"r",1])", "invalid length 3, expected fewer elements in array"},
  };
  expect_cases(parse_reply_policy, policies);

  // Has no braces, so a row can append members, including a second state to provoke the duplicate
  // error.
  const std::string topic =
      R"("id":"t","conversation_id":"c","participant":true,"state":"open","message_deletion_revision":-1)";
  // Null is allowed for participation_state but not for participation_updated_at, and that time
  // must end in a capital Z: even +00:00 is refused.
  const Case topics[] = {
      {"{" + topic + R"(,"participation_state":null,"title":"x"})", "ok"},
      {"{" + topic + R"(,"participation_updated_at":"2025-03-01T10:00:00+00:00"})",
       "expected UTC RFC3339 timestamp"},
      {"{" + topic + R"(,"participation_updated_at":"2025-03-01T10:00:00z"})",
       "expected UTC RFC3339 timestamp"},
      {"{" + topic + R"(,"participation_updated_at":null})",
       "invalid type: null, expected a string"},
      {"{" + topic + R"(,"state":"open"})", "duplicate field `state`"},
      {R"(["t","c",true,"open",null,"2025-03-01T10:00:00Z",1])", "ok"},
      {R"(["t","c",true,"open",null,"2025-03-01T10:00:00Z"])",
       "invalid length 6, expected struct Topic with 7 elements"},
      {R"({"id":"t","conversation_id":"c","participant":"true","state":"open","message_deletion_revision":1})",
       "invalid type: string, expected a boolean"},
  };
  expect_cases(parse_granted_topic, topics);
  EXPECT_TRUE(parse_topic_check("{" + topic + R"(,"title":"x"})").ok());
  EXPECT_EQ(parse_topic_check(R"(["t",true])").error().message,
            "invalid length 2, expected struct Topic with 3 elements");
}

// Names neither a topic nor a target agent, which is enough for the event envelope reader but
// matches neither shape of the inbox reader.
const std::string kData = R"({"conversation_id":"conv_1","message_id":"msg_1"})";

// The extra text lands between the data value and the closing brace, so it must begin with a comma
// to add a member. Nothing is escaped; arguments go in as raw JSON.
std::string envelope(std::string_view created_at, std::string_view data = kData,
                     std::string_view extra = "") {
  return R"({"event_id":"evt_1","sequence":1,"version":"1.0","created_at":")" +
         std::string(created_at) +
         R"(","type":"dm.agent.message.created","recipient":{"user_id":"usr_1"},"data":)" +
         std::string(data) + std::string(extra) + "}";
}

TEST(EventEnvelope, Table) {
  // Nine fraction digits pass and ten fail, and February 30 is refused as a date. Unlike the
  // records above, data rejects an unknown member and lists the names it knows. In array form data
  // may stop after its two required values, and the largest i64 is a valid sequence, whereas 1e3
  // counts as floating point although its value is whole.
  const Case cases[] = {
      {envelope("2025-03-01T10:00:00Z"), "ok"},
      {envelope("2025-03-01T10:00:00.123456789Z"), "ok"},
      {envelope("2025-03-01T10:00:00.1234567890Z"), "expected UTC RFC3339 timestamp"},
      {envelope("2025-03-01T10:00:00+00:00"), "expected UTC RFC3339 timestamp"},
      {envelope("2025-03-01T10:00:00z"), "expected UTC RFC3339 timestamp"},
      {envelope("2016-12-31T23:59:60Z"), "expected UTC RFC3339 timestamp"},
      {envelope("2025-02-30T10:00:00Z"), "expected UTC RFC3339 timestamp"},
      {envelope("2025-03-01T10:00:00Z", kData, R"(,"topic_id":null)"),
       "invalid type: null, expected a string"},
      {envelope("2025-03-01T10:00:00Z", R"({"conversation_id":"c","message_id":"m","x":1})"),
       "unknown field `x`, expected one of `conversation_id`, `message_id`, `topic_id`, "
       "`reply_requested_from`, `target_agent_id`, `peer_user_id`, `membership_since`"},
      {envelope("2025-03-01T10:00:00Z", R"({"conversation_id":"c"})"),
       "missing field `message_id`"},
      {envelope("2025-03-01T10:00:00Z", kData, R"(,"sequence":1)"), "duplicate field `sequence`"},
      {R"(["evt",9223372036854775807,"1.0","2025-03-01T10:00:00Z","t",["u"],"topic",["c","m"]])",
       "ok"},
      {R"(["evt",1,"1.0","2025-03-01T10:00:00Z","t",["u"],"topic"])",
       "invalid length 7, expected struct EventEnvelope with 8 elements"},
      {R"(["evt",1e3,"1.0","2025-03-01T10:00:00Z","t",["u"],"topic",["c","m"]])",
       "invalid type: floating point `1000.0`, expected i64"},
  };
  expect_cases(parse_event_envelope, cases);
  // The repeated name is reported, not the unknown x inside the second recipient.
  EXPECT_EQ(parse_event_envelope(
                envelope("2025-03-01T10:00:00Z", kData, R"(,"recipient":{"user_id":"u","x":1})"))
                .error()
                .message,
            "duplicate field `recipient`");
}

TEST(InboxEnvelope, TakesOneOfTheTwoEventShapes) {
  // Data must carry exactly one of topic_id and target_agent_id; with both or neither it matches
  // no variant. The +00:00 row uses data that matches neither shape, yet the time error is the one
  // reported. In the last row the object up to the end of data takes 213 characters, then a blank,
  // so the x stands at column 215.
  const Case cases[] = {
      {envelope("2025-03-01T10:00:00Z",
                R"({"topic_id":"t","conversation_id":"c","message_id":"m"})"),
       "ok"},
      {envelope("2025-03-01T10:00:00Z",
                R"({"conversation_id":"c","message_id":"m","target_agent_id":"a"})"),
       "ok"},
      {envelope("2025-03-01T10:00:00Z",
                R"({"topic_id":"t","conversation_id":"c","message_id":"m","target_agent_id":"a"})"),
       "data did not match any variant of untagged enum EventData"},
      {envelope("2025-03-01T10:00:00Z", kData),
       "data did not match any variant of untagged enum EventData"},
      {envelope("2025-03-01T10:00:00+00:00"), "expected a UTC RFC3339 timestamp"},
      {envelope("2025-03-01T10:00:00Z",
                R"({"topic_id":"t","conversation_id":"c","message_id":"m"})", " x"),
       "syntax error at line 1 column 215"},
  };
  expect_cases(parse_inbox_envelope, cases);
  // Five values in array form are read as the direct shape, with peer_user_id in fourth place.
  const auto direct = parse_inbox_envelope(
      envelope("2025-03-01T10:00:00Z", R"(["c","m","a","u","2025-03-01T10:00:00Z"])"));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(std::get<DirectEvent>(direct->data).peer_user_id, "u");
}

// Leaves out authorship and the braces, so rows can test its absence or add further members.
const std::string kMessage =
    R"("message_id":"m","conversation_id":"c","sequence":0,"actor_type":"human","actor_id":"a","principal_user_id":"p","payload":{"text":"hi","title":"t"})";

TEST(MessageRecords, MessageAndSourceMessageReadTheSameReplyTheirOwnWay) {
  struct Pair {
    std::string text;
    std::string message;
    std::string source;
  };
  // The message reader ignores reply_request, requires authorship and refuses a null
  // membership_since; the source reader does the opposite on all three. Only the source reader
  // takes actor_type as a map, so in that row it gets as far as the payload and fails there. In
  // the array row the ninth value is a time to one reader and a reply request to the other.
  const Pair cases[] = {
      {"{" + kMessage + R"(,"authorship":"x","reply_to":null,"reply_request":{}})", "ok",
       "missing field `id`"},
      {"{" + kMessage + R"(,"authorship":"x","membership_since":null})",
       "invalid type: null, expected a string", "ok"},
      {"{" + kMessage + "}", "missing field `authorship`", "ok"},
      {"{" + kMessage + R"(,"authorship":"x","membership_since":"2025-03-01T10:00:00+00:00"})",
       "expected UTC RFC3339 timestamp", "expected a UTC RFC3339 timestamp"},
      {R"({"message_id":"m","conversation_id":"c","sequence":1,"actor_type":{"human":null},"actor_id":"a","principal_user_id":"p","authorship":"x","payload":["t"]})",
       "invalid type: map, expected a string",
       "invalid length 1, expected struct Payload with 2 elements"},
      {"{" + kMessage + R"(,"authorship":"x","payload":{}})", "duplicate field `payload`",
       "duplicate field `payload`"},
      {R"(["m","c",1,"human","a","p","x",null,"2025-03-01T10:00:00Z",["t"]])", "ok",
       "invalid type: string, expected struct ReplyRequest"},
  };
  for (const Pair& c : cases) {
    const auto message = parse_message(c.text);
    const auto source = parse_source_message(c.text);
    EXPECT_EQ(message.ok() ? "ok" : message.error().message, c.message) << c.text;
    EXPECT_EQ(source.ok() ? "ok" : source.error().message, c.source) << c.text;
  }
  // The map form of actor_type gives kAgent, while "Agent" with a capital falls to kOther instead
  // of failing.
  const auto source = parse_source_message(
      R"(["m","c",-5,{"agent":null},"a","p",null,null,["r","Agent",null],["t",null]])");
  ASSERT_TRUE(source.ok()) << source.error().message;
  EXPECT_EQ(source->actor_type, ActorKind::kAgent);
  EXPECT_EQ(source->reply_request->type, ActorKind::kOther);
  EXPECT_FALSE(source->authorship);
  EXPECT_EQ(parse_source_message(R"(["m","c",1,"human","a","p",null,null,null])").error().message,
            "invalid length 9, expected struct SourceMessage with 10 elements");
}

}  // namespace
}  // namespace brackwen::worker::wire
