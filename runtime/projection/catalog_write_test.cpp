/*
 * Exercises the path from a fetched item to a stored catalog row against a test store, together
 * with the JSON patch that keeps a conversation's read state. Most tests push a page of id and
 * JSON text pairs through the fixture's apply, then read the row's body, rank and revision back
 * with SQL. An unchanged revision shows that no row was written, and the body text "<null>" stands
 * for a removal. The later tests add history pages, because a room's history and the cleared
 * sequence of its catalog row influence each other in both directions.
 */
#include "runtime/projection/catalog_write.h"

#include <gtest/gtest.h>

#include "local-ipc/json/json_reader.h"
#include "runtime/projection/cursor.h"
#include "runtime/projection/read_state.h"
#include "testing/sync_store_fixture.h"

namespace brackwen::projection {
namespace {

using testing::json;
using testing::kConversation;
using testing::kFriend;
using testing::kOtherConversation;
using testing::kTopic;

// The item builders take raw JSON members without braces and put the id in front, so an empty
// string gives an object holding only its id. The ids are joined into the SQL unescaped, which
// works because the tests pass only fixed ids without quotes.
class CatalogWriteTest : public testing::SyncStoreTest {
 protected:
  std::string conversation(const std::string& members) {
    return R"({"id":")" + kConversation + R"(")" + (members.empty() ? "" : "," + members) + "}";
  }
  std::string topic(const std::string& members) {
    return R"({"id":")" + kTopic + R"(")" + (members.empty() ? "" : "," + members) + "}";
  }
  std::int64_t history_revision(const std::string& id) {
    return count("SELECT revision FROM history WHERE id='" + id + "'");
  }
  std::int64_t history_rows() { return count("SELECT count(*) FROM history"); }
  std::int64_t message_rows() { return count("SELECT count(*) FROM messages"); }
};

TEST_F(CatalogWriteTest, RewritesARowOnlyWhenItsBodyBytesChange) {
  SyncContext context = human_pass();
  const std::string first = R"({"id":")" + kFriend + R"(","name":"Ada","z":[{"y":1,"b":2}],"a":1})";
  auto applied = apply(context, CatalogKind::kFriends, {{kFriend, first}}, "c1");
  ASSERT_TRUE(applied.ok());
  // The returned number counts removed rooms, not written rows, so a page that inserts one friend
  // still gives 0.
  EXPECT_EQ(*applied, 0u);
  // Compact, every object's members sorted.
  EXPECT_EQ(body(kFriend), R"({"a":1,"id":")" + kFriend + R"(","name":"Ada","z":[{"b":2,"y":1}]})");
  const std::int64_t before = revision(kFriend);

  // The same value with its members in another order: same bytes, no write.
  const std::string reordered =
      R"({"z":[{"b":2,"y":1}],"a":1,"name":"Ada","id":")" + kFriend + R"("})";
  applied = apply(context, CatalogKind::kFriends, {{kFriend, reordered}}, "c2");
  ASSERT_TRUE(applied.ok());
  // Both texts serialize to the same sorted bytes, so the row write finds an identical body and
  // leaves the row alone. A client following revisions is thus not told of a change that is none.
  EXPECT_EQ(revision(kFriend), before);
  // The cursor moves on even when no row does; otherwise the next pass would fetch the same page
  // again.
  EXPECT_EQ(text("SELECT cursor FROM collections WHERE kind='friends'"), "c2");

  const std::string renamed = R"({"id":")" + kFriend + R"(","name":"Ada L.","z":[],"a":1})";
  ASSERT_TRUE(apply(context, CatalogKind::kFriends, {{kFriend, renamed}}, "c3").ok());
  // Changed bytes replace the row under the same id, so the revision grows while the table still
  // holds one row.
  EXPECT_GT(revision(kFriend), before);
  EXPECT_EQ(count("SELECT count(*) FROM catalog"), 1);
}

// All cases write the same conversation one after another. Rank is stored only when the row is
// rewritten, so a new case must differ in its body from the case before it, or the earlier rank
// stays in place.
TEST_F(CatalogWriteTest, RanksByTheLaterOfTheTwoTimes) {
  struct Case {
    const char* members;
    std::int64_t rank;
  };
  // Ranks are microseconds since the epoch: 2026-01-02T03:04:05Z is second 1767323045, and of the
  // fraction .1234567 the seventh digit is dropped, giving 1767323045123456. In the last case
  // 01:00 at offset +01:00 is midnight UTC, so it ranks as 1767398400000000; the times are
  // compared as instants, not as text.
  const Case cases[] = {
      {"", kPlaceholderRank},
      {R"("last_message_at":null,"updated_at":null)", kPlaceholderRank},
      {R"("last_message_at":"2026-01-02T03:04:05Z")", 1767323045000000},
      {R"("updated_at":"2026-01-02T03:04:05.1234567Z")", 1767323045123456},
      {R"("last_message_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-03T00:00:00Z")",
       1767398400000000},
      {R"("last_message_at":"2026-01-03T01:00:00+01:00","updated_at":"2026-01-01T00:00:00Z")",
       1767398400000000},
  };
  SyncContext context = human_pass();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    ASSERT_TRUE(
        apply(context, CatalogKind::kConversations, {{kConversation, conversation(c.members)}})
            .ok());
    EXPECT_EQ(count("SELECT rank FROM catalog WHERE id='" + kConversation + "'"), c.rank);
  }
}

TEST_F(CatalogWriteTest, RefusesItemsThatDoNotFitTheirKind) {
  struct Case {
    const char* name;
    CatalogKind kind;
    std::string id;
    std::string value;
  };
  // The id has the right prefix and length, and the item's own id agrees with it, so only the
  // upper-case digits can cause the refusal.
  const std::string upper_friend = "usr_0123456789ABCDEF0123456789abcdef";
  // Each case should break one rule and be sound otherwise. That is why Topics with a bad number
  // or conversation say participant true, and why the wrong prefix comes with null: even a removal
  // needs an id of its kind.
  const Case cases[] = {
      {.name = "array", .kind = CatalogKind::kTopics, .id = kTopic, .value = "[]"},
      {.name = "string", .kind = CatalogKind::kTopics, .id = kTopic, .value = R"("x")"},
      {.name = "number", .kind = CatalogKind::kConversations, .id = kConversation, .value = "1"},
      {.name = "boolean", .kind = CatalogKind::kFriends, .id = kFriend, .value = "true"},
      {.name = "upper-case id",
       .kind = CatalogKind::kFriends,
       .id = upper_friend,
       .value = R"({"id":")" + upper_friend + R"("})"},
      {.name = "prefix of another kind",
       .kind = CatalogKind::kGrants,
       .id = kFriend,
       .value = "null"},
      {.name = "id differs",
       .kind = CatalogKind::kConversations,
       .id = kConversation,
       .value = R"({"id":")" + kOtherConversation + R"("})"},
      {.name = "id missing",
       .kind = CatalogKind::kConversations,
       .id = kConversation,
       .value = "{}"},
      {.name = "negative last_sequence",
       .kind = CatalogKind::kConversations,
       .id = kConversation,
       .value = conversation(R"("last_sequence":-1)")},
      {.name = "negative cleared sequence",
       .kind = CatalogKind::kConversations,
       .id = kConversation,
       .value = conversation(R"("cleared_through_sequence":-1)")},
      {.name = "negative deletion revision",
       .kind = CatalogKind::kTopics,
       .id = kTopic,
       .value = topic(R"("participant":true,"message_deletion_revision":-1)")},
      {.name = "topic in a bad conversation",
       .kind = CatalogKind::kTopics,
       .id = kTopic,
       .value = topic(R"("participant":true,"conversation_id":"conv_1")")},
      {.name = "participant of another type",
       .kind = CatalogKind::kTopics,
       .id = kTopic,
       .value = topic(R"("participant":"yes")")},
      {.name = "unreadable time",
       .kind = CatalogKind::kConversations,
       .id = kConversation,
       .value = conversation(R"("updated_at":"today")")},
      {.name = "null cleared sequence",
       .kind = CatalogKind::kConversations,
       .id = kConversation,
       .value = conversation(R"("cleared_through_sequence":null)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The conversion needs no store, so the cases call it directly and no sync pass is opened.
    auto made = catalog_entry_from_item(c.kind, c.id, json(c.value));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind, StoreErrorKind::kInvalidResponse);
  }

  // A member given twice is refused too (the record readers keep both).
  auto document =
      json::parse_document(R"({"id":")" + kConversation + R"(","id":")" + kConversation + R"("})");
  ASSERT_TRUE(document.ok());
  // Both copies of the id are the right one, so it is the repetition itself that is refused and
  // not a mismatch.
  auto twice =
      catalog_entry_from_item(CatalogKind::kConversations, kConversation, document->root());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind, StoreErrorKind::kInvalidResponse);
}

TEST_F(CatalogWriteTest, OneBadItemFailsTheWholePageBeforeAnythingIsWritten) {
  SyncContext context = human_pass();
  const std::string before = dump();
  // The sound item comes first on purpose: if items were written as they were read, its row would
  // already be there when the second one fails, and the dump would differ.
  auto applied = apply(context, CatalogKind::kConversations,
                       {{kConversation, conversation("")}, {kOtherConversation, "[1]"}});
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().kind, StoreErrorKind::kInvalidResponse);
  EXPECT_EQ(dump(), before);
}

