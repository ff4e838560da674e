/*
 * Checks the rules that decide what a profile may read, from the lookup of catalog kinds through
 * the normalising of a grant to the per-kind read test and Topic visibility. Most cases sit in
 * tables whose name or JSON text is put into the failure trace, so a failing row can be told from
 * its neighbours. The Agent rights for the read tests are made by principal_id_prefix_ok itself,
 * so those tests see rights in the normalised form that real callers are meant to pass.
 */
#include "runtime/projection/read_rights.h"

#include <gtest/gtest.h>

#include "runtime/projection/catalog_kinds.h"
#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

// An identifier here, not the type word "human": the prefix and 32 lower-case hex digits. The
// refused cases below are made by breaking one of these traits.
const std::string kHuman = "usr_0123456789abcdef0123456789abcdef";
const std::string kAgent = "agtc_0123456789abcdef0123456789abcdef";

// Builds Agent rights through the normaliser. If the grant is refused, the expectation fails and
// the raw actor is returned, so the test goes on without reading an empty optional.
Actor agent_rights(std::optional<std::string> topic, std::vector<std::string> scopes) {
  Actor actor{"agent", kAgent, std::move(topic), std::move(scopes)};
  auto normal = principal_id_prefix_ok(actor, testing::agent());
  EXPECT_TRUE(normal.has_value());
  return normal.value_or(actor);
}

