#include "worker/inbox/inbox_event.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "worker/inbox/agent_status_check.h"

namespace brackwen::worker::inbox {
namespace {

using json = nlohmann::ordered_json;
using Kind = RemoteErrorKind;

const std::string kOwner = "usr_" + std::string(32, '1');
const std::string kPeer = "usr_" + std::string(32, '6');
const std::string kAgent = "agtc_" + std::string(32, '2');
const std::string kTopic = "topic_" + std::string(32, '3');

AgentApiClient test_client(boost::asio::io_context& io, std::string topic = kTopic) {
  auto client = build_agent_api_client(io.get_executor(), "http://127.0.0.1:9", "token", kOwner,
                                       kAgent, topic);
  EXPECT_TRUE(client);
  return std::move(*client);
}

json topic_event() {
  return {{"event_id", "evt_" + std::string(32, 'e')},
          {"sequence", 1},
          {"version", "1.0"},
          {"created_at", "2026-01-02T03:04:05Z"},
          {"type", "topic.message.created"},
          {"recipient", {{"user_id", kOwner}}},
          {"topic_id", kTopic},
          {"data",
           {{"topic_id", kTopic},
            {"conversation_id", "conv_" + std::string(32, '4')},
            {"message_id", "msg_" + std::string(32, '5')},
            {"reply_requested_from", kAgent}}}};
}

json dm_event() {
  json event = topic_event();
  event["type"] = "dm.agent.message.created";
  event.erase("topic_id");
  event["data"] = {{"conversation_id", "conv_" + std::string(32, '4')},
                   {"message_id", "msg_" + std::string(32, '5')},
                   {"target_agent_id", kAgent}};
  return event;
}

TEST(ValidateInboxEvent, Table) {
  boost::asio::io_context io;
  const AgentApiClient client = test_client(io);
  struct Case {
    const char* name;
    json event;
    std::optional<Kind> expected;
  };
  auto topic = [](auto change) {
    json event = topic_event();
    change(event);
    return event;
  };
  auto dm = [](auto change) {
    json event = dm_event();
    change(event);
    return event;
  };
  const Case cases[] = {
      {"topic request", topic_event(), std::nullopt},
      {"DM from the owner", dm_event(), std::nullopt},
      {"no envelope topic", topic([](json& e) { e.erase("topic_id"); }), std::nullopt},
      {"sequence 0", topic([](json& e) { e["sequence"] = 0; }), Kind::InvalidResponse},
      {"version 1.00", topic([](json& e) { e["version"] = "1.00"; }), Kind::InvalidResponse},
      {"version 1", topic([](json& e) { e["version"] = "1"; }), Kind::InvalidResponse},
      {"undeclared member", topic([](json& e) { e["extra"] = 1; }), Kind::InvalidResponse},
      {"envelope topic differs",
       topic([](json& e) { e["topic_id"] = "topic_" + std::string(32, '9'); }),
       Kind::InvalidResponse},
      {"reply asked of another",
       topic([](json& e) { e["data"]["reply_requested_from"] = "agtc_" + std::string(32, '9'); }),
       Kind::IdentityMismatch},
      {"other recipient",
       topic([](json& e) { e["recipient"]["user_id"] = "usr_" + std::string(32, '9'); }),
       Kind::IdentityMismatch},
      {"other recipient, unknown type", topic([](json& e) {
         e["recipient"]["user_id"] = "usr_" + std::string(32, '9');
         e["type"] = "x";
       }),
       Kind::IdentityMismatch},
      {"unknown type", topic([](json& e) { e["type"] = "topic.message.updated"; }),
       Kind::InboxMismatch},
      {"DM for another Agent",
       dm([](json& e) { e["data"]["target_agent_id"] = "agtc_" + std::string(32, '9'); }),
       Kind::IdentityMismatch},
      {"DM with membership but no peer",
       dm([](json& e) { e["data"]["membership_since"] = "2026-01-01T00:00:00Z"; }),
       Kind::InvalidResponse},
      {"DM from a peer without membership", dm([](json& e) { e["data"]["peer_user_id"] = kPeer; }),
       Kind::InvalidResponse},
      {"DM from a peer since the event", dm([](json& e) {
         e["data"]["peer_user_id"] = kPeer;
         e["data"]["membership_since"] = "2026-01-02T03:04:05Z";
       }),
       std::nullopt},
      {"DM created before the membership", dm([](json& e) {
         e["data"]["peer_user_id"] = kPeer;
         e["data"]["membership_since"] = "2026-01-02T03:04:06Z";
       }),
       Kind::InvalidResponse},
  };
  for (const auto& c : cases) {
    const auto result = validate_inbox_event(client, c.event.dump());
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name << ": " << remote_error_debug(result.error());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, *c.expected) << c.name;
    }
  }
  std::string long_text = topic_event().dump();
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
  EXPECT_EQ(topic->text, topic_event().dump());
  const auto dm = validate_inbox_event(client, dm_event().dump());
  ASSERT_TRUE(dm);
  ASSERT_NE(dm->event->dm(), nullptr);
  EXPECT_EQ(dm->event->dm()->peer_user_id, kOwner);

  EXPECT_TRUE(check_client_identity(client, *topic->event));
  const AgentApiClient same = test_client(io);
  EXPECT_TRUE(check_client_identity(same, *topic->event));
  const AgentApiClient other = test_client(io, "topic_" + std::string(32, '8'));
  EXPECT_EQ(check_client_identity(other, *topic->event).error().kind, Kind::IdentityMismatch);
}

}  // namespace
}  // namespace brackwen::worker::inbox
