#include "runtime/projection/read_rights.h"

#include <gtest/gtest.h>

#include "runtime/projection/catalog_kinds.h"
#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

const std::string kHuman = "usr_0123456789abcdef0123456789abcdef";
const std::string kAgent = "agtc_0123456789abcdef0123456789abcdef";

Actor agent_rights(std::optional<std::string> topic, std::vector<std::string> scopes) {
  Actor actor{"agent", kAgent, std::move(topic), std::move(scopes)};
  auto normal = principal_id_prefix_ok(actor, testing::agent());
  EXPECT_TRUE(normal.has_value());
  return normal.value_or(actor);
}

TEST(CatalogKinds, LookUpByExactNameRouteAndIdentifier) {
  EXPECT_EQ(kind_from_name("conversations"), CatalogKind::kConversations);
  EXPECT_EQ(kind_from_name("grants"), CatalogKind::kGrants);
  EXPECT_EQ(kind_from_name("Topics"), std::nullopt);
  EXPECT_EQ(kind_from_name("topic"), std::nullopt);
  EXPECT_EQ(kind_from_name(""), std::nullopt);

  EXPECT_EQ(list_kind_for_path("/v1/dm"), CatalogKind::kConversations);
  EXPECT_EQ(list_kind_for_path("/v1/agent/connections"), CatalogKind::kGrants);
  EXPECT_EQ(list_kind_for_path("/v1/dm/"), std::nullopt);
  EXPECT_EQ(list_kind_for_path("/v1/dmx"), std::nullopt);
  EXPECT_EQ(list_kind_for_path("/v1/DM"), std::nullopt);

  EXPECT_EQ(room_id_for_kind(testing::kTopic, CatalogKind::kTopics), testing::kTopic);
  EXPECT_EQ(room_id_for_kind(testing::kTopic, CatalogKind::kConversations), std::nullopt);
  EXPECT_EQ(room_id_for_kind(testing::kConversation, CatalogKind::kConversations),
            testing::kConversation);
  // Friends and grants are no rooms, whatever their identifiers.
  EXPECT_EQ(room_id_for_kind(kHuman, CatalogKind::kFriends), std::nullopt);
  std::string upper = testing::kTopic;
  upper.back() = 'F';
  EXPECT_EQ(room_id_for_kind(upper, CatalogKind::kTopics), std::nullopt);
}

TEST(PrincipalIdPrefixOk, AcceptsOnlyTheGrantOfThePrincipal) {
  struct Case {
    const char* name;
    Actor grant;
    bool human;
    std::optional<Actor> expected;
  };
  const std::string topic = testing::kTopic;
  const Case cases[] = {
      {"human", {"human", kHuman, {}, {}}, true, Actor{"human", kHuman, {}, {}}},
      {"agent with scopes sorted and deduplicated",
       {"agent", kAgent, {}, std::vector<std::string>{"topic.read", "event.read", "topic.read"}},
       false,
       Actor{"agent", kAgent, {}, std::vector<std::string>{"event.read", "topic.read"}}},
      {"empty scope list dropped",
       {"agent", kAgent, {}, std::vector<std::string>{}},
       false,
       Actor{"agent", kAgent, {}, {}}},
      {"empty topic dropped", {"agent", kAgent, "", {}}, false, Actor{"agent", kAgent, {}, {}}},
      {"agent bound to a topic",
       {"agent", kAgent, topic, {}},
       false,
       Actor{"agent", kAgent, topic, {}}},
      {"human with a topic", {"human", kHuman, topic, {}}, true, std::nullopt},
      {"agent with a malformed topic", {"agent", kAgent, "topic_x", {}}, false, std::nullopt},
      {"type in other case", {"Human", kHuman, {}, {}}, true, std::nullopt},
      {"agent grant for a human", {"agent", kAgent, {}, {}}, true, std::nullopt},
      {"human grant for an agent", {"human", kHuman, {}, {}}, false, std::nullopt},
      {"31 digits", {"human", kHuman.substr(0, kHuman.size() - 1), {}, {}}, true, std::nullopt},
      {"upper-case digits",
       {"human", "usr_0123456789ABCDEF0123456789abcdef", {}, {}},
       true,
       std::nullopt},
      {"agent id with user prefix", {"agent", kHuman, {}, {}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(principal_id_prefix_ok(c.grant, c.human ? testing::human() : testing::agent()),
              c.expected);
  }
}

TEST(ReadRights, ScopesAndKindsPerPrincipal) {
  const Actor human{"human", kHuman, {}, {}};
  const Actor no_scopes = agent_rights({}, {});
  const Actor searcher = agent_rights({}, {"topic.search", "conversation.read"});
  const Actor bound_searcher = agent_rights(testing::kTopic, {"topic.search"});
  const Actor bound_no_ack =
      agent_rights(testing::kTopic, {"conversation.read", "message.send", "event.read"});
  const Actor bound_full = agent_rights(
      testing::kTopic, {"conversation.read", "message.send", "event.read", "event.ack"});

  EXPECT_TRUE(principal_has_scope(human, "anything.at.all"));
  EXPECT_FALSE(principal_has_scope(no_scopes, "topic.read"));
  EXPECT_TRUE(principal_has_scope(searcher, "topic.search"));
  EXPECT_FALSE(principal_has_scope(searcher, "topic.searc"));

  struct Case {
    const char* name;
    const Actor& rights;
    bool topics, conversations, friends, grants;
  };
  const Case cases[] = {
      {"human", human, true, true, true, true},
      {"agent without scopes", no_scopes, false, false, false, false},
      {"agent with topic.search and conversation.read", searcher, true, true, false, false},
      {"agent bound to a topic with topic.search", bound_searcher, false, false, false, false},
      {"bound agent without event.ack", bound_no_ack, false, false, false, false},
      {"bound agent with the four scopes", bound_full, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(principal_can_read_kind(c.rights, CatalogKind::kTopics), c.topics);
    EXPECT_EQ(principal_can_read_kind(c.rights, CatalogKind::kConversations), c.conversations);
    EXPECT_EQ(principal_can_read_kind(c.rights, CatalogKind::kFriends), c.friends);
    EXPECT_EQ(principal_can_read_kind(c.rights, CatalogKind::kGrants), c.grants);
  }
}

TEST(CatalogItemVisible, OnlyTopicsTakenPartInAreVisible) {
  struct Case {
    const char* json;
    bool topic_visible;
  };
  const Case cases[] = {
      {R"({"participant":true})", true},
      {R"({"participant":true,"participation_state":"active"})", true},
      {R"({"participant":true,"participation_state":"left"})", false},
      {R"({"participant":true,"participation_state":"Active"})", false},
      {R"({"participant":false,"participation_state":"active"})", false},
      {R"({"participation_state":"active"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto item = records::read_metadata(c.json);
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(catalog_item_visible(*item, CatalogKind::kTopics), c.topic_visible);
    EXPECT_TRUE(catalog_item_visible(*item, CatalogKind::kConversations));
  }
}

}  // namespace
}  // namespace brackwen::projection