TEST_F(CatalogWriteTest, TopicsAreKeptOnlyWhileThePrincipalTakesPart) {
  struct Case {
    const char* members;
    bool visible;
  };
  // A missing participant counts the same as false. An empty participation_state counts as no
  // state, and any other value must be exactly "active", so "Active" hides the Topic.
  const Case cases[] = {
      {R"("participant":true)", true},
      {R"("participant":true,"participation_state":"active")", true},
      {R"("participant":true,"participation_state":"")", true},
      {R"("participant":false)", false},
      {"", false},
      {R"("participant":true,"participation_state":"left")", false},
      {R"("participant":true,"participation_state":"Active")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    auto made = catalog_entry_from_item(CatalogKind::kTopics, kTopic, json(topic(c.members)));
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->body.has_value(), c.visible);
    // Checked for visible and hidden Topics alike: a removal made from an object still carries its
    // metadata, and the next test relies on that for the rank.
    EXPECT_EQ(made->metadata.id, kTopic);
  }
}

TEST_F(CatalogWriteTest, AHiddenTopicIsRemovedWithItsHistoryOnce) {
  SyncContext context = human_pass();
  // Preparations are stored first so that the test can see whether a removal clears them.
  ASSERT_TRUE(sync_store_preparations(context, json(R"({"items":[1]})")).ok());
  ASSERT_TRUE(
      apply(context, CatalogKind::kTopics,
            {{kTopic, topic(R"("participant":true,"conversation_id":")" + kConversation + R"(")")}})
          .ok());
  ASSERT_TRUE(sync_write_history_page(context, target(CatalogKind::kTopics, kTopic, kConversation),
                                      state(0, {message(1, kConversation)}))
                  .ok());

  auto removed =
      apply(context, CatalogKind::kTopics,
            {{kTopic, topic(R"("participant":false,"updated_at":"2026-01-02T03:04:05Z")")}});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(body(kTopic), "<null>");
  // The hidden Topic's updated_at still sets the rank of the removal. A plain null item has no
  // time and would get the placeholder rank instead.
  EXPECT_EQ(count("SELECT rank FROM catalog"), 1767323045000000);
  EXPECT_EQ(history_rows(), 0);
  EXPECT_EQ(message_rows(), 0);
  // Removing a room also drops the profile's stored preparations.
  EXPECT_EQ(count("SELECT preparations IS NULL FROM profiles"), 1);
  const std::int64_t removal = revision(kTopic);

  // Already a removal: another time changes neither rank nor revision.
  ASSERT_TRUE(sync_store_preparations(context, json(R"({"items":[2]})")).ok());
  removed = apply(context, CatalogKind::kTopics,
                  {{kTopic, topic(R"("participant":false,"updated_at":"2026-01-03T00:00:00Z")")}});
  ASSERT_TRUE(removed.ok());
  // The stored body is already NULL and NULL matches NULL, so no row changes. The removal is
  // therefore not counted again, and the later time, which would rank as 1767398400000000, is not
  // stored.
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(revision(kTopic), removal);
  EXPECT_EQ(count("SELECT rank FROM catalog"), 1767323045000000);
  EXPECT_EQ(count("SELECT preparations IS NULL FROM profiles"), 0);
}

