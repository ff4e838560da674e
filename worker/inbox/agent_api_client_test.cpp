// The client against the fake remote service: the status check, the reply
// rules on the wire, and the write road.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "testing/drive_to_end.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/token_fixtures.h"
#include "worker/inbox/agent_status_check.h"
#include "worker/inbox/event_operations.h"
#include "worker/inbox/subscription_check.h"

namespace brackwen::worker::inbox {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using Kind = RemoteErrorKind;

// The ids are a prefix and 32 characters; the refused inputs below vary exactly this form with 31
// or 33 digits or capital letters.
const std::string kOwner = "usr_" + std::string(32, '1');
const std::string kAgent = "agtc_" + std::string(32, '2');
const std::string kTopic = "topic_" + std::string(32, '3');
const std::string kConversation = "conv_" + std::string(32, '4');
const std::string kToken = ipc::fixtures::agent_token(std::string(42, 'A') + "A");
// The grant holds all five scopes. The status check accepts more than these, but a receipt without
// event.ack is an identity mismatch.
const std::vector<std::string> kScopes = {"topic.read", "conversation.read", "message.send",
                                          "event.read", "event.ack"};

// Lets a test call a coroutine like a plain function: the result comes back by value once the work
// has ended on the given context.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  return brackwen::testing::drive_to_end(io, std::move(work));
}

// Gives every test its own fake service and io_context, so faults, logged requests and seeded data
// do not carry over from one test to the next.
class AgentApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // service that did not start or has no data.
    ASSERT_TRUE(fake_.started());
    // One owner, one Topic and one Agent grant that refer to each other by id. The token leads to
    // the grant, and the subscription covers both Topic and direct messages, which
    // SubscriptionCheck relies on for direct_messages.
    const Json data = {
        {"users", {{{"id", kOwner}, {"name", "Ann"}}}},
        {"topics",
         {{{"id", kTopic}, {"conversation_id", kConversation}, {"participants", {kOwner}}}}},
        {"grants",
         {{{"id", kAgent},
           {"owner", kOwner},
           {"topic_id", kTopic},
           {"scopes", kScopes},
           {"subscription", {"topic.message.created", "dm.agent.message.created"}}}}},
        {"tokens", {{{"token", kToken}, {"principal", kAgent}}}},
    };
    const auto seeded = fake_.seed(data);
    ASSERT_TRUE(seeded) << seeded.error().message;
  }

  // The defaults match the seeded grant, so a test passes just the values it wants to be wrong. A
  // successful check yields the client that the other tests send with.
  Result<AgentApiClient, RemoteError> status(std::string origin, std::string credential,
                                             std::string user = kOwner,
                                             std::string connection = kAgent,
                                             std::string topic = kTopic) {
    return run(io_, check_agent_status(origin, credential, user, connection, topic));
  }
  Result<AgentApiClient, RemoteError> status() { return status(fake_.origin(), kToken); }

  // ASSERT_TRUE needs a function returning void, and its failure leaves this helper alone, not the
  // calling test.
  void fault(Json spec) {
    const auto set = fake_.set_fault(spec);
    ASSERT_TRUE(set) << set.error().message;
  }

  // A log that cannot be fetched gives an empty list, so tests that index into the result assert
  // its size first.
  std::vector<Json> logged() {
    const auto log = fake_.request_log();
    return log ? log->at("items").get<std::vector<Json>>() : std::vector<Json>{};
  }

  fake_remote::FakeRemote fake_;
  asio::io_context io_;
};

// Success becomes 255, a stand-alone value to compare with, so an unexpected success shows up as a
// mismatch instead of reading an error that the result does not hold.
Kind kind_of(const Result<AgentApiClient, RemoteError>& result) {
  return result ? static_cast<Kind>(255) : result.error().kind;
}

TEST_F(AgentApiClientTest, StatusCheckSendsTheFixedHeadersInOrder) {
  const auto client = status();
  ASSERT_TRUE(client) << remote_error_debug(client.error());
  EXPECT_EQ(client->identity().api_origin, fake_.origin());
  const auto requests = logged();
  // Exactly one entry: a successful status check costs a single request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], "/v1/agent/status");
  // Each logged header is a name and value pair. Headers the transport adds itself are skipped, so
  // the comparison covers the order of the three fixed ones and nothing else.
  std::vector<std::string> order;
  for (const auto& header : requests[0]["headers"]) {
    const std::string name = header[0];
    if (name == "authorization" || name == "accept" || name == "x-brackwen-expect-actor") {
      order.push_back(name + ": " + header[1].get<std::string>());
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"authorization: Bearer " + kToken, "accept: application/json",
                                      "x-brackwen-expect-actor: agent"}));
}

