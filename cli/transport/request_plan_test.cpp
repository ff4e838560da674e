/*
 * Pins down how a plan, a credential and the Daemon's answer become a reply or a CliError, with
 * invented answers and no connection. The large table sends each row through new_request_plan,
 * reply_context and judge_reply, then compares the outcome as plain strings and numbers. Paired
 * rows put the same fault on a read and on a write: the read gets a definite error, the write gets
 * "request_unconfirmed" with exit status 7, because the Daemon may already have acted. The smaller
 * tests cover what the table's columns cannot hold: error details, time limits, header parsing and
 * refused requests.
 */
#include "cli/transport/request_plan.h"

#include <gtest/gtest.h>

#include <variant>

#include "build_config.h"
#include "testing/peers/cli_transport.h"

namespace brackwen::cli {
namespace {

// The prefix comes from the build configuration, so the token follows whatever form this build
// gives human tokens. It becomes a std::string first so that + can append the rest.
const std::string kToken = std::string(build::kHumanTokenPrefix) + "abcdefghijklmnop";

// Builds an answer's head with the protocol header already in front, so a row lists only the
// headers it is about. Passing false leaves that header out, or lets a row supply a malformed one.
// Passing true while also listing the header yields two of them, which is how the "protocol
// doubled" row breaks the exactly-once rule.
net::HttpResponseHead head(int status, net::HttpHeaders headers, bool with_protocol = true) {
  if (with_protocol) headers.insert(headers.begin(), {"x-brackwen-daemon-protocol", "1"});
  return net::HttpResponseHead{status, std::move(headers)};
}

// A credential with a token and no saved session. Rows that use it expect the answer to name the
// human actor; rows that pass no credential show that a success then needs no actor header.
CliCredential human_credential() {
  CliCredential c;
  c.api_origin = "https://api.example";
  c.token = kToken;
  c.expected_actor = "human";
  return c;
}

// Rows are filled by position, so the order of these fields is part of every row. The two status
// fields are neighbours and both take plain numbers: swapping them compiles and silently tests
// something else.
struct ReplyCase {
  const char* name;
  const char* method;
  const char* path;
  ReadMode mode;
  bool credential;
  // Copied into the plan, where 0 accepts any success status. With 204 here and an answer of 200,
  // a write ends as unconfirmed although 200 is a success status.
  std::uint16_t expected_status;
  int status;
  net::HttpHeaders headers;
  bool protocol;
  // An empty string is a body that was read and had no bytes, which differs from none. Two logout
  // rows with status 401 use none and still expect success, so that outcome must not depend on the
  // body.
  std::optional<std::string> body;  // none: reading the body failed
  // Expected: an error code with its exit status, or a value.
  std::string code;
  // Compared only when `code` is set; the 0 in a success row is filler.
  int exit_status;
  std::string value;  // compact JSON, "text:…" or "bytes:…"
  // Compared only for errors. The empty string covers both an error without details and details
  // without an ID.
  std::string request_id;
};

// Flattens a reply to one string so that a row can state both the kind and the content: JSON null
// prints as "null", while a text reply of the same letters would print as "text:null". The last
// line assumes that bytes are the only kind left; with a further kind in the variant, std::get
// would throw there.
std::string describe(const DaemonReply& reply) {
  if (const auto* json = std::get_if<Json>(&reply)) return json->dump();
  if (const auto* text = std::get_if<ReplyText>(&reply)) return "text:" + text->text;
  return "bytes:" + std::get<ReplyBytes>(reply).bytes;
}

// The rows also fix which source wins when an answer contradicts itself. In "device poll pending"
// the header says "authorization_pending" and the body says "other": the header's code is the
// result. In "cached read takes the header code" the header likewise beats the body. A logout
// answered 401 "unauthorized" by the human actor, or with no actor named, counts as done and gives
// null, but the same answer from an agent stays an error with exit status 3.
TEST(ReplyRules, Table) {
  // For rows with a credential whose subject is something other than the actor: with the expected
  // actor present, the actor check cannot be what fails them.
  const net::HttpHeaders human{{"x-brackwen-actor", "human"}};
  const std::vector<ReplyCase> cases = {
      {"plain read",
       "GET",
       "/local/v1/info",
       ReadMode::kJson,
       false,
       0,
       200,
       {},
       true,
       R"({"a":1})",
       "",
       0,
       R"({"a":1})",
       ""},
      {"protocol missing on a read",
       "GET",
       "/local/v1/info",
       ReadMode::kJson,
       false,
       0,
       200,
       {},
       false,
       "{}",
       "daemon_incompatible",
       1,
       "",
       ""},
      {"protocol missing on sync is not a write", "POST", "/local/v1/sync", ReadMode::kJson, true,
       0, 200, human, false, "{}", "daemon_incompatible", 1, "", ""},
      {"protocol missing on a write",
       "POST",
       "/local/v1/x",
       ReadMode::kJson,
       false,
       0,
       200,
       {},
       false,
       "{}",
       "request_unconfirmed",
       7,
       "",
       ""},
      {"protocol doubled",
       "GET",
       "/v1/me",
       ReadMode::kJson,
       false,
       0,
       200,
       {{"x-brackwen-daemon-protocol", "1"}},
       true,
       "{}",
       "daemon_incompatible",
       1,
       "",
       ""},
      {"protocol not ASCII",
       "GET",
       "/v1/me",
       ReadMode::kJson,
       false,
       0,
       200,
       {{"x-brackwen-daemon-protocol", "1\xc3\xa9"}},
       false,
       "{}",
       "daemon_incompatible",
       1,
       "",
       ""},
      {"expected 204 answered 200",
       "POST",
       "/v1/topics",
       ReadMode::kJson,
       true,
       204,
       200,
       {{"x-brackwen-actor", "human"}, {"x-request-id", "r1"}},
       true,
       "{}",
       "request_unconfirmed",
       7,
       "",
       "r1"},
      {"expected status with an error code",
       "POST",
       "/v1/topics",
       ReadMode::kJson,
       true,
       201,
       201,
       {{"x-brackwen-actor", "human"}, {"x-brackwen-error-code", "x"}},
       true,
       "{}",
       "request_unconfirmed",
       7,
       "",
       ""},
      {"logout 204", "DELETE", "/v1/auth/session", ReadMode::kJson, true, 0, 204, human, true, "",
       "", 0, "null", ""},
      {"logout 200", "DELETE", "/v1/auth/session", ReadMode::kJson, true, 0, 200, human, true, "{}",
       "request_unconfirmed", 7, "", ""},
      {"logout 401 human",
       "DELETE",
       "/v1/auth/session",
       ReadMode::kJson,
       true,
       0,
       401,
       {{"x-brackwen-error-code", "unauthorized"}, {"x-brackwen-actor", "human"}},
       true,
       std::nullopt,
       "",
       0,
       "null",
       ""},
      {"logout 401 without actor",
       "DELETE",
       "/v1/auth/session",
       ReadMode::kJson,
       true,
       0,
       401,
       {{"x-brackwen-error-code", "unauthorized"}},
       true,
       std::nullopt,
       "",
       0,
       "null",
       ""},
      {"logout 401 agent",
       "DELETE",
       "/v1/auth/session",
       ReadMode::kJson,
       true,
       0,
       401,
       {{"x-brackwen-error-code", "unauthorized"}, {"x-brackwen-actor", "agent"}},
       true,
       R"({"error":{"code":"unauthorized","message":"No."}})",
       "unauthorized",
       3,
       "",
       ""},
      {"logout 502",
       "DELETE",
       "/v1/auth/session",
       ReadMode::kJson,
       true,
       0,
       502,
       {},
       true,
       "",
       "request_unconfirmed",
       7,
       "",
       ""},
      {"human GET answered as agent",
       "GET",
       "/v1/me",
       ReadMode::kJson,
       true,
       0,
       200,
       {{"x-brackwen-actor", "agent"}, {"x-request-id", "r2"}},
       true,
       "{}",
       "actor_mismatch",
       4,
       "",
       "r2"},
      {"human PUT answered as agent",
       "PUT",
       "/v1/x",
       ReadMode::kJson,
       true,
       0,
       200,
       {{"x-brackwen-actor", "agent"}},
       true,
       "{}",
       "request_unconfirmed",
       7,
       "",
       ""},
      {"no token, no actor header",
       "GET",
       "/v1/me",
       ReadMode::kJson,
       false,
       0,
       200,
       {},
       true,
       "{}",
       "",
       0,
       "{}",
       ""},
      {"body unreadable on a read", "GET", "/v1/me", ReadMode::kJson, true, 0, 200, human, true,
       std::nullopt, "invalid_response", 1, "", ""},
      {"body unreadable on a write", "POST", "/v1/x", ReadMode::kJson, true, 0, 200, human, true,
       std::nullopt, "request_unconfirmed", 7, "", ""},
      {"body not JSON on a write", "POST", "/v1/x", ReadMode::kJson, true, 0, 200, human, true,
       "nope", "request_unconfirmed", 7, "", ""},
      {"body not JSON on a read",
       "GET",
       "/v1/x",
       ReadMode::kJson,
       true,
       0,
       200,
       {{"x-brackwen-actor", "human"}, {"x-request-id", "r3"}},
       true,
       "nope",
       "invalid_response",
       1,
       "",
       "r3"},
      {"duplicate member is not JSON",
       "GET",
       "/v1/x",
       ReadMode::kJson,
       false,
       0,
       200,
       {},
       true,
       R"({"a":1,"a":2})",
       "invalid_response",
       1,
       "",
       ""},
      {"204 is null",
       "GET",
       "/v1/x",
       ReadMode::kJson,
       false,
       0,
       204,
       {},
       true,
       "ignored",
       "",
       0,
       "null",
       ""},
      {"prompt text in mixed case",
       "GET",
       "/v1/x",
       ReadMode::kPrompt,
       false,
       0,
       200,
       {{"content-type", "Text/Plain ; charset=utf-8"}},
       true,
       "hi\n",
       "",
       0,
       "text:hi\n",
       ""},
      {"prompt answered JSON",
       "GET",
       "/v1/x",
       ReadMode::kPrompt,
       false,
       0,
       200,
       {{"content-type", "application/json"}},
       true,
       "{}",
       "invalid_response",
       1,
       "",
       ""},
      {"prompt with disposition",
       "GET",
       "/v1/x",
       ReadMode::kPrompt,
       false,
       0,
       200,
       {{"content-type", "text/plain"}, {"content-disposition", "attachment"}},
       true,
       "hi",
       "invalid_response",
       1,
       "",
       ""},
      {"prompt 204",
       "GET",
       "/v1/x",
       ReadMode::kPrompt,
       false,
       0,
       204,
       {},
       true,
       "",
       "invalid_response",
       1,
       "",
       ""},
      {"prompt 204 on a write",
       "POST",
       "/v1/x",
       ReadMode::kPrompt,
       false,
       0,
       204,
       {},
       true,
       "",
       "request_unconfirmed",
       7,
       "",
       ""},
      {"device grant",
       "POST",
       "/v1/auth/device",
       ReadMode::kJson,
       false,
       0,
       201,
       {{"x-brackwen-actor", "anonymous"}},
       true,
       "{raw",
       "",
       0,
       "bytes:{raw",
       ""},
      {"device grant wrong status",
       "POST",
       "/v1/auth/device",
       ReadMode::kJson,
       false,
       0,
       200,
       {{"x-brackwen-actor", "anonymous"}},
       true,
       "{}",
       "request_unconfirmed",
       7,
       "",
       ""},
      {"device poll pending",
       "POST",
       "/v1/auth/device/token",
       ReadMode::kJson,
       false,
       0,
       428,
       {{"x-brackwen-actor", "anonymous"},
        {"x-brackwen-error-code", "authorization_pending"},
        {"x-request-id", "r4"}},
       true,
       R"({"error":{"code":"other","message":"Wait."}})",
       "authorization_pending",
       1,
       "",
       ""},
      {"device poll without actor",
       "POST",
       "/v1/auth/device/token",
       ReadMode::kJson,
       false,
       0,
       428,
       {{"x-brackwen-error-code", "authorization_pending"}},
       true,
       "",
       "request_unconfirmed",
       7,
       "",
       ""},
      {"api error 404",
       "GET",
       "/v1/x",
       ReadMode::kJson,
       false,
       0,
       404,
       {{"x-request-id", "r5"}},
       true,
       R"({"error":{"code":"not_found","message":"Gone."}})",
       "not_found",
       5,
       "",
       "r5"},
      {"cached read takes the header code",
       "GET",
       "/v1/x",
       ReadMode::kCached,
       false,
       0,
       404,
       {{"x-brackwen-error-code", "cache_miss"}},
       true,
       R"({"error":{"code":"not_found","message":"Gone."}})",
       "cache_miss",
       5,
       "",
       ""},
      {"429 write is the API error",
       "POST",
       "/v1/x",
       ReadMode::kJson,
       false,
       0,
       429,
       {},
       true,
       R"({"error":{"code":"rate_limited","message":"Slow."}})",
       "rate_limited",
       7,
       "",
       ""},
  };
  for (const ReplyCase& c : cases) {
    // Adds the row's name to every failure message below, since all rows share the same assertion
    // lines.
    SCOPED_TRACE(c.name);
    RequestPlan plan = new_request_plan(c.method, c.path, c.mode);
    // Set after construction because new_request_plan takes no status. Logout rows pass 0 and
    // still accept 204 and refuse 200, so their status rule does not come from this field.
    plan.expected_status = c.expected_status;
    CliCredential credential = human_credential();
    // A null pointer means a request without any credential. The credential is a local of this
    // iteration and stays alive until the row has been judged.
    const ReplyContext context = reply_context(plan, c.credential ? &credential : nullptr);
    auto result = judge_reply(context, head(c.status, c.headers, c.protocol), c.body);
    if (c.code.empty()) {
      // ASSERT rather than EXPECT, because the next line reads the value, which exists only on
      // success. A failure here leaves the whole test, so later rows do not run.
      ASSERT_TRUE(result.ok()) << result.error().code;
      EXPECT_EQ(describe(*result), c.value);
    } else {
      // The streamed describe call runs only when the assertion fails, which is exactly when there
      // is a value to describe.
      ASSERT_FALSE(result.ok()) << describe(*result);
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(result.error().exit_status, c.exit_status);
      const auto& details = result.error().details;
      EXPECT_EQ(details && details->request_id ? *details->request_id : "", c.request_id);
    }
  }
}

// For the device token request the headers alone make the error: the body is not JSON, yet the
// code is "slow_down" and "+7" becomes 7 seconds. The actor header is needed too, as the table's
// "device poll without actor" row ends as unconfirmed.
TEST(ReplyRules, DevicePollErrorCarriesRetryAfterAndNoRequestId) {
  RequestPlan plan = new_request_plan("POST", "/v1/auth/device/token", ReadMode::kJson);
  auto result = judge_reply(reply_context(plan, nullptr),
                            head(429, {{"x-brackwen-actor", "anonymous"},
                                       {"x-brackwen-error-code", "slow_down"},
                                       {"retry-after", "+7"},
                                       {"x-request-id", "r"}}),
                            "ignored");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "slow_down");
  EXPECT_EQ(result.error().retry_after, 7u);
  EXPECT_EQ(result.error().http_status, 429);
  // Stricter than the table's check, which cannot tell missing details from details without an ID.
  // The answer did carry a request ID, and it must not surface.
  EXPECT_FALSE(result.error().details.has_value());
}

// Two errors that keep part of the body. In Prompt mode a plain text error body is preserved
// whole, with its final newline, for printing as it came. For an agent create, the connection ID
// inside the JSON error has to reach the caller through the details.
TEST(ReplyRules, PromptErrorKeepsItsTextAndAgentCreateItsConnection) {
  RequestPlan prompt = new_request_plan("GET", "/v1/x", ReadMode::kPrompt);
  auto error = judge_reply(
      reply_context(prompt, nullptr),
      head(403, {{"x-brackwen-error-code", "forbidden"}, {"content-type", "text/plain"}}),
      "Not yours.\n");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().prompt_text, "Not yours.\n");

