/*
 * Exercises the fake service over real HTTP: paging, invitations, refusals, the changes feed,
 * injected faults and the request log. The fixture owns a FakeRemote, so a test gets its own
 * process, seeded in SetUp with two users, one token and four topics, and nothing carries over to
 * the next test. Within a test the requests share that process, so their order matters: sequence
 * numbers, one-shot faults and log positions depend on what was sent before. Requests under test
 * go through call() with a bearer token, while setup goes through the control methods.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "build_config.h"
#include "testing/fake_remote/fake_remote_client.h"

namespace brackwen::fake_remote {
namespace {

using nlohmann::json;

// 31 zeros and one letter make 32 hexadecimal digits after the prefix.
const std::string kAnn = "usr_" + std::string(31, '0') + "a";
const std::string kBob = "usr_" + std::string(31, '0') + "b";
// The prefix makes this a Human token, which is why replies to Ann name the actor "human".
const std::string kAnnToken = std::string(build::kHumanTokenPrefix) + "ann";

// Keeps the 32-digit length for one-digit numbers only; topic_id(10) would come out one digit too
// long. Number 9 is not seeded and serves as the unknown topic.
std::string topic_id(int n) { return "topic_" + std::string(31, '0') + std::to_string(n); }

class FakeRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // service that did not start.
    ASSERT_TRUE(fake_.started());
    // Ann takes part in topics 1, 2 and 3 and Bob in 2 and 4. The page sizes and the hidden topic
    // expected below follow from this.
    const json data = {
        {"users", {{{"id", kAnn}, {"name", "Ann"}}, {{"id", kBob}, {"name", "Bob"}}}},
        {"tokens", {{{"token", kAnnToken}, {"principal", kAnn}}}},
        {"topics",
         {{{"id", topic_id(1)}, {"participants", {kAnn}}},
          {{"id", topic_id(2)}, {"participants", {kAnn, kBob}}},
          {{"id", topic_id(3)}, {"participants", {kAnn}}},
          {{"id", topic_id(4)}, {"participants", {kBob}}}}},
    };
    const auto seeded = fake_.seed(data);
    ASSERT_TRUE(seeded) << seeded.error().message;
  }

  // An empty token leaves the authorization header out altogether, which is how a test sends a
  // request without credentials.
  Result<HttpReply> get(const std::string& target, const std::string& token = kAnnToken) {
    HttpCall call;
    call.target = target;
    if (!token.empty()) call.headers.emplace_back("authorization", "Bearer " + token);
    return fake_.call(call);
  }

  FakeRemote fake_;
};

TEST_F(FakeRemoteTest, ListsTopicsPageByPageThroughTheCursor) {
  // With three topics visible to Ann, a limit of 2 gives a page with topics 1 and 2 and a second
  // one with topic 3.
  auto first = get("/v1/topics?limit=2&participating=true");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 200);
  // Comparing the whole list also proves that the header was sent exactly once.
  EXPECT_EQ(first->header_values("x-brackwen-actor"), std::vector<std::string>{"human"});
  const json page = json::parse(first->body);
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["id"], topic_id(1));
  EXPECT_EQ(page["items"][1]["id"], topic_id(2));
  EXPECT_EQ(page["has_more"], true);

  auto second = get("/v1/topics?limit=2&cursor=" + page["next_cursor"].get<std::string>());
  ASSERT_TRUE(second) << second.error().message;
  const json rest = json::parse(second->body);
  // The Topic Ann takes no part in stays hidden.
  ASSERT_EQ(rest["items"].size(), 1u);
  EXPECT_EQ(rest["items"][0]["id"], topic_id(3));
  EXPECT_EQ(rest["has_more"], false);
  // Checked with contains() because the key is absent on the last page, and operator[] on a const
  // json requires the key to exist.
  EXPECT_FALSE(rest.contains("next_cursor"));
}

// Invitations go to the Topic's owner alone, and a key names one
// invitation: its link is never shown twice.
TEST_F(FakeRemoteTest, OwnersIssueEachInvitationOnce) {
  const auto post = [&](const std::string& target, const std::string& key,
                        const std::string& body) {
    HttpCall call;
    call.method = "POST";
    call.target = target;
    call.headers = {{"authorization", "Bearer " + kAnnToken}, {"idempotency-key", key}};
    call.body = body;
    return fake_.call(call);
  };
  // Ann creates this topic herself and so owns it, unlike the seeded topics, where she is just a
  // participant.
  auto created = post("/v1/topics", "t1", R"({"title":"Mine","visibility":"public"})");
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_EQ(created->status, 201);
  const std::string mine = json::parse(created->body).at("id").get<std::string>();

  const std::string links = "/v1/topics/" + mine + "/agent-invitations";
  auto link = post(links, "a1", R"({"expires_in_hours":24})");
  ASSERT_TRUE(link) << link.error().message;
  ASSERT_EQ(link->status, 201);
  const json invitation = json::parse(link->body);
  // Two members in all, so an unexpected extra one in the reply fails the test.
  EXPECT_EQ(invitation.size(), 2u);
  EXPECT_TRUE(invitation.at("code").get<std::string>().starts_with("tinv_"));

  struct Case {
    std::string target;
    std::string key;
    int status;
    std::string code;
  };
  // The first row repeats key "a1" on the same topic and must conflict. The second uses a new key
  // on topic 1, where Ann takes part but is refused, and the third names a topic that does not
  // exist.
  const Case cases[] = {
      {.target = links,
       .key = "a1",
       .status = 409,
       .code = "topic_agent_invitation_already_created"},
      {.target = "/v1/topics/" + topic_id(1) + "/agent-invitations",
       .key = "a2",
       .status = 403,
       .code = "forbidden"},
      {.target = "/v1/topics/" + topic_id(9) + "/passes",
       .key = "p1",
       .status = 404,
       .code = "not_found"},
  };
  for (const Case& c : cases) {
    auto refused = post(c.target, c.key, R"({"expires_in_hours":24})");
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->status, c.status) << c.target;
    EXPECT_EQ(refused->header_values("x-brackwen-error-code"), std::vector<std::string>{c.code});
  }
}

TEST_F(FakeRemoteTest, RefusesUnknownCredentialsAndCursors) {
  struct Case {
    std::string target;
    std::string token;
    int status;
    std::string code;
    std::string actor;
  };
  // Without a known token the actor is "anonymous"; once Ann's token is accepted, a bad cursor or
  // an unknown topic is still answered to a "human".
  const Case cases[] = {
      {.target = "/v1/topics",
       .token = std::string(build::kHumanTokenPrefix) + "unknown",
       .status = 401,
       .code = "unauthorized",
       .actor = "anonymous"},
      {.target = "/v1/topics",
       .token = "",
       .status = 401,
       .code = "unauthorized",
       .actor = "anonymous"},
      {.target = "/v1/topics?cursor=bm90LWEtY3Vyc29y",
       .token = kAnnToken,
       .status = 400,
       .code = "invalid_cursor",
       .actor = "human"},
      {.target = "/v1/topics/" + topic_id(9),
       .token = kAnnToken,
       .status = 404,
       .code = "not_found",
       .actor = "human"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.token);
    auto reply = get(c.target, c.token);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    // header() returns an optional, so a missing header fails the comparison instead of passing as
    // an empty text.
    EXPECT_EQ(reply->header("x-brackwen-error-code"), c.code);
    EXPECT_EQ(reply->header("x-brackwen-actor"), c.actor);
    EXPECT_EQ(json::parse(reply->body)["error"]["code"], c.code);
  }
}

TEST_F(FakeRemoteTest, FollowsAHistoryAndTheChangesFeed) {
  // The three messages get sequences 1, 2 and 3 in topic 1, which the pages below count on.
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(fake_.post_message({{"room", topic_id(1)}, {"author", kAnn}, {"text", text}}));
  }
  auto latest = get("/v1/topics/" + topic_id(1) + "/messages?limit=2&latest=true");
  ASSERT_TRUE(latest) << latest.error().message;
  const json page = json::parse(latest->body);
  ASSERT_EQ(page["items"].size(), 2u);
  // The latest page holds sequences 2 and 3 in ascending order, so the newest message is the last
  // item.
  EXPECT_EQ(page["items"][1]["sequence"], 3);
  EXPECT_EQ(page["has_previous"], true);

  auto older = get("/v1/topics/" + topic_id(1) +
                   "/messages?limit=2&before=" + page["previous_cursor"].get<std::string>());
  ASSERT_TRUE(older) << older.error().message;
  const json before = json::parse(older->body);
  // Going back from a page that starts at sequence 2 leaves one message, "one", although the limit
  // is 2.
  ASSERT_EQ(before["items"].size(), 1u);
  EXPECT_EQ(before["items"][0]["payload"]["text"], "one");
  // The end of a history is marked by an empty cursor, whereas the topic list leaves its cursor
  // out.
  EXPECT_EQ(before["previous_cursor"], "");

  auto start = get("/v1/mobile/changes?limit=100&kind=topics");
  ASSERT_TRUE(start);
  // Taken before Bob posts, so that his message counts as a change after this cursor.
  const std::string cursor = json::parse(start->body)["cursor"];
  ASSERT_TRUE(fake_.post_message({{"room", topic_id(2)}, {"author", kBob}, {"text", "hi"}}));
  auto changes = get("/v1/mobile/changes?limit=100&kind=topics&cursor=" + cursor);
  ASSERT_TRUE(changes);
  const json changed = json::parse(changes->body);
  ASSERT_EQ(changed["items"].size(), 1u);
  // Sequences are counted per topic: this is the first message in topic 2, despite the three
  // already in topic 1.
  EXPECT_EQ(changed["items"][0]["value"]["last_sequence"], 1);

  ASSERT_TRUE(fake_.expire_changes());
  // The very cursor that worked a moment ago, so the 410 can come only from the expiry.
  auto expired = get("/v1/mobile/changes?limit=100&kind=topics&cursor=" + cursor);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 410);
  EXPECT_EQ(expired->header("x-brackwen-error-code"), "mobile_sync_expired");
}

TEST_F(FakeRemoteTest, OneShotFaultFiresOnceStickyFaultStays) {
  // Not marked sticky, so the first matching request uses it up and the second one is answered
  // normally.
  auto id = fake_.set_fault({{"method", "GET"},
                             {"path", "/v1/topics"},
                             {"action", "status"},
                             {"status", 503},
                             {"code", "unavailable"},
                             {"headers", {{"retry-after", "5"}}}});
  ASSERT_TRUE(id) << id.error().message;
  auto faulted = get("/v1/topics");
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 503);
  EXPECT_EQ(faulted->header("retry-after"), "5");
  EXPECT_EQ(faulted->header("x-brackwen-error-code"), "unavailable");
  auto healed = get("/v1/topics");
  ASSERT_TRUE(healed);
  EXPECT_EQ(healed->status, 200);

  // The trailing "*" lets the fault match the longer path of a single topic; two requests show
  // that it outlasts the first.
  ASSERT_TRUE(fake_.set_fault({{"path", "/v1/topics*"}, {"action", "no_actor"}, {"sticky", true}}));
  for (int i = 0; i < 2; ++i) {
    auto reply = get("/v1/topics/" + topic_id(1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reply->header("x-brackwen-actor"));
  }
  ASSERT_TRUE(fake_.clear_faults());
  auto cleared = get("/v1/topics");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->header("x-brackwen-actor"), "human");

  const auto log = fake_.request_log();
  ASSERT_TRUE(log);
  // Control requests stay out of the log, so items 0 and 1 are the faulted and the healed request.
  // A fault of 0 marks a request that no fault touched.
  EXPECT_EQ(log->at("items")[0]["fault"], *id);
  EXPECT_EQ(log->at("items")[1]["fault"], 0);
}

TEST_F(FakeRemoteTest, FaultsBreakTheAnswerAsAsked) {
  struct Case {
    json fault;
    // The reply, or none when the exchange is to fail.
    std::optional<int> status;
    // The expected values of the actor header, one entry per occurrence: {"human", "human"} means
    // that it was sent twice.
    std::vector<std::string> actor;
  };
  // The delays of 50 ms stay far below the client's 30 s limit, so the slow rows still end in a
  // complete reply.
  const Case cases[] = {
      {{{"action", "drop"}}, std::nullopt, {}},
      {{{"action", "truncated"}}, std::nullopt, {}},
      {{{"action", "wrong_actor"}}, 200, {"agent"}},
      {{{"action", "wrong_actor"}, {"actor", "robot"}}, 200, {"robot"}},
      {{{"action", "repeated_actor"}}, 200, {"human", "human"}},
      {{{"action", "redirect"}}, 302, {"human"}},
      {{{"action", "oversized"}, {"size", 4096}}, 200, {"human"}},
      {{{"action", "oversized"}, {"size", 4096}, {"chunked", true}}, 200, {"human"}},
      {{{"action", "truncated"}, {"chunked", true}}, std::nullopt, {}},
      {{{"action", "stalled"}, {"size", 4096}, {"stall_ms", 50}}, 200, {"human"}},
      {{{"action", "none"}, {"delay_ms", 50}}, 200, {"human"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    // The rows are const, so the path is added to a copy.
    json fault = c.fault;
    fault["path"] = "/v1/friends";
    // These faults are one-shot, and the single request below uses each of them up, failed
    // exchanges included. Otherwise a leftover would match first in the next row.
    ASSERT_TRUE(fake_.set_fault(fault));
    auto reply = get("/v1/friends");
    if (!c.status) {
      EXPECT_FALSE(reply);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, *c.status);
    EXPECT_EQ(reply->header_values("x-brackwen-actor"), c.actor);
    if (c.fault.contains("size")) {
      // Rows with a size all ask for 4096 bytes; a row with another size needs this number changed
      // too.
      EXPECT_EQ(reply->body.size(), 4096u);
      // Tests for the presence of "chunked", not its value, so a row saying false would wrongly
      // expect the header.
      EXPECT_EQ(reply->header("transfer-encoding").has_value(), c.fault.contains("chunked"));
    }
    if (*c.status == 302) {
      // A missing location becomes "" and fails the match. The target is another loopback address
      // than the fake's own, and the client does not follow redirects, so nothing connects to it.
      EXPECT_THAT(reply->header("location").value_or(""),
                  ::testing::StartsWith("http://127.0.0.2:"));
    }
  }
}

TEST_F(FakeRemoteTest, LogRecordsEveryRequestWithItsHeadersInOrder) {
  ASSERT_TRUE(fake_.clear_log());
  HttpCall call;
  call.method = "POST";
  call.target = "/v1/topics/" + topic_id(1) + "/messages";
  // Mixed spelling and a repeated name are deliberate input: the log has to keep both. The two
  // "accept" entries stand together because Beast groups fields of one name when sending.
  call.headers = {{"Authorization", "Bearer " + kAnnToken},
                  {"accept", "application/json"},
                  {"accept", "text/plain"},
                  {"idempotency-key", "k1"},
                  {"content-type", "application/json"}};
  call.body = R"({"text":"hello"})";
  auto reply = fake_.call(call);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);

  const auto log = fake_.request_log();
  ASSERT_TRUE(log);
  // Control requests are not logged.
  ASSERT_EQ(log->at("items").size(), 1u);
  const json& entry = log->at("items")[0];
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["target"], call.target);
  EXPECT_EQ(entry["body"], *call.body);
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& header : entry["headers"]) {
    // The client adds its own framing headers.
    if (header[0] != "Host" && header[0] != "Content-Length" && header[0] != "Connection") {
      sent.emplace_back(header[0], header[1]);
    }
  }
  // Compares names, values, order and repeats at once, with the case of the names as sent.
  EXPECT_EQ(sent, call.headers);
}

}  // namespace
}  // namespace brackwen::fake_remote