// Every case spoils one input and keeps the other four good, so the refusal can be put down to
// that input.
TEST_F(AgentApiClientTest, InputsRefusedBeforeAnyRequest) {
  const std::string origin = fake_.origin();
  struct Case {
    const char* name;
    std::string origin, credential, user, connection, topic;
  };
  // The credential cases mark out what is accepted: not empty, at most 512 bytes, and no blank,
  // colon or percent sign.
  const Case cases[] = {
      {.name = "origin with a path",
       .origin = origin + "/base",
       .credential = kToken,
       .user = kOwner,
       .connection = kAgent,
       .topic = kTopic},
      {.name = "not an origin",
       .origin = "ftp://127.0.0.1",
       .credential = kToken,
       .user = kOwner,
       .connection = kAgent,
       .topic = kTopic},
      {.name = "upper-case user",
       .origin = origin,
       .credential = kToken,
       .user = "usr_" + std::string(32, 'A'),
       .connection = kAgent,
       .topic = kTopic},
      {.name = "31 digits",
       .origin = origin,
       .credential = kToken,
       .user = kOwner,
       .connection = "agtc_" + std::string(31, '2'),
       .topic = kTopic},
      {.name = "33 digits",
       .origin = origin,
       .credential = kToken,
       .user = kOwner,
       .connection = kAgent,
       .topic = "topic_" + std::string(33, '3')},
      {.name = "empty credential",
       .origin = origin,
       .credential = "",
       .user = kOwner,
       .connection = kAgent,
       .topic = kTopic},
      {.name = "513 bytes",
       .origin = origin,
       .credential = std::string(513, 'a'),
       .user = kOwner,
       .connection = kAgent,
       .topic = kTopic},
      {.name = "blank",
       .origin = origin,
       .credential = "ab cd",
       .user = kOwner,
       .connection = kAgent,
       .topic = kTopic},
      {.name = "colon",
       .origin = origin,
       .credential = "ab:cd",
       .user = kOwner,
       .connection = kAgent,
       .topic = kTopic},
      {.name = "percent",
       .origin = origin,
       .credential = "ab%20",
       .user = kOwner,
       .connection = kAgent,
       .topic = kTopic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of(status(c.origin, c.credential, c.user, c.connection, c.topic)),
              Kind::InvalidInput)
        << c.name;
  }
  // The log is read after all the cases, so one request sent by any of them would show here.
  EXPECT_TRUE(logged().empty());
  // 512 allowed bytes reach the service, which does not know them.
  EXPECT_EQ(kind_of(status(origin, std::string(512, '~'))), Kind::Unauthorized);
  // The log grows from empty to one entry, which shows that the 512-byte credential passed the
  // local checks and that Unauthorized came from the service.
  EXPECT_EQ(logged().size(), 1u);
}

