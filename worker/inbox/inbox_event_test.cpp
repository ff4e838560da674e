/*
 * Checks event validation and identity matching without any network traffic. Two builders make a
 * valid topic event and a valid DM; the table changes one or two members of a fresh copy, and the
 * outcome must be acceptance or one exact error kind. A second test looks at the route and text of
 * accepted events and compares them with clients built separately. The io_context only supplies an
 * executor and is never run.
 */
#include "worker/inbox/inbox_event.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "worker/inbox/agent_status_check.h"

namespace brackwen::worker::inbox {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Kind = RemoteErrorKind;

// Each id repeats a single hex digit after its prefix, so the ids stay well formed and are easy to
// tell apart; the cases use the digit 9 for a stranger.
const std::string kEventOwner = "usr_" + std::string(32, '1');
const std::string kEventPeer = "usr_" + std::string(32, '6');
const std::string kEventAgent = "agtc_" + std::string(32, '2');
const std::string kEventTopic = "topic_" + std::string(32, '3');

// The topic is a parameter so that a test can build a client whose identity differs in that one
// field. Nothing is sent to the local address given here.
AgentApiClient test_client(boost::asio::io_context& io, std::string topic = kEventTopic) {
  auto client = build_agent_api_client(io.get_executor(), "http://127.0.0.1:9", "token",
                                       kEventOwner, kEventAgent, topic);
  EXPECT_TRUE(client);
  return std::move(*client);
}

// Asks this agent for a reply, so the base event already passes the reply_requested_from check and
// sets reply_requested on the route.
OrderedJson topic_event() {
  return {{"event_id", "evt_" + std::string(32, 'e')},
          {"sequence", 1},
          {"version", "1.0"},
          {"created_at", "2026-01-02T03:04:05Z"},
          {"type", "topic.message.created"},
          {"recipient", {{"user_id", kEventOwner}}},
          {"topic_id", kEventTopic},
          {"data",
           {{"topic_id", kEventTopic},
            {"conversation_id", "conv_" + std::string(32, '4')},
            {"message_id", "msg_" + std::string(32, '5')},
            {"reply_requested_from", kEventAgent}}}};
}

// Starts from the topic event and replaces the whole data object, because a leftover topic_id or
// reply_requested_from would make the DM invalid. With no peer it counts as a DM from the owner.
OrderedJson dm_event() {
  OrderedJson event = topic_event();
  event["type"] = "dm.agent.message.created";
  event.erase("topic_id");
  event["data"] = {{"conversation_id", "conv_" + std::string(32, '4')},
                   {"message_id", "msg_" + std::string(32, '5')},
                   {"target_agent_id", kEventAgent}};
  return event;
}

TEST(ValidateInboxEvent, Table) {
  boost::asio::io_context io;
  const AgentApiClient client = test_client(io);
  struct Case {
    const char* name;
    OrderedJson event;
    // No value means the event must be accepted.
    std::optional<Kind> expected;
  };
  // Each call builds its own event, so a change made for one case can't leak into the next.
  auto topic = [](auto change) {
    OrderedJson event = topic_event();
    change(event);
    return event;
  };
  auto dm = [](auto change) {
    OrderedJson event = dm_event();
    change(event);
    return event;
  };
  // The version is compared as text, so neither "1.00" nor "1" stands in for "1.0".
  const Case cases[] = {
      {"topic request", topic_event(), std::nullopt},
      {"DM from the owner", dm_event(), std::nullopt},
      {"no envelope topic", topic([](OrderedJson& e) { e.erase("topic_id"); }), std::nullopt},
      {"sequence 0", topic([](OrderedJson& e) { e["sequence"] = 0; }), Kind::InvalidResponse},
      {"version 1.00", topic([](OrderedJson& e) { e["version"] = "1.00"; }), Kind::InvalidResponse},
      {"version 1", topic([](OrderedJson& e) { e["version"] = "1"; }), Kind::InvalidResponse},
      {"undeclared member", topic([](OrderedJson& e) { e["extra"] = 1; }), Kind::InvalidResponse},
      {"envelope topic differs",
       topic([](OrderedJson& e) { e["topic_id"] = "topic_" + std::string(32, '9'); }),
       Kind::InvalidResponse},
      {"reply asked of another", topic([](OrderedJson& e) {
         e["data"]["reply_requested_from"] = "agtc_" + std::string(32, '9');
       }),
       Kind::IdentityMismatch},
      {"other recipient",
       topic([](OrderedJson& e) { e["recipient"]["user_id"] = "usr_" + std::string(32, '9'); }),
       Kind::IdentityMismatch},
      {"other recipient, unknown type", topic([](OrderedJson& e) {
         // Two faults at once pin the order of the checks: the recipient is tested before the
         // type, so IdentityMismatch wins over InboxMismatch.
         e["recipient"]["user_id"] = "usr_" + std::string(32, '9');
         e["type"] = "x";
       }),
       Kind::IdentityMismatch},
      {"unknown type", topic([](OrderedJson& e) { e["type"] = "topic.message.updated"; }),
       Kind::InboxMismatch},
      {"DM for another Agent",
       dm([](OrderedJson& e) { e["data"]["target_agent_id"] = "agtc_" + std::string(32, '9'); }),
       Kind::IdentityMismatch},
      {"DM with membership but no peer",
       dm([](OrderedJson& e) { e["data"]["membership_since"] = "2026-01-01T00:00:00Z"; }),
       Kind::InvalidResponse},
      {"DM from a peer without membership",
       dm([](OrderedJson& e) { e["data"]["peer_user_id"] = kEventPeer; }), Kind::InvalidResponse},
      {"DM from a peer since the event", dm([](OrderedJson& e) {
         e["data"]["peer_user_id"] = kEventPeer;
         // Equal to the event's created_at, the latest membership time that is still accepted; the
         // next case is one second later and fails.
         e["data"]["membership_since"] = "2026-01-02T03:04:05Z";
       }),
       std::nullopt},
      {"DM created before the membership", dm([](OrderedJson& e) {
         e["data"]["peer_user_id"] = kEventPeer;
         e["data"]["membership_since"] = "2026-01-02T03:04:06Z";
       }),
       Kind::InvalidResponse},
  };
  for (const auto& c : cases) {
    const auto result = validate_inbox_event(client, c.event.dump());
    if (!c.expected) {
      // The case name is added to each message because a failing row can't be told from its line.
      EXPECT_TRUE(result) << c.name << ": " << remote_error_debug(result.error());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, *c.expected) << c.name;
    }
  }
  std::string long_text = topic_event().dump();
  // Pads the text to 65536 bytes, one over the limit. Trailing spaces keep the JSON valid, so
  // length is the only reason left to refuse it.
  long_text.append(kMaxEventTextBytes + 1 - long_text.size(), ' ');
  EXPECT_FALSE(validate_inbox_event(client, long_text));
}