TEST_F(CatalogWriteTest, NullItemsAreRemovalsThatCountOnlyForRooms) {
  SyncContext context = human_pass();
  ASSERT_TRUE(
      apply(context, CatalogKind::kFriends, {{kFriend, R"({"id":")" + kFriend + R"("})"}}).ok());
  ASSERT_TRUE(
      apply(context, CatalogKind::kConversations, {{kConversation, conversation("")}}).ok());
  ASSERT_TRUE(sync_write_history_page(context, target(CatalogKind::kConversations, kConversation),
                                      state(0, {message(1, kConversation)}))
                  .ok());

  auto removed = apply(context, CatalogKind::kFriends, {{kFriend, "null"}});
  ASSERT_TRUE(removed.ok());
  // The friend's row does become a removal, but only Topics and conversations are counted, hence 0
  // here and 1 for the conversation below.
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(body(kFriend), "<null>");

  removed = apply(context, CatalogKind::kConversations, {{kConversation, "null"}});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(body(kConversation), "<null>");
  EXPECT_EQ(count("SELECT rank FROM catalog WHERE id='" + kConversation + "'"), kPlaceholderRank);
  EXPECT_EQ(history_rows(), 0);
  EXPECT_EQ(message_rows(), 0);

  const std::int64_t removal = revision(kConversation);
  // The second null finds a NULL body already stored, so it counts 0 and gives no new revision for
  // the feed to report.
  removed = apply(context, CatalogKind::kConversations, {{kConversation, "null"}});
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(revision(kConversation), removal);
}