// Builds a receipt the status check accepts, then lets a case replace single actor members:
// {"type", "Agent"} changes the type and leaves id, topic_id and scopes alone. The member "extra"
// shows that unknown members are tolerated.
std::string receipt_body(Json actor_changes = Json::object()) {
  Json actor = {{"type", "agent"}, {"id", kAgent}, {"topic_id", kTopic}, {"scopes", kScopes}};
  actor.update(actor_changes);
  return Json{{"actor", actor}, {"extra", 1}}.dump();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Describes a canned reply to the status path. The actor header is put in here, so a case fails
// for its own reason and not for a missing actor; no content type is added, which the case without
// one depends on.
Json reply_fault(std::string body, Headers headers = {}, int status = 200) {
  // Must start as an array: there push_back appends each pair as a two-element array, while on a
  // JSON object the same call would insert a member.
  Json all = Json::array();
  all.push_back({"x-brackwen-actor", "agent"});
  for (const auto& [name, value] : headers) all.push_back({name, value});
  return {{"path", "/v1/agent/status"},
          {"action", "reply"},
          {"status", status},
          {"body", std::move(body)},
          {"headers", all}};
}

Json with_json_type(std::string body) {
  return reply_fault(std::move(body), {{"content-type", "application/json"}});
}

// Exactly `size` bytes: a valid receipt padded with blanks.
std::string padded_receipt(std::size_t size) {
  std::string body = receipt_body();
  // Blanks after the closing brace keep the JSON valid, so only the length decides. The size must
  // not be below the receipt's own length, because the subtraction is unsigned.
  body.append(size - body.size(), ' ');
  return body;
}

TEST_F(AgentApiClientTest, StatusRepliesAndTheirKinds) {
  // A chunked reply declares no length, so these two test the cap on the pieces as they are read,
  // at 65536 and 65537 bytes. Their counterparts without chunking test the declared length.
  Json chunked_exact = with_json_type(padded_receipt(kJsonReplyCap));
  chunked_exact["chunked"] = true;
  Json chunked_over = with_json_type(padded_receipt(kJsonReplyCap + 1));
  chunked_over["chunked"] = true;
  // Overwriting the headers drops the actor that reply_fault puts in. The pair pins the order of
  // checks: 403 is Unauthorized even without an actor, while 404 fails on the missing actor before
  // its status is classified.
  Json forbidden_without_actor = reply_fault("{}", {}, 403);
  forbidden_without_actor["headers"] = Json::array();
  Json missing_without_actor = reply_fault("{}", {}, 404);
  missing_without_actor["headers"] = Json::array();
  struct Case {
    const char* name;
    Json fault;
    std::optional<Kind> expected;  // none: accepted
  };
  // Two kinds are easy to confuse. A receipt that cannot be read, such as one without scopes, is
  // InvalidResponse; a readable one for another Topic, with a different actor type or without
  // event.ack, is IdentityMismatch. A 404 counts as Rejected here when it carries both the actor
  // and the code not_found. The dropped connection is Transport, but a body cut short is
  // InvalidResponse, since by then the head had passed.
  const Case cases[] = {
      {"charset parameter",
       reply_fault(receipt_body(), {{"content-type", "Application/JSON; charset=utf-8"}}),
       std::nullopt},
      {"extra scopes, repeated, any order",
       with_json_type(receipt_body({{"scopes",
                                     {"x", "event.ack", "event.read", "event.read", "message.send",
                                      "conversation.read", "topic.read"}}})),
       std::nullopt},
      {"body of exactly the cap", with_json_type(padded_receipt(kJsonReplyCap)), std::nullopt},
      {"chunked body of exactly the cap", chunked_exact, std::nullopt},
      {"declared length over the cap", with_json_type(padded_receipt(kJsonReplyCap + 1)),
       Kind::InvalidResponse},
      {"chunked body over the cap", chunked_over, Kind::InvalidResponse},
      {"missing content type", reply_fault(receipt_body()), Kind::InvalidResponse},
      {"longer media type", reply_fault(receipt_body(), {{"content-type", "application/jsonx"}}),
       Kind::InvalidResponse},
      {"no scopes",
       with_json_type(R"({"actor":{"type":"agent","id":")" + kAgent + R"(","topic_id":")" + kTopic +
                      R"("}})"),
       Kind::InvalidResponse},
      {"missing event.ack",
       with_json_type(receipt_body(
           {{"scopes", {"topic.read", "conversation.read", "message.send", "event.read"}}})),
       Kind::IdentityMismatch},
      {"capital actor type", with_json_type(receipt_body({{"type", "Agent"}})),
       Kind::IdentityMismatch},
      {"another Topic",
       with_json_type(receipt_body({{"topic_id", "topic_" + std::string(32, '9')}})),
       Kind::IdentityMismatch},
      {"error code on a success",
       reply_fault(receipt_body(),
                   {{"content-type", "application/json"}, {"x-brackwen-error-code", ""}}),
       Kind::InvalidResponse},
      {"403 without actor", forbidden_without_actor, Kind::Unauthorized},
      {"404 without actor", missing_without_actor, Kind::InvalidResponse},
      {"404 not_found",
       {{"path", "/v1/agent/status"}, {"action", "status"}, {"status", 404}, {"code", "not_found"}},
       Kind::Rejected},
      {"503",
       {{"path", "/v1/agent/status"}, {"action", "status"}, {"status", 503}},
       Kind::Transport},
      {"redirect not followed",
       {{"path", "/v1/agent/status"}, {"action", "redirect"}},
       Kind::InvalidResponse},
      {"actor of another kind",
       {{"path", "/v1/agent/status"}, {"action", "wrong_actor"}, {"actor", "human"}},
       Kind::InvalidResponse},
      {"actor in other case",
       {{"path", "/v1/agent/status"}, {"action", "wrong_actor"}, {"actor", "Agent"}},
       Kind::InvalidResponse},
      {"actor twice",
       {{"path", "/v1/agent/status"}, {"action", "repeated_actor"}},
       Kind::InvalidResponse},
      {"connection dropped", {{"path", "/v1/agent/status"}, {"action", "drop"}}, Kind::Transport},
      {"body cut short",
       {{"path", "/v1/agent/status"}, {"action", "truncated"}},
       Kind::InvalidResponse},
  };
  for (const auto& c : cases) {
    fault(c.fault);
    const auto result = status();
    if (!c.expected) {
      // The message after << is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result) << c.name << ": " << remote_error_debug(result.error());
    } else {
      EXPECT_EQ(kind_of(result), *c.expected) << c.name;
    }
    // Without this a fault could still be in force when the next case runs.
    ASSERT_TRUE(fake_.clear_faults());
  }
}