TEST(ValidateInboxEvent, RoutesAndIdentity) {
  boost::asio::io_context io;
  const AgentApiClient client = test_client(io);
  const auto topic = validate_inbox_event(client, topic_event().dump());
  ASSERT_TRUE(topic);
  ASSERT_NE(topic->event->topic(), nullptr);
  EXPECT_TRUE(topic->event->topic()->reply_requested);
  // The accepted event must carry its source text unchanged, byte for byte.
  EXPECT_EQ(topic->text, topic_event().dump());
  const auto dm = validate_inbox_event(client, dm_event().dump());
  ASSERT_TRUE(dm);
  ASSERT_NE(dm->event->dm(), nullptr);
  // The base DM names no peer, so the route falls back to the recipient, who is the owner.
  EXPECT_EQ(dm->event->dm()->peer_user_id, kEventOwner);

  EXPECT_TRUE(check_client_identity(client, *topic->event));
  const AgentApiClient same = test_client(io);
  // This client was built on its own, so the match rests on equal values and not on a shared
  // pointer.
  EXPECT_TRUE(check_client_identity(same, *topic->event));
  // User and connection are the same here; a different topic alone is enough for a mismatch.
  const AgentApiClient other = test_client(io, "topic_" + std::string(32, '8'));
  EXPECT_EQ(check_client_identity(other, *topic->event).error().kind, Kind::IdentityMismatch);
}

}  // namespace
}  // namespace brackwen::worker::inbox