TEST(CatalogKinds, LookUpByExactNameRouteAndIdentifier) {
  EXPECT_EQ(kind_from_name("conversations"), CatalogKind::kConversations);
  EXPECT_EQ(kind_from_name("grants"), CatalogKind::kGrants);
  // Names match whole and by case, so neither a capital nor the singular is accepted.
  EXPECT_EQ(kind_from_name("Topics"), std::nullopt);
  EXPECT_EQ(kind_from_name("topic"), std::nullopt);
  EXPECT_EQ(kind_from_name(""), std::nullopt);

  EXPECT_EQ(list_kind_for_path("/v1/dm"), CatalogKind::kConversations);
  EXPECT_EQ(list_kind_for_path("/v1/agent/connections"), CatalogKind::kGrants);
  // Paths match exactly too: a trailing slash, a longer word or capitals name no list.
  EXPECT_EQ(list_kind_for_path("/v1/dm/"), std::nullopt);
  EXPECT_EQ(list_kind_for_path("/v1/dmx"), std::nullopt);
  EXPECT_EQ(list_kind_for_path("/v1/DM"), std::nullopt);

  // The identifier's form and the kind must agree; a Topic identifier is no conversation even
  // though both kinds are rooms.
  EXPECT_EQ(room_id_for_kind(testing::kTopic, CatalogKind::kTopics), testing::kTopic);
  EXPECT_EQ(room_id_for_kind(testing::kTopic, CatalogKind::kConversations), std::nullopt);
  EXPECT_EQ(room_id_for_kind(testing::kConversation, CatalogKind::kConversations),
            testing::kConversation);
  // Friends and grants are no rooms, whatever their identifiers.
  EXPECT_EQ(room_id_for_kind(kHuman, CatalogKind::kFriends), std::nullopt);
  // Changed on a copy, since the constant is shared. One upper-case hex digit is enough to make
  // the identifier invalid.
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
  // The actor's fields are type, identifier, topic and scopes, in that order. `human` picks the
  // principal the grant is checked against, so a row can pair a well-formed grant with the wrong
  // principal. An expected nullopt means refusal; otherwise the whole normalised actor is
  // compared, which also shows that dropped fields are absent and not just empty.
  const Case cases[] = {
      {.name = "human",
       .grant = {"human", kHuman, {}, {}},
       .human = true,
       .expected = Actor{"human", kHuman, {}, {}}},
      {.name = "agent with scopes sorted and deduplicated",
       .grant = {"agent",
                 kAgent,
                 {},
                 std::vector<std::string>{"topic.read", "event.read", "topic.read"}},
       .human = false,
       .expected =
           Actor{"agent", kAgent, {}, std::vector<std::string>{"event.read", "topic.read"}}},
      {.name = "empty scope list dropped",
       .grant = {"agent", kAgent, {}, std::vector<std::string>{}},
       .human = false,
       .expected = Actor{"agent", kAgent, {}, {}}},
      {.name = "empty topic dropped",
       .grant = {"agent", kAgent, "", {}},
       .human = false,
       .expected = Actor{"agent", kAgent, {}, {}}},
      {.name = "agent bound to a topic",
       .grant = {"agent", kAgent, topic, {}},
       .human = false,
       .expected = Actor{"agent", kAgent, topic, {}}},
      {.name = "human with a topic",
       .grant = {"human", kHuman, topic, {}},
       .human = true,
       .expected = std::nullopt},
      {.name = "agent with a malformed topic",
       .grant = {"agent", kAgent, "topic_x", {}},
       .human = false,
       .expected = std::nullopt},
      {.name = "type in other case",
       .grant = {"Human", kHuman, {}, {}},
       .human = true,
       .expected = std::nullopt},
      {.name = "agent grant for a human",
       .grant = {"agent", kAgent, {}, {}},
       .human = true,
       .expected = std::nullopt},
      {.name = "human grant for an agent",
       .grant = {"human", kHuman, {}, {}},
       .human = false,
       .expected = std::nullopt},
      {.name = "31 digits",
       .grant = {"human", kHuman.substr(0, kHuman.size() - 1), {}, {}},
       .human = true,
       .expected = std::nullopt},
      {.name = "upper-case digits",
       .grant = {"human", "usr_0123456789ABCDEF0123456789abcdef", {}, {}},
       .human = true,
       .expected = std::nullopt},
      {.name = "agent id with user prefix",
       .grant = {"agent", kHuman, {}, {}},
       .human = false,
       .expected = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(principal_id_prefix_ok(c.grant, c.human ? testing::human() : testing::agent()),
              c.expected);
  }
}

TEST(ReadRights, ScopesAndKindsPerPrincipal) {
  const Actor human{"human", kHuman, {}, {}};
  // The second `{}` is an empty vector, not an absent one; normalising drops it, so these rights
  // have no scope list at all.
  const Actor no_scopes = agent_rights({}, {});
  const Actor searcher = agent_rights({}, {"topic.search", "conversation.read"});
  const Actor bound_searcher = agent_rights(testing::kTopic, {"topic.search"});
  // One scope short of bound_full. The pair shows that event.ack alone decides whether a bound
  // Agent reads conversations.
  const Actor bound_no_ack =
      agent_rights(testing::kTopic, {"conversation.read", "message.send", "event.read"});
  const Actor bound_full = agent_rights(
      testing::kTopic, {"conversation.read", "message.send", "event.read", "event.ack"});

  // A Human passes for a scope that no constant names, because the scope list is not consulted.
  EXPECT_TRUE(principal_has_scope(human, "anything.at.all"));
  EXPECT_FALSE(principal_has_scope(no_scopes, "topic.read"));
  EXPECT_TRUE(principal_has_scope(searcher, "topic.search"));
  // A prefix of a held scope does not count; the comparison covers the whole string.
  EXPECT_FALSE(principal_has_scope(searcher, "topic.searc"));

  struct Case {
    const char* name;
    // A reference, so the actors above must outlive the table, which they do as locals of the same
    // test.
    const Actor& rights;
    bool topics, conversations, friends, grants;
  };
  const Case cases[] = {
      {.name = "human",
       .rights = human,
       .topics = true,
       .conversations = true,
       .friends = true,
       .grants = true},
      {.name = "agent without scopes",
       .rights = no_scopes,
       .topics = false,
       .conversations = false,
       .friends = false,
       .grants = false},
      {.name = "agent with topic.search and conversation.read",
       .rights = searcher,
       .topics = true,
       .conversations = true,
       .friends = false,
       .grants = false},
      {.name = "agent bound to a topic with topic.search",
       .rights = bound_searcher,
       .topics = false,
       .conversations = false,
       .friends = false,
       .grants = false},
      {.name = "bound agent without event.ack",
       .rights = bound_no_ack,
       .topics = false,
       .conversations = false,
       .friends = false,
       .grants = false},
      {.name = "bound agent with the four scopes",
       .rights = bound_full,
       .topics = false,
       .conversations = true,
       .friends = false,
       .grants = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The four kinds are checked for every row, so a rule that opens one kind by mistake for
    // another fails here.
    EXPECT_EQ(principal_can_read_kind(c.rights, CatalogKind::kTopics), c.topics);
    EXPECT_EQ(principal_can_read_kind(c.rights, CatalogKind::kConversations), c.conversations);
    EXPECT_EQ(principal_can_read_kind(c.rights, CatalogKind::kFriends), c.friends);
    EXPECT_EQ(principal_can_read_kind(c.rights, CatalogKind::kGrants), c.grants);
  }
}

TEST(CatalogItemVisible, OnlyTopicsTakenPartInAreVisible) {
  struct Case {
    // Parsed by read_metadata instead of built by hand, so the rows also cover absent fields: a
    // missing state leaves the Topic visible, a missing `participant` hides it.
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
    // The same item is visible as a conversation even where the Topic is hidden, since
    // participation is ignored for other kinds.
    EXPECT_TRUE(catalog_item_visible(*item, CatalogKind::kConversations));
  }
}

}  // namespace
}  // namespace brackwen::projection