TEST_F(AgentApiClientTest, BodylessWrites) {
  // Runs before any fault is set, so the client comes from a genuine status check.
  const auto client = status();
  ASSERT_TRUE(client);
  // No event with this id is added to the fake; the replies come from the faults set on this path.
  const std::string path = "/v1/agent/events/evt_" + std::string(32, '5') + "/ack";
  // reply_fault aims at the status path, so the path is replaced to hit the acknowledgement
  // instead.
  auto reply = [&](int status, std::string body) {
    Json fault = reply_fault(std::move(body), {}, status);
    fault["path"] = path;
    return fault;
  };
  // Holds the whole error, not just its kind, so the stored status is compared too: the 409 case
  // must keep 409, while the others expect the default.
  struct Case {
    const char* name;
    Json fault;
    std::optional<RemoteError> expected;
  };
  // A 200 in place of 204, a stray body byte, a 429, a missing actor and a dropped connection all
  // leave the write unconfirmed. Only the two replies with a known code, not_found and
  // inbox_changed, give a definite answer.
  const Case cases[] = {
      {"204 with no body", reply(204, ""), std::nullopt},
      {"204 with a byte", reply(204, "x"), RemoteError{Kind::UnconfirmedWrite}},
      {"200 in place of 204", reply(200, ""), RemoteError{Kind::UnconfirmedWrite}},
      {"429",
       {{"path", path}, {"action", "status"}, {"status", 429}},
       RemoteError{Kind::UnconfirmedWrite}},
      {"404 not_found",
       {{"path", path}, {"action", "status"}, {"status", 404}, {"code", "not_found"}},
       RemoteError{Kind::EventUnavailable}},
      {"409 inbox_changed",
       {{"path", path}, {"action", "status"}, {"status", 409}, {"code", "inbox_changed"}},
       RemoteError{Kind::Rejected, 409}},
      {"no actor",
       {{"path", path}, {"action", "no_actor"}, {"status", 404}},
       RemoteError{Kind::UnconfirmedWrite}},
      {"dropped", {{"path", path}, {"action", "drop"}}, RemoteError{Kind::UnconfirmedWrite}},
  };
  for (const auto& c : cases) {
    fault(c.fault);
    // Built anew for each case because sending consumes the request.
    auto request = build_agent_api_request(*client, "POST", path);
    request.query("pull_only", "true").json_body(R"({"stage":"accepted"})");
    const auto result =
        run(io_, send_agent_api_write(std::move(request), AgentApiOperation::Acknowledgement));
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name << ": " << remote_error_debug(result.error());
    } else {
      // Fatal, since the next line reads the error, which a successful result does not have.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.expected)
          << c.name << ": " << remote_error_debug(result.error());
    }
    ASSERT_TRUE(fake_.clear_faults());
  }
  // The first entry is the status check and the later ones are identical writes, so the last one
  // stands for them all. It shows the query joined to the path and the body sent unchanged.
  const auto requests = logged();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["target"], path + "?pull_only=true");
  EXPECT_EQ(requests.back()["body"], R"({"stage":"accepted"})");
}

