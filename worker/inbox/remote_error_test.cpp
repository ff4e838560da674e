/*
 * Checks the pure rules around Agent API calls: how error replies map to kinds, how those kinds
 * print, how reply headers are read, and how event cursors and identifiers are accepted. Most
 * tests are tables of an input and its expected result, with refused inputs placed next to
 * accepted ones that differ in a single respect. The cursor tests build their inputs with the
 * local base64url helper, so the encoded text stays readable in the table. No test depends on
 * another or on shared state.
 */
#include "worker/inbox/remote_error.h"

#include <gtest/gtest.h>

#include "worker/inbox/event_cursor.h"
#include "worker/inbox/reply_rules.h"

namespace brackwen::worker::inbox {
namespace {

using Kind = RemoteErrorKind;
using Op = AgentApiOperation;

// One call of classify_api_error and its full result. Equality covers http_status too, so an
// expected value that names only a kind also requires the status to be 0.
struct ClassifyCase {
  Op operation;
  int status;
  std::optional<std::string_view> code;
  RemoteError expected;
};

// Many rows come in pairs that change only the operation, to pin the masks of the mapping:
// "topic_not_open" is RouteUnavailable for TopicReply but Rejected(409) for DmReply. The rows with
// no code, or with one the mapping lacks, exercise the status ranges.
TEST(ClassifyApiError, StatusAndCodeByOperation) {
  // Error codes are matched with case: "Inbox_Changed" must miss the row for "inbox_changed" and
  // end as Rejected(409). A success status of the wrong number is an error as well: 201 for
  // AgentStatus, which expects 200, is InvalidResponse, while 200 for ReplyPreparation, which
  // expects 204, is UnconfirmedWrite.
  const ClassifyCase cases[] = {
      {.operation = Op::Acknowledgement,
       .status = 404,
       .code = "not_found",
       .expected = {Kind::EventUnavailable}},
      {.operation = Op::ReplyPreparation,
       .status = 404,
       .code = "not_found",
       .expected = {Kind::EventUnavailable}},
      {.operation = Op::SourceMessage,
       .status = 404,
       .code = "not_found",
       .expected = {Kind::RouteUnavailable}},
      {.operation = Op::TopicReply,
       .status = 404,
       .code = "not_found",
       .expected = {Kind::RouteUnavailable}},
      {.operation = Op::AgentStatus,
       .status = 404,
       .code = "not_found",
       .expected = {Kind::Rejected, 404}},
      {.operation = Op::Acknowledgement,
       .status = 404,
       .code = std::nullopt,
       .expected = {Kind::Rejected, 404}},
      {.operation = Op::TopicReply,
       .status = 400,
       .code = "invalid_reply_to",
       .expected = {Kind::RouteUnavailable}},
      {.operation = Op::EventsPage,
       .status = 409,
       .code = "inbox_changed",
       .expected = {Kind::InboxChanged}},
      {.operation = Op::Acknowledgement,
       .status = 409,
       .code = "inbox_changed",
       .expected = {Kind::Rejected, 409}},
      {.operation = Op::Acknowledgement,
       .status = 409,
       .code = "inbox_webhook_configured",
       .expected = {Kind::InboxMismatch}},
      {.operation = Op::ReplyPreparation,
       .status = 409,
       .code = "reply_preparation_finished",
       .expected = {Kind::PreparationFinished}},
      {.operation = Op::TopicReply,
       .status = 409,
       .code = "topic_not_open",
       .expected = {Kind::RouteUnavailable}},
      {.operation = Op::DmReply,
       .status = 409,
       .code = "topic_not_open",
       .expected = {Kind::Rejected, 409}},
      {.operation = Op::DmReply,
       .status = 409,
       .code = "agent_dm_unavailable",
       .expected = {Kind::RouteUnavailable}},
      {.operation = Op::DmReply,
       .status = 409,
       .code = "stale_runtime_grant",
       .expected = {Kind::StaleGrant}},
      {.operation = Op::Heartbeat,
       .status = 409,
       .code = "stale_runtime_grant",
       .expected = {Kind::Rejected, 409}},
      {.operation = Op::TopicReply,
       .status = 409,
       .code = "topic_reply_superseded",
       .expected = {Kind::TopicSuperseded}},
      {.operation = Op::DmReply,
       .status = 409,
       .code = "idempotency_conflict",
       .expected = {Kind::IdempotencyConflict}},
      {.operation = Op::ReplyPreparation,
       .status = 409,
       .code = "idempotency_conflict",
       .expected = {Kind::Rejected, 409}},
      {.operation = Op::Heartbeat,
       .status = 409,
       .code = "runtime_not_bound",
       .expected = {Kind::DeviceUnbound}},
      {.operation = Op::EventsPage,
       .status = 410,
       .code = "cursor_expired",
       .expected = {Kind::CursorExpired}},
      {.operation = Op::EventsPage,
       .status = 409,
       .code = "Inbox_Changed",
       .expected = {Kind::Rejected, 409}},
      {.operation = Op::EventsPage,
       .status = 429,
       .code = std::nullopt,
       .expected = {Kind::Transport}},
      {.operation = Op::Acknowledgement,
       .status = 429,
       .code = std::nullopt,
       .expected = {Kind::UnconfirmedWrite}},
      {.operation = Op::TopicRead,
       .status = 503,
       .code = "unavailable",
       .expected = {Kind::Transport}},
      {.operation = Op::Heartbeat,
       .status = 503,
       .code = std::nullopt,
       .expected = {Kind::UnconfirmedWrite}},
      {.operation = Op::EventsStatus,
       .status = 302,
       .code = std::nullopt,
       .expected = {Kind::InvalidResponse}},
      {.operation = Op::AgentStatus,
       .status = 201,
       .code = std::nullopt,
       .expected = {Kind::InvalidResponse}},
      {.operation = Op::ReplyPreparation,
       .status = 200,
       .code = std::nullopt,
       .expected = {Kind::UnconfirmedWrite}},
      {.operation = Op::DmReply,
       .status = 302,
       .code = std::nullopt,
       .expected = {Kind::UnconfirmedWrite}},
      {.operation = Op::SourceMessage,
       .status = 600,
       .code = std::nullopt,
       .expected = {Kind::InvalidResponse}},
      {.operation = Op::TopicReply,
       .status = 422,
       .code = "whatever",
       .expected = {Kind::Rejected, 422}},
  };
  // The cases share one test body, so the streamed operation, status and code are what identify a
  // failing row. EXPECT_EQ lets the remaining rows run after a failure.
  for (const auto& c : cases) {
    EXPECT_EQ(classify_api_error(c.operation, c.status, c.code), c.expected)
        << "operation " << static_cast<int>(c.operation) << " status " << c.status << " code "
        << c.code.value_or("(none)");
  }
}

// InvalidInput and UnconfirmedWrite are the first and last entries of the name table, 0 and 16, so
// a name dropped from the table shows up here. Only Rejected carries its status in the text.
TEST(RemoteErrorText, DebugAndDisplay) {
  EXPECT_EQ(remote_error_display({Kind::Rejected, 422}), "worker remote: Rejected(422)");
  EXPECT_EQ(remote_error_display({Kind::Transport, 0}), "worker remote: Transport");
  EXPECT_EQ(remote_error_debug({Kind::UnconfirmedWrite, 0}), "UnconfirmedWrite");
  EXPECT_EQ(remote_error_debug({Kind::InvalidInput, 0}), "InvalidInput");
}

TEST(ReplyRules, SingleHeaderText) {
  // Both x-twice values are equal on purpose: repetition alone must refuse the header. The x-high
  // value is two bytes above 0x7E, and x-ctl ends in a control byte below 0x20; the tab in x-tab
  // is the one control character allowed.
  const net::HttpHeaders headers = {{"x-one", "agent"}, {"x-twice", "a"},       {"x-twice", "a"},
                                    {"x-tab", "a\tb"},  {"x-high", "\xc3\xa9"}, {"x-ctl", "a\x01"}};
  EXPECT_EQ(single_header_text(headers, "x-one"), "agent");
  EXPECT_EQ(single_header_text(headers, "x-twice"), std::nullopt);
  EXPECT_EQ(single_header_text(headers, "x-tab"), "a\tb");
  EXPECT_EQ(single_header_text(headers, "x-high"), std::nullopt);
  EXPECT_EQ(single_header_text(headers, "x-ctl"), std::nullopt);
  EXPECT_EQ(single_header_text(headers, "x-none"), std::nullopt);
}

// For "  application/json ;x" the text is cut at the semicolon first and trimmed afterwards, which
// leaves the 16 expected bytes. "application/jsonx" has 17 and fails on length, so a prefix match
// is not enough.
TEST(ReplyRules, JsonMediaType) {
  const std::pair<std::string_view, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"  application/json ;x", true},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(reply_is_json({{"content-type", std::string(value)}}), expected) << value;
  }
  // A missing content type and a repeated one both count as not JSON, because single_header_text
  // gives no value for either.
  EXPECT_FALSE(reply_is_json({}));
  EXPECT_FALSE(
      reply_is_json({{"content-type", "application/json"}, {"content-type", "application/json"}}));
}