TEST_F(CatalogWriteTest, PruningRemovesWhatACompleteListingLacks) {
  SyncContext context = human_pass();
  const std::string other = R"({"id":")" + kOtherConversation + R"("})";
  ASSERT_TRUE(apply(context, CatalogKind::kConversations,
                    {{kConversation, conversation(R"("updated_at":"2026-01-02T03:04:05Z")")},
                     {kOtherConversation, other}},
                    "feed")
                  .ok());
  ASSERT_TRUE(sync_write_history_page(context, target(CatalogKind::kConversations, kConversation),
                                      state(0, {message(1, kConversation)}))
                  .ok());
  // The listing below repeats this conversation with the same body, so pruning must leave its
  // revision as it is.
  const std::int64_t kept = revision(kOtherConversation);

  std::map<std::string, CatalogRecord> listing;
  // The listing is keyed by id, and a cached row whose id is not among the keys is removed. Here
  // that is kConversation.
  listing.emplace(kOtherConversation,
                  record(CatalogKind::kConversations, kOtherConversation, other));
  auto removed = sync_prune_catalog(context, CatalogKind::kConversations, "", listing);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(body(kConversation), "<null>");
  // A pruned row has no fetched item behind it and so no time: the rank made from updated_at falls
  // back to the placeholder, unlike that of a hidden Topic.
  EXPECT_EQ(count("SELECT rank FROM catalog WHERE id='" + kConversation + "'"), kPlaceholderRank);
  EXPECT_EQ(history_rows(), 0);
  EXPECT_EQ(message_rows(), 0);
  EXPECT_EQ(revision(kOtherConversation), kept);
  // Pruning stores the cursor it was given, even an empty one, in place of the earlier "feed".
  EXPECT_EQ(text("SELECT cursor FROM collections WHERE kind='conversations'"), "");

  // The same listing again changes no row.
  const std::int64_t removal = revision(kConversation);
  removed = sync_prune_catalog(context, CatalogKind::kConversations, "", listing);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(revision(kConversation), removal);
  EXPECT_EQ(revision(kOtherConversation), kept);
}