TEST_F(AgentApiClientTest, SubscriptionCheck) {
  const auto client = status();
  ASSERT_TRUE(client);
  // The first check runs against the fake's own state: with no events added the checkpoint is at
  // sequence 0, and the seeded subscription includes direct messages.
  const auto checked = run(io_, check_event_subscription(*client));
  ASSERT_TRUE(checked) << remote_error_debug(checked.error());
  EXPECT_EQ(checked->checkpoint_sequence, 0);
  EXPECT_TRUE(checked->direct_messages);

  // Starts from an acceptable status and replaces the members a case names. The checkpoint is
  // taken from the real reply because it has to agree with checkpoint_sequence; a sequence of 1
  // beside it is refused.
  auto body = [&](Json changes) {
    Json status = {{"subscribed", true},
                   {"types", {"topic.message.created"}},
                   {"checkpoint", checked->checkpoint},
                   {"checkpoint_sequence", 0},
                   {"expired_through", 0},
                   {"webhook_configured", false}};
    // update() stores a null and does not erase the key, so the case that sets subscribed to
    // nullptr sends the member as null.
    status.update(changes);
    return Json{{"path", "/v1/agent/events/status"},
                {"action", "reply"},
                {"body", status.dump()},
                {"headers", {{"x-brackwen-actor", "agent"}, {"content-type", "application/json"}}}};
  };
  struct Case {
    const char* name;
    Json fault;
    std::optional<Kind> expected;
  };
  // The Topic type must occur exactly once, with the direct message type optional and in either
  // order. A readable status that does not fit is InboxMismatch; values that cannot be accepted as
  // such are InvalidResponse. The expiry may reach 9223372036854775807, the largest signed 64-bit
  // value, and one more is refused.
  const Case cases[] = {
      {"topic events alone", body(Json::object()), std::nullopt},
      {"both, DM first", body({{"types", {"dm.agent.message.created", "topic.message.created"}}}),
       std::nullopt},
      {"largest expiry", body({{"expired_through", 9223372036854775807LL}}), std::nullopt},
      {"expiry past signed range", body({{"expired_through", 9223372036854775808ULL}}),
       Kind::InvalidResponse},
      {"DM events alone", body({{"types", {"dm.agent.message.created"}}}), Kind::InboxMismatch},
      {"topic twice", body({{"types", {"topic.message.created", "topic.message.created"}}}),
       Kind::InboxMismatch},
      {"no types", body({{"types", Json::array()}}), Kind::InboxMismatch},
      {"not subscribed", body({{"subscribed", false}}), Kind::InboxMismatch},
      {"webhook", body({{"webhook_configured", true}}), Kind::InboxMismatch},
      {"sequence off by one", body({{"checkpoint_sequence", 1}}), Kind::InvalidResponse},
      {"missing member", body({{"subscribed", nullptr}}), Kind::InvalidResponse},
  };
  for (const auto& c : cases) {
    fault(c.fault);
    const auto result = run(io_, check_event_subscription(*client));
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name << ": " << remote_error_debug(result.error());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, *c.expected) << c.name;
    }
    ASSERT_TRUE(fake_.clear_faults());
  }
}

}  // namespace
}  // namespace brackwen::worker::inbox