  RequestPlan create = new_request_plan("POST", "/local/v1/managed-agents/create", ReadMode::kJson);
  const std::string id = "agtc_0123456789abcdef0123456789abcdef";
  // The JSON is glued together around the ID: the raw string ends with the quote that opens the
  // value, and the last literal closes that quote and both objects.
  auto conflict = judge_reply(
      reply_context(create, nullptr),
      head(409, {{"x-brackwen-error-code", "agent_credential_unavailable"}}),
      R"({"error":{"code":"agent_credential_unavailable","message":"m","connection_id":")" + id +
          "\"}}");
  ASSERT_FALSE(conflict.ok());
  ASSERT_TRUE(conflict.error().details.has_value());
  EXPECT_EQ(conflict.error().details->connection_id, id);
}

// Near misses show how exactly paths are matched. "/local/v1/syn" is a write with 5 seconds, while
// "/local/v1/sync" is no write and gets 300. "/local/v1/agents" and a path below it get 30, but
// adding "?x=1" drops to 5, so the query takes part in the match. "/v1" without its final slash is
// not a write even for POST. A cached read gets 5 seconds although its path would otherwise give
// 125.
TEST(RequestClassification, WritesLogoutsAndLimits) {
  struct Case {
    const char* method;
    const char* path;
    ReadMode mode;
    bool write;
    // In seconds, compared with the count of the returned duration.
    long limit;
  };
  const Case cases[] = {
      {.method = "GET",
       .path = "/v1/topics",
       .mode = ReadMode::kJson,
       .write = false,
       .limit = 125},
      {.method = "POST",
       .path = "/v1/topics",
       .mode = ReadMode::kJson,
       .write = true,
       .limit = 125},
      {.method = "POST",
       .path = "/local/v1/sync",
       .mode = ReadMode::kJson,
       .write = false,
       .limit = 300},
      {.method = "POST",
       .path = "/local/v1/syn",
       .mode = ReadMode::kJson,
       .write = true,
       .limit = 5},
      {.method = "POST",
       .path = "/local/v1/managed-agents/create",
       .mode = ReadMode::kJson,
       .write = true,
       .limit = 125},
      {.method = "POST",
       .path = "/local/v1/managed-agents/pause",
       .mode = ReadMode::kJson,
       .write = true,
       .limit = 30},
      {.method = "GET",
       .path = "/local/v1/agents",
       .mode = ReadMode::kJson,
       .write = false,
       .limit = 30},
      {.method = "GET",
       .path = "/local/v1/agents/x",
       .mode = ReadMode::kJson,
       .write = false,
       .limit = 30},
      {.method = "GET",
       .path = "/local/v1/agents?x=1",
       .mode = ReadMode::kJson,
       .write = false,
       .limit = 5},
      {.method = "GET",
       .path = "/v1/topics/x/messages",
       .mode = ReadMode::kCached,
       .write = false,
       .limit = 5},
      {.method = "GET",
       .path = "/health/ready",
       .mode = ReadMode::kJson,
       .write = false,
       .limit = 125},
      {.method = "POST", .path = "/v1", .mode = ReadMode::kJson, .write = false, .limit = 125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RequestPlan plan = new_request_plan(c.method, c.path, c.mode);
    EXPECT_EQ(classify_plan(plan).is_write, c.write);
    EXPECT_EQ(plan_time_limit(plan).count(), c.limit);
  }
  EXPECT_TRUE(
      classify_plan(new_request_plan("DELETE", "/v1/auth/session", ReadMode::kJson)).is_logout);
  // Logout is held to 204 by its classification; the caller does not have to ask for it.
  EXPECT_EQ(classify_plan(new_request_plan("DELETE", "/v1/auth/session", ReadMode::kJson))
                .expected_status,
            204);
}

// Each helper returns none for unusable input instead of a default, so a caller can tell "0
// seconds" from "no usable value". Header names match in any case, and a tab inside the value is
// kept.
TEST(RequestHeaders, AsciiHeaderRetryAfterAndTextPlain) {
  EXPECT_EQ(read_ascii_header({{"A", "x\ty"}}, "a"), "x\ty");
  // Two occurrences give none even when their values agree.
  EXPECT_EQ(read_ascii_header({{"a", "1"}, {"A", "1"}}, "a"), std::nullopt);
  EXPECT_EQ(read_ascii_header({{"a", "\x7f"}}, "a"), std::nullopt);
  EXPECT_EQ(parse_retry_after("0"), 0u);
  // The largest 64-bit value is accepted; one more must give none and not wrap round to 0.
  EXPECT_EQ(parse_retry_after("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parse_retry_after("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_retry_after("-1"), std::nullopt);
  // A sign alone is no number: at least one digit has to follow.
  EXPECT_EQ(parse_retry_after("+"), std::nullopt);
  EXPECT_TRUE(is_text_plain(" TEXT/plain;charset=utf-8"));
  // The whole media type is compared, not just its beginning.
  EXPECT_FALSE(is_text_plain("text/plainx"));
}

// Both refusals happen while the request is being built, before anything could be sent. A control
// character in the token is reported as a configuration error with exit status 2.
TEST(RequestHeaders, BearerWithControlCharacterIsRefused) {
  CliCredential credential = human_credential();
  credential.token = "tok\x01";
  auto built = build_ipc_request(new_request_plan("GET", "/v1/me", ReadMode::kJson), &credential);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().code, "invalid_config");
  EXPECT_EQ(built.error().exit_status, 2);
  // The space makes the target invalid. No credential is passed, so the token cannot be the cause
  // of this failure.
  auto bad_target = build_ipc_request(new_request_plan("GET", "/v1/a b", ReadMode::kJson), nullptr);
  ASSERT_FALSE(bad_target.ok());
  EXPECT_EQ(bad_target.error().message, "Could not construct the IPC request.");
}

}  // namespace
}  // namespace brackwen::cli