// A cleared sequence of zero leaves the body alone. Any other value is written into it, and
// last_message and unread_count are reset unless last_sequence is an integer above the cleared
// one: with 60 stored, clearing through 55 keeps both and clearing through 60 resets both.
TEST(PatchConversationJson, ClearsTheLastMessageOnlyWhenClearedThroughIt) {
  struct Case {
    const char* name;
    const char* body;
    std::int64_t cleared;
    const char* patched;
  };
  // A last_sequence that is missing or a string cannot prove that later messages exist, so the
  // preview is reset. The largest case, 18446744073709551615, does not fit a signed 64-bit
  // integer; it must still compare as greater than 7, whereas a plain conversion to signed would
  // make it -1.
  const Case cases[] = {
      {.name = "zero changes nothing",
       .body = R"({"last_message":{"a":1},"unread_count":3})",
       .cleared = 0,
       .patched = R"({"last_message":{"a":1},"unread_count":3})"},
      {.name = "messages after the cleared one",
       .body = R"({"last_sequence":60,"last_message":1,"unread_count":2})",
       .cleared = 55,
       .patched =
           R"({"last_sequence":60,"last_message":1,"unread_count":2,"cleared_through_sequence":55})"},
      {.name = "cleared through the last",
       .body = R"({"last_sequence":60,"last_message":1,"unread_count":2})",
       .cleared = 60,
       .patched =
           R"({"last_sequence":60,"last_message":null,"unread_count":0,"cleared_through_sequence":60})"},
      {.name = "no last_sequence",
       .body = R"({"cleared_through_sequence":1})",
       .cleared = 7,
       .patched = R"({"cleared_through_sequence":7,"last_message":null,"unread_count":0})"},
      {.name = "last_sequence not an integer",
       .body = R"({"last_sequence":"90"})",
       .cleared = 7,
       .patched =
           R"({"last_sequence":"90","cleared_through_sequence":7,"last_message":null,"unread_count":0})"},
      {.name = "a very large last_sequence",
       .body = R"({"last_sequence":18446744073709551615})",
       .cleared = 7,
       .patched = R"({"last_sequence":18446744073709551615,"cleared_through_sequence":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Json body = json(c.body);
    patch_conversation_json(body, c.cleared);
    EXPECT_EQ(body, json(c.patched));
  }
}

// One sync pass is opened in SetUp and shared by every write of a test. The tests depend on the
// order of those writes, since each write is merged with what the earlier ones left in the store.
class ReadStateTest : public CatalogWriteTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first because human_pass works on it.
    CatalogWriteTest::SetUp();
    context_ = human_pass();
  }
  void apply_conversation(const std::string& members) {
    // ASSERT_TRUE returns from the function it stands in, so this helper has to return void.
    ASSERT_TRUE(
        apply(context_, CatalogKind::kConversations, {{kConversation, conversation(members)}})
            .ok());
  }
  // The cast makes json_extract read the stored body as JSON text. The member must be present in
  // the body, so this is for rows where something was cleared.
  std::int64_t cleared() {
    return count(
        "SELECT json_extract(CAST(body AS TEXT),'$.cleared_through_sequence') FROM "
        "catalog WHERE id='" +
        kConversation + "'");
  }
  SyncContext context_;
};