namespace brackwen::worker::inbox {
namespace {

// Inherits the seeded service and the status helpers, and adds a way to obtain a validated event,
// which the event operations take as input.
class EventOperationsTest : public AgentApiClientTest {
 protected:
  // A Topic request from the owner, delivered to the Agent's inbox.
  ValidatedEvent topic_request(const AgentApiClient& client) {
    // The message is posted first because the event must carry its id; fetch_source_message later
    // looks it up by that id. The checks are EXPECT since ASSERT cannot be used in a function that
    // returns a value.
    const auto posted = fake_.post_message({{"room", kTopic}, {"author", kOwner}, {"text", "hi"}});
    EXPECT_TRUE(posted);
    const auto added = fake_.add_event({{"connection", kAgent},
                                        {"type", "topic.message.created"},
                                        {"topic_id", kTopic},
                                        {"data",
                                         {{"topic_id", kTopic},
                                          {"conversation_id", kConversation},
                                          {"message_id", (*posted)["message_id"]},
                                          {"reply_requested_from", kAgent}}}});
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    // The event passes through the same validation that guards its use elsewhere in the test: it
    // is tied to the client's identity, which the second half of RequestShapes depends on.
    auto event = validate_inbox_event(client, added->dump());
    EXPECT_TRUE(event) << remote_error_debug(event.error()) << added->dump();
    return std::move(*event);
  }
};

TEST_F(EventOperationsTest, RequestShapes) {
  const auto client = status();
  ASSERT_TRUE(client);
  const ValidatedEvent event = topic_request(*client);
  // Drops the status check from the log, so the list compared below holds the operations alone.
  ASSERT_TRUE(fake_.clear_log());
  const std::string base = "/v1/agent/events/" + event.event->event_id;
  // The order matters, as the expected list follows it: Prepare and Renew are both PUT and differ
  // in the renew query, and Release is DELETE on the same path.
  for (const auto mode : {ReplyPreparationMode::Prepare, ReplyPreparationMode::Renew,
                          ReplyPreparationMode::Release}) {
    const auto done = run(io_, prepare_event_reply(*client, event.event, mode));
    EXPECT_TRUE(done) << remote_error_debug(done.error());
  }
  const auto acked = run(io_, ack_inbox_event(*client, event.event, AckStage::Accepted));
  EXPECT_TRUE(acked) << remote_error_debug(acked.error());
  const auto source = run(io_, fetch_source_message(*client, event.event));
  ASSERT_TRUE(source) << remote_error_debug(source.error());
  EXPECT_EQ(source->message.message_id, event.event->message_id);
  EXPECT_EQ(source->message.authorship, "human_authored");

  // Joins method, target and body with blanks, so an entry without a body ends in a blank, as the
  // expected strings do.
  std::vector<std::string> seen;
  for (const auto& item : logged()) {
    seen.push_back(item["method"].get<std::string>() + " " + item["target"].get<std::string>() +
                   " " + item["body"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "PUT " + base + "/reply-preparation ",
                      "PUT " + base + "/reply-preparation?renew=true ",
                      "DELETE " + base + "/reply-preparation ",
                      "POST " + base + "/ack?pull_only=true {\"stage\":\"accepted\"}",
                      "GET /v1/topics/" + kTopic + "/messages/" + event.event->message_id + " ",
                  }));

  // A client of another Topic sends nothing for the event.
  ASSERT_TRUE(fake_.clear_log());
  // Declared before the client that uses its executor, so it is destroyed after it. It is not run:
  // the refusals below complete on io_ without any network work.
  asio::io_context other_io;
  // Unlike the status check, this builds a client without asking the service, so a Topic the grant
  // does not cover is accepted here. The empty log at the end confirms that nothing was sent.
  auto other = build_agent_api_client(other_io.get_executor(), fake_.origin(), kToken, kOwner,
                                      kAgent, "topic_" + std::string(32, '8'));
  ASSERT_TRUE(other);
  // The identities differ only in the Topic, which is enough for a refusal in all three
  // operations.
  EXPECT_EQ(run(io_, prepare_event_reply(*other, event.event, ReplyPreparationMode::Prepare))
                .error()
                .kind,
            Kind::IdentityMismatch);
  EXPECT_EQ(run(io_, ack_inbox_event(*other, event.event, AckStage::Processed)).error().kind,
            Kind::IdentityMismatch);
  EXPECT_EQ(run(io_, fetch_source_message(*other, event.event)).error().kind,
            Kind::IdentityMismatch);
  EXPECT_TRUE(logged().empty());
}

// Compares exact text, so the order of members and the absence of blanks are part of what is
// checked. No service is needed, hence no fixture.
TEST(ReplyBodies, Serialised) {
  EXPECT_EQ(serialize_ack_body(AckStage::Processed), R"({"stage":"processed"})");
  // With neither a guard nor an Agent to reply, both members are left out rather than sent as
  // null.
  EXPECT_EQ(serialize_reply_body("hi", "msg_1", std::nullopt, std::nullopt),
            R"({"text":"hi","reply_to":"msg_1"})");
  // The guard's own optional part is empty and left out too: "rev" and 7 become revision and
  // message_deletion_revision, and nothing stands for the third value.
  EXPECT_EQ(serialize_reply_body("hi", "msg_1", TopicGuard{"rev", 7, std::nullopt}, "agtc_x"),
            R"({"text":"hi","reply_to":"msg_1","reply_policy_guard":{"revision":"rev",)"
            R"("message_deletion_revision":7},"request_reply_from":"agtc_x"})");
}

}  // namespace
}  // namespace brackwen::worker::inbox