// URL-safe Base64 without padding of `text`.
std::string base64url(std::string_view text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    // New bytes enter at the low end, and at most 4 bits are left over from earlier bytes, so no
    // more than 12 bits matter at once. Older bits shifted off the top of the unsigned value are
    // already written out.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 0x3F]);
    }
  }
  // Leftover bits are moved to the top of a last group of six and filled with zeros. For "a"
  // (0x61) the loop writes "Y" from 011000, and the remaining 01 becomes 010000, which is "Q".
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
  return out;
}

TEST(EventCursor, Decode) {
  const std::string own = "agtc_" + std::string(32, 'a');
  const std::string other = "agtc_" + std::string(32, 'b');
  // The sequence must be plain decimal without sign or leading zero, and fit a signed 64-bit
  // integer: 9223372036854775807 is the largest accepted, and one more is refused. A cursor naming
  // another connection fails even when well formed. Dropping the first character leaves 53, a
  // length unpadded Base64 cannot have.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {base64url(own + ":42"), 42},
      {base64url(own + ":0"), 0},
      {base64url(own + ":9223372036854775807"), 9223372036854775807},
      {base64url(own + ":9223372036854775808"), std::nullopt},
      {base64url(own + ":042"), std::nullopt},
      {base64url(own + ":+42"), std::nullopt},
      {base64url(own + ":-0"), std::nullopt},
      {base64url(own + ":"), std::nullopt},
      {base64url(own), std::nullopt},
      {base64url(other + ":42"), std::nullopt},
      {base64url(own + ":42") + "==", std::nullopt},
      {base64url(own + ":42").substr(1), std::nullopt},
      {std::string(129, 'A'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [cursor, expected] : cases) {
    EXPECT_EQ(decode_event_cursor(cursor, own), expected) << cursor;
  }
  // Non-zero bits past the last whole byte are refused.
  std::string loose = base64url(own + ":42");
  // The decoded text is 40 bytes, or 320 bits: 53 full characters and 2 bits in a 54th, and 54 % 4
  // is 2. The last character therefore has 4 spare bits for the next step to disturb.
  ASSERT_EQ(loose.size() % 4, 2u);
  // The last character goes from "g" (100000) to "h" (100001). The two data bits stay the same and
  // only a spare bit is set, so a lenient decoder would still read ":42".
  loose.back() = static_cast<char>(loose.back() + 1);
  EXPECT_EQ(decode_event_cursor(loose, own), std::nullopt);
}

// The third UUID keeps the total length of 36 but has its first dash one place late, so length
// alone cannot reject it. The fourth is one digit short.
TEST(EventCursor, UuidAndTopicRules) {
  EXPECT_TRUE(is_lowercase_uuid("0123abcd-0123-4567-89ab-cdef01234567"));
  EXPECT_FALSE(is_lowercase_uuid("0123ABCD-0123-4567-89ab-cdef01234567"));
  EXPECT_FALSE(is_lowercase_uuid("0123abcd0-123-4567-89ab-cdef01234567"));
  EXPECT_FALSE(is_lowercase_uuid("0123abcd-0123-4567-89ab-cdef0123456"));
  EXPECT_EQ(keep_topic_id("topic_" + std::string(32, 'c')), "topic_" + std::string(32, 'c'));
  EXPECT_EQ(keep_topic_id("topic_" + std::string(31, 'c')), std::nullopt);
  EXPECT_EQ(keep_topic_id(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace brackwen::worker::inbox