TEST_F(ReadStateTest, AnOlderCopyNeverLowersTheClearedSequence) {
  apply_conversation("");
  ASSERT_TRUE(sync_write_history_page(
                  context_, target(CatalogKind::kConversations, kConversation),
                  state(0, {message(10, kConversation)}, encode_cursor(kConversation, 10)))
                  .ok());
  // The cached history holds message 10, which lies below the new floor of 40, so its messages are
  // dropped and its revision is raised to 40.
  apply_conversation(R"("cleared_through_sequence":40)");
  EXPECT_EQ(cleared(), 40);
  // The history row rose to the floor and lost its messages.
  EXPECT_EQ(history_revision(kConversation), 40);
  EXPECT_EQ(message_rows(), 0);

  // The item says 30 while the cache knows 40. The larger one wins, so neither the body nor the
  // history revision goes back.
  apply_conversation(R"("cleared_through_sequence":30,"last_sequence":45)");
  EXPECT_EQ(cleared(), 40);
  EXPECT_EQ(history_revision(kConversation), 40);
}

TEST_F(ReadStateTest, TheHistoryRevisionCountsAsAClearedSequence) {
  apply_conversation(R"("cleared_through_sequence":40,"last_sequence":70)");
  // The history result carries revision 55, which is above the stored 40 and is therefore written
  // into the cached conversation too.
  ASSERT_TRUE(
      sync_write_history_result(context_, target(CatalogKind::kConversations, kConversation), 55)
          .ok());
  EXPECT_EQ(cleared(), 55);
  // The item's 50 is lower than the 55 known from the history, so the body gets 55. As 55 is still
  // below last_sequence 70, the unread count of 4 stays.
  apply_conversation(R"("cleared_through_sequence":50,"last_sequence":70,"unread_count":4)");
  EXPECT_EQ(body(kConversation), R"({"cleared_through_sequence":55,"id":")" + kConversation +
                                     R"(","last_sequence":70,"unread_count":4})");
}

TEST_F(ReadStateTest, BodiesAreWrittenAsTheyCameWhenNothingWasCleared) {
  // Nothing known here has a cleared sequence, so the merged value is zero and no
  // cleared_through_sequence member is added. Only the order of the members changes, because
  // bodies are stored sorted.
  apply_conversation(R"("unread_count":2,"last_message":{"text":"hi"})");
  EXPECT_EQ(body(kConversation),
            R"({"id":")" + kConversation + R"(","last_message":{"text":"hi"},"unread_count":2})");
}

TEST_F(ReadStateTest, AHistoryPageRaisesTheCachedConversationOnlyForward) {
  apply_conversation(R"("cleared_through_sequence":40,"last_sequence":60,"last_message":1)");
  const std::int64_t before = revision(kConversation);

  // Not beyond what is stored: the row keeps its revision.
  ASSERT_TRUE(
      sync_write_history_result(context_, target(CatalogKind::kConversations, kConversation), 40)
          .ok());
  ASSERT_TRUE(
      sync_write_history_result(context_, target(CatalogKind::kConversations, kConversation), 30)
          .ok());
  EXPECT_EQ(revision(kConversation), before);
  EXPECT_EQ(cleared(), 40);

  // 60 exceeds the stored 40 and reaches last_sequence 60, so no message is left after the cleared
  // one: last_message becomes null, and an unread_count of 0 is added although the item had none.
  ASSERT_TRUE(
      sync_write_history_result(context_, target(CatalogKind::kConversations, kConversation), 60)
          .ok());
  EXPECT_GT(revision(kConversation), before);
  EXPECT_EQ(body(kConversation),
            R"({"cleared_through_sequence":60,"id":")" + kConversation +
                R"(","last_message":null,"last_sequence":60,"unread_count":0})");
}

TEST_F(ReadStateTest, ARemovedConversationIsNotRevived) {
  apply_conversation("");
  ASSERT_TRUE(apply(context_, CatalogKind::kConversations, {{kConversation, "null"}}).ok());
  const std::int64_t removal = revision(kConversation);
  // A history result may arrive after the conversation was removed. Its NULL body must not be
  // turned into an object holding a cleared sequence, since that would make the room visible
  // again.
  ASSERT_TRUE(
      sync_write_history_result(context_, target(CatalogKind::kConversations, kConversation), 9)
          .ok());
  EXPECT_EQ(body(kConversation), "<null>");
  EXPECT_EQ(revision(kConversation), removal);
}

}  // namespace
}  // namespace brackwen::projection
