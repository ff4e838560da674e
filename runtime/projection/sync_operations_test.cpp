/*
 * Runs the sync operations against the fixture's store and reads the tables back with SQL to see
 * what each call left behind. A test starts a pass, which yields a context, and mostly stores the
 * identity before any page, because catalog rows refer to the profile row. The guard tests drive
 * one table of calls through contexts that have lost the right to write, and compare dumps of the
 * store from before and after. The other tests check what is kept or cleared when a grant changes,
 * when access to a room is lost or when a write fails, and how targets and reports are derived.
 * Several tests copy a context and swap only its actor, so that the grant is the one thing that
 * differs.
 */
#include "runtime/projection/sync_operations.h"

#include <gtest/gtest.h>

#include <functional>

#include "runtime/projection/cursor.h"
#include "testing/manual_clock.h"
#include "testing/sync_store_fixture.h"

namespace brackwen::projection {
namespace {

using testing::agent_actor;
using testing::human_actor;
using testing::json;
using testing::kAgentId;
using testing::kConversation;
using testing::kFriend;
using testing::kOtherConversation;
using testing::kOtherTopic;
using testing::kTopic;

// The kind of the error, nothing on success.
using Outcome = std::optional<StoreErrorKind>;
using Operation = std::function<Outcome(const SyncContext&)>;

// Reduces results with different value types, void included, to one comparable type, so that all
// the operations fit in one table. The value itself is dropped: a test that needs it calls the
// operation directly.
template <class T>
Outcome outcome(const Result<T, StoreError>& result) {
  if (result.ok()) return std::nullopt;
  return result.error().kind;
}

// One call of each of the eleven operations.
std::vector<std::pair<const char*, Operation>> every_operation() {
  // Static because the report lambda uses it without a capture and runs after this function has
  // returned. Identity is first in the table for a reason too: where the calls succeed they run in
  // this order on one store, and a catalog write without a profile row fails.
  static const std::vector<HistoryTarget> targets(1);
  return {
      {"identity",
       [](const SyncContext& c) { return outcome(sync_store_profile_identity(c, json("{}"))); }},
      {"preparations",
       [](const SyncContext& c) { return outcome(sync_store_preparations(c, json("{}"))); }},
      {"read cursor",
       [](const SyncContext& c) {
         return outcome(sync_read_collection_cursor(c, CatalogKind::kTopics));
       }},
      {"apply page",
       [](const SyncContext& c) {
         // A page without records is still a write, since it stores the cursor. The call therefore
         // reaches the database whenever the guard lets it through.
         return outcome(sync_apply_collection_page(c, CatalogKind::kFriends, {}, "x"));
       }},
      {"prune",
       [](const SyncContext& c) {
         // The empty listing means that no friend exists any more, so a cached friend would be
         // removed here. Removed friends are not part of the returned count.
         return outcome(sync_prune_catalog(c, CatalogKind::kFriends, "x", {}));
       }},
      {"apply recent",
       [](const SyncContext& c) {
         // The default time point is the clock's epoch, so a successful call stores a
         // `bootstrapped` of 0, the same value a newly created profile has.
         return outcome(sync_apply_recent(c, {}, std::chrono::system_clock::time_point{}));
       }},
      {"list targets", [](const SyncContext& c) { return outcome(sync_list_history_targets(c)); }},
      {"topic needs history",
       [](const SyncContext& c) { return outcome(sync_topic_needs_history(c, kTopic)); }},
      {"write page",
       [](const SyncContext& c) {
         // `target` has to be a static member of the fixture, because this lambda has no fixture
         // object to call it on.
         return outcome(sync_write_history_page(
             c, testing::SyncStoreTest::target(CatalogKind::kTopics, kTopic), HistoryState{}));
       }},
      {"write result",
       [](const SyncContext& c) {
         return outcome(sync_write_history_result(
             c, testing::SyncStoreTest::target(CatalogKind::kTopics, kTopic), 1));
       }},
      {"report",
       [](const SyncContext& c) { return outcome(sync_build_report(c, targets, 0, 0, 0)); }},
  };
}

class SyncOperationsTest : public testing::SyncStoreTest {};

// Takes three contexts through the same calls: one whose profile has no sync state, one overtaken
// by a reset, and one from a newly started pass. The last shows that the refusals come from the
// context and not from the arguments in the table.
TEST_F(SyncOperationsTest, AnOvertakenPassChangesNothing) {
  // No sync state at all.
  SyncContext stranger{human_actor(), store_, testing::human(), 0};
  for (const auto& [name, operation] : every_operation()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(operation(stranger), StoreErrorKind::kSuperseded);
  }
  // Identity and preparations would leave rows even in an empty store, so an empty dump shows that
  // the guard refuses before anything is written.
  EXPECT_EQ(dump(), "");

  // A pass whose profile was reset after it started.
  SyncContext context = human_pass();
  // Gives the store some content; on an empty store an unchanged dump would prove little.
  ASSERT_TRUE(apply(context, CatalogKind::kTopics,
                    {{kTopic, R"({"id":")" + kTopic + R"(","participant":true})"}})
                  .ok());
  // The reset names a Topic that was never applied, yet it supersedes the whole pass: ownership
  // belongs to the profile, not to a single room.
  ASSERT_TRUE(
      reset_profile_target(*store_, context.principal, RoomTarget{"topics", kOtherTopic}).ok());
  // Taken after the reset, so that the reset's own changes do not count as changes made by the
  // overtaken pass.
  const std::string before = dump();
  for (const auto& [name, operation] : every_operation()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(operation(context), StoreErrorKind::kSuperseded);
  }
  EXPECT_EQ(dump(), before);

  // The next pass owns the profile again.
  SyncContext next = start_pass(context.principal, human_actor());
  // These calls do write, one after another into the same store, so each must succeed on what the
  // earlier ones left there.
  for (const auto& [name, operation] : every_operation()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(operation(next).has_value());
  }
}

// The pass is current and its profile is not stale, so the tombstone is the only reason to refuse.
// That is why the expected kind is unauthorized and not superseded.
TEST_F(SyncOperationsTest, ATombstonedAgentGetsNothingDoneAndNoReport) {
  SyncContext context =
      start_pass(testing::agent(), agent_actor(std::nullopt, {"conversation.read"}));
  ASSERT_TRUE(sync_store_profile_identity(context, json("{}")).ok());
  // The tombstone goes in by plain SQL while the pass is running. The context is not told, so each
  // operation has to look for it again.
  with_connection_sql("INSERT INTO roster_tombstones VALUES ('" + context.principal.origin +
                      "','usr_x','" + kAgentId + "','2026-01-01T00:00:00Z',0)");
  const std::string before = dump();
  for (const auto& [name, operation] : every_operation()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(operation(context), StoreErrorKind::kUnauthorized);
  }
  EXPECT_EQ(dump(), before);
  // A refusal is not a failed write, so it must not mark the profile stale.
  EXPECT_FALSE(stale(context.principal.profile_key));
}

// Shows that the stale mark alone ends a pass: nothing starts a newer pass here, and the context
// is the one that was valid a moment before.
TEST_F(SyncOperationsTest, AFailedWriteSupersedesTheRestOfThePass) {
  // The profile row does not exist yet, so the catalog's reference fails.
  SyncContext context = start_pass(testing::human(), human_actor());
  auto applied =
      apply(context, CatalogKind::kFriends, {{kFriend, R"({"id":")" + kFriend + R"("})"}});
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().kind, StoreErrorKind::kCacheError);
  EXPECT_TRUE(stale(context.principal.profile_key));
  // The transaction was rolled back as a whole, so neither the friend nor the cursor of its page
  // remains.
  EXPECT_EQ(dump(), "");
  // Identity is refused as well, although it would create the missing profile row. Only a new pass
  // can go on from here.
  for (const auto& [name, operation] : every_operation()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(operation(context), StoreErrorKind::kSuperseded);
  }
}

// Separates the two ways to get a cache error: a failed write marks the profile stale, while a
// read that meets a bad row only reports it.
TEST_F(SyncOperationsTest, ABrokenCachedRowFailsTheReadWithoutMarkingTheProfile) {
  SyncContext context = human_pass();
  ASSERT_TRUE(apply(context, CatalogKind::kConversations,
                    {{kConversation, R"({"id":")" + kConversation + R"("})"}})
                  .ok());
  with_connection_sql("UPDATE catalog SET body=X'7b' WHERE id='" + kConversation + "'");
  auto targets = sync_list_history_targets(context);
  ASSERT_FALSE(targets.ok());
  EXPECT_EQ(targets.error().kind, StoreErrorKind::kCacheError);
  EXPECT_FALSE(stale(context.principal.profile_key));
  // The same context still passes the guard, so the failed read has cost the pass nothing but its
  // targets.
  EXPECT_TRUE(sync_read_collection_cursor(context, CatalogKind::kConversations).ok());
}

TEST_F(SyncOperationsTest, CachedRowsThatBreakTheCachesRulesFailTheTargets) {
  const std::string other_topic_body = R"({"id":")" + kOtherTopic + R"(","participant":true})";
  struct Case {
    const char* name;
    std::string sql;
  };
  // Each statement breaks one rule and keeps the others. The upper-case case rewrites the id in
  // both the column and the body, so the two still agree and only the letter case is wrong. The
  // hidden case drops `participant`, and a Topic that is not visible may be cached only without a
  // body. The last case leaves the column alone and puts a different id in the body.
  const Case cases[] = {
      {"not JSON", "UPDATE catalog SET body=X'7b' WHERE kind='topics'"},
      {"body an array", "UPDATE catalog SET body=X'5b5d' WHERE kind='topics'"},
      {"id with upper-case digits",
       "UPDATE catalog SET id=upper(id),body=CAST('{\"id\":\"' || upper(id) || "
       "'\",\"participant\":true}' AS BLOB) WHERE kind='topics'"},
      {"hidden topic with a body",
       "UPDATE catalog SET body=CAST('{\"id\":\"" + kTopic + "\"}' AS BLOB) WHERE kind='topics'"},
      {"body of another id",
       "UPDATE catalog SET body=CAST('" + other_topic_body + "' AS BLOB) WHERE kind='topics'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, since the row damaged by one case would make the next one fail
    // for the wrong reason.
    fresh_store();
    SyncContext context = human_pass();
    ASSERT_TRUE(apply(context, CatalogKind::kTopics,
                      {{kTopic, R"({"id":")" + kTopic + R"(","participant":true})"}})
                    .ok());
    with_connection_sql(c.sql);
    auto targets = sync_list_history_targets(context);
    ASSERT_FALSE(targets.ok());
    EXPECT_EQ(targets.error().kind, StoreErrorKind::kCacheError);
  }
}

TEST_F(SyncOperationsTest, ReadsTheStoredCursorOfAKind) {
  SyncContext context = human_pass();
  auto cursor = sync_read_collection_cursor(context, CatalogKind::kFriends);
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(*cursor, "");
  // The page has no records, so the cursor read back below can only come from the page's cursor
  // argument.
  ASSERT_TRUE(apply(context, CatalogKind::kFriends, {}, "feed-7").ok());
  cursor = sync_read_collection_cursor(context, CatalogKind::kFriends);
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(*cursor, "feed-7");
}

// Each case starts from a Topic with a body, a stored history page and a non-empty cursor, so that
// the reset has something to clear in all three places.
TEST_F(SyncOperationsTest, AccessLossResetsTheRoomAndSupersedesThePass) {
  struct Case {
    const char* name;
    StoreError error;
    bool lost;
  };
  // Status and code must match as a pair. 403 with "not_found" and 404 with "forbidden" each have
  // a known half and still count as ordinary errors, as does a 403 without a code.
  const Case cases[] = {
      {"403 forbidden", StoreError::remote(403, "forbidden"), true},
      {"404 not_found", StoreError::remote(404, "not_found"), true},
      {"403 not_found", StoreError::remote(403, "not_found"), false},
      {"404 forbidden", StoreError::remote(404, "forbidden"), false},
      {"403 without code", StoreError::remote(403, std::nullopt), false},
      {"401 unauthorized", StoreError::remote(401, "unauthorized"), false},
      {"transport", StoreError::of(StoreErrorKind::kTransportFailure), false},
      {"store", StoreError::cache_error(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    SyncContext context = human_pass();
    ASSERT_TRUE(apply(context, CatalogKind::kTopics,
                      {{kTopic, R"({"id":")" + kTopic + R"(","participant":true})"}}, "feed")
                    .ok());
    ASSERT_TRUE(sync_write_history_page(context,
                                        target(CatalogKind::kTopics, kTopic, kConversation),
                                        state(0, {message(1, kConversation)}))
                    .ok());
    const std::string before = dump();

    StoreError ended = forget_target_on_access_loss(context, CatalogKind::kTopics, kTopic, c.error);
    if (!c.lost) {
      // The whole error is compared, not just its kind, so a remote status and code must reach the
      // caller unchanged.
      EXPECT_EQ(ended, c.error);
      EXPECT_EQ(dump(), before);
      // The pass goes on owning the profile after an ordinary error.
      EXPECT_TRUE(sync_read_collection_cursor(context, CatalogKind::kTopics).ok());
      continue;
    }
    EXPECT_EQ(ended.kind, StoreErrorKind::kSuperseded);
    // The Topic's row survives as a placeholder with a null body. Its history is deleted and the
    // cursor of the kind goes from "feed" to empty, so the old position in the feed is not used
    // again.
    EXPECT_EQ(body(kTopic), "<null>");
    EXPECT_EQ(count("SELECT count(*) FROM history"), 0);
    EXPECT_EQ(text("SELECT cursor FROM collections WHERE kind='topics'"), "");
    EXPECT_EQ(outcome(sync_read_collection_cursor(context, CatalogKind::kTopics)),
              StoreErrorKind::kSuperseded);

    // The next pass sees a Topic that needs its history again.
    SyncContext next = start_pass(context.principal, human_actor());
    auto needs = sync_topic_needs_history(next, kTopic);
    ASSERT_TRUE(needs.ok());
    EXPECT_TRUE(*needs);
    // Writes no messages and still changes the answer from true to false: what counts is that a
    // history is recorded for the Topic, not that it contains anything.
    ASSERT_TRUE(sync_write_history_result(next, target(CatalogKind::kTopics, kTopic), 0).ok());
    needs = sync_topic_needs_history(next, kTopic);
    ASSERT_TRUE(needs.ok());
    EXPECT_FALSE(*needs);
  }
}

// Covers the two cases that are easily mistaken for a placeholder: a Topic with no row at all, and
// a visible Topic whose history was never written. Both answer false.
TEST_F(SyncOperationsTest, AVisibleOrUnknownTopicNeedsNoHistory) {
  SyncContext context = human_pass();
  auto needs = sync_topic_needs_history(context, kTopic);
  ASSERT_TRUE(needs.ok());
  EXPECT_FALSE(*needs);
  ASSERT_TRUE(apply(context, CatalogKind::kTopics,
                    {{kTopic, R"({"id":")" + kTopic + R"(","participant":true})"}})
                  .ok());
  needs = sync_topic_needs_history(context, kTopic);
  ASSERT_TRUE(needs.ok());
  EXPECT_FALSE(*needs);
}

// --- Profile identity.

class ProfileIdentityTest : public testing::SyncStoreTest {
 protected:
  // Has no WHERE clause, so it relies on the store holding a single profile. A test that adds a
  // second principal needs a narrower query.
  std::string generation() { return text("SELECT projection_generation FROM profiles"); }
};

TEST_F(ProfileIdentityTest, AFirstPassCreatesTheProfile) {
  SyncContext context =
      start_pass(testing::agent(), agent_actor(kTopic, {"conversation.read", "topic.read"}));
  // The input has "b" before "actor" on purpose: the stored identity is expected with its keys
  // sorted, whatever order the answer had.
  auto bootstrapped =
      sync_store_profile_identity(context, json(R"({"b":1,"actor":{"type":"agent"}})"));
  ASSERT_TRUE(bootstrapped.ok());
  EXPECT_EQ(*bootstrapped, 0);
  // The grant has a fixed key order of its own, type, id, topic_id, scopes, and is not sorted as
  // the identity is.
  EXPECT_EQ(text("SELECT CAST(credential_grant AS TEXT) FROM profiles"),
            R"({"type":"agent","id":")" + kAgentId + R"(","topic_id":")" + kTopic +
                R"(","scopes":["conversation.read","topic.read"]})");
  EXPECT_EQ(text("SELECT CAST(identity AS TEXT) FROM profiles"),
            R"({"actor":{"type":"agent"},"b":1})");
  // Both comparisons have to hold in the one row for the query to give 1. The columns store bytes,
  // which is why the tests cast them to TEXT before comparing.
  EXPECT_EQ(
      count("SELECT typeof(credential_grant)='blob' AND typeof(identity)='blob' FROM profiles"), 1);
  EXPECT_EQ(count("SELECT denied FROM profiles"), 0);
  EXPECT_EQ(count("SELECT preparations IS NULL FROM profiles"), 1);
  const std::string made = generation();
  // The generation is 32 lower-case hexadecimal digits. Other tests compare it only for equality.
  EXPECT_EQ(made.size(), 32u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(ProfileIdentityTest, TheSameGrantKeepsTheProjection) {
  SyncContext context = start_pass(testing::human(), human_actor());
  ASSERT_TRUE(sync_store_profile_identity(context, json(R"({"n":1})")).ok());
  ASSERT_TRUE(
      apply(context, CatalogKind::kFriends, {{kFriend, R"({"id":")" + kFriend + R"("})"}}).ok());
  // 77 microseconds after the epoch comes back as 77, which fixes the unit of `bootstrapped`. Any
  // non-zero value would tell a kept row from a created one, which returns 0.
  ASSERT_TRUE(
      sync_apply_recent(context, {},
                        std::chrono::system_clock::time_point{} + std::chrono::microseconds(77))
          .ok());
  const std::string made = generation();

  // The identity is replaced although the grant is the same. Keeping the profile protects the
  // generation, the catalog and the cursors, not the old answer.
  auto bootstrapped = sync_store_profile_identity(context, json(R"({"n":2})"));
  ASSERT_TRUE(bootstrapped.ok());
  EXPECT_EQ(*bootstrapped, 77);
  EXPECT_EQ(text("SELECT CAST(identity AS TEXT) FROM profiles"), R"({"n":2})");
  EXPECT_EQ(generation(), made);
  EXPECT_EQ(count("SELECT count(*) FROM catalog"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM collections"), 1);
}

TEST_F(ProfileIdentityTest, AnotherGrantStartsTheProjectionAgain) {
  struct Case {
    const char* name;
    records::Actor actor;
  };
  // Each actor differs from the first grant, an unbound Agent with the one scope
  // "conversation.read", in a single respect. A wider grant starts again just as a narrower one
  // does, and the last case has no scope list at all.
  const Case cases[] = {
      {"one scope more", agent_actor(std::nullopt, {"conversation.read", "topic.read"})},
      {"bound to a Topic", agent_actor(kTopic, {"conversation.read"})},
      {"no scopes", {"agent", kAgentId, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    SyncContext first =
        start_pass(testing::agent(), agent_actor(std::nullopt, {"conversation.read"}));
    ASSERT_TRUE(sync_store_profile_identity(first, json("{}")).ok());
    ASSERT_TRUE(apply(first, CatalogKind::kConversations,
                      {{kConversation, R"({"id":")" + kConversation + R"("})"}})
                    .ok());
    // Makes the stored value non-zero, so that the 0 expected later can only come from a row
    // created again.
    ASSERT_TRUE(sync_apply_recent(first, {}, std::chrono::system_clock::now()).ok());
    const std::string made = generation();

    // The copy still belongs to the running pass and gets through the guard; only its actor is
    // new. This leaves the grant comparison as the sole cause of the restart.
    SyncContext second = first;
    second.actor = c.actor;
    auto bootstrapped = sync_store_profile_identity(second, json("{}"));
    ASSERT_TRUE(bootstrapped.ok());
    EXPECT_EQ(*bootstrapped, 0);
    EXPECT_NE(generation(), made);
    EXPECT_EQ(count("SELECT count(*) FROM catalog"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM collections"), 0);
    EXPECT_EQ(count("SELECT bootstrapped FROM profiles"), 0);
  }
}

TEST_F(ProfileIdentityTest, AProfileResetAsAWholeIsCreatedAgain) {
  SyncContext context = human_pass();
  ASSERT_TRUE(
      apply(context, CatalogKind::kFriends, {{kFriend, R"({"id":")" + kFriend + R"("})"}}).ok());
  // A failed write: the next pass starts with a reset of the whole profile,
  // which leaves a cleared row behind.
  with_connection_sql(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT,'no'); END");
  // The page has to carry a message, because the trigger fires on inserts into messages and an
  // empty page would be written without error.
  auto failed =
      sync_write_history_page(context, target(CatalogKind::kTopics, kTopic, kConversation),
                              state(0, {message(1, kConversation, 5)}));
  // The trigger is temporary, so it exists only on the connection that created it and has to be
  // dropped through that same one.
  with_connection_sql("DROP TRIGGER temp.refuse");
  ASSERT_FALSE(failed.ok());
  ASSERT_EQ(failed.error().kind, StoreErrorKind::kCacheError);
  SyncContext next = start_pass(context.principal, human_actor());
  // The reset leaves the row in place but denied. The actor is the same Human as before, so
  // without the check for denied a matching grant could be taken as a reason to keep the row.
  ASSERT_EQ(count("SELECT denied FROM profiles"), 1);

  auto bootstrapped = sync_store_profile_identity(next, json("{}"));
  ASSERT_TRUE(bootstrapped.ok());
  EXPECT_EQ(*bootstrapped, 0);
  EXPECT_EQ(count("SELECT denied FROM profiles"), 0);
  // A Human has neither a Topic nor scopes, and the stored grant leaves those keys out instead of
  // writing nulls.
  EXPECT_EQ(text("SELECT CAST(credential_grant AS TEXT) FROM profiles"),
            R"({"type":"human","id":")" + testing::kHumanId + R"("})");
  EXPECT_EQ(count("SELECT count(*) FROM catalog"), 0);
}

// --- History targets.

class HistoryTargetsTest : public testing::SyncStoreTest {
 protected:
  // Sets up the ranks the tests rely on: the other conversation is newest (3 January), the Topic
  // and the conversation share 2 January, and the other Topic has no `updated_at` and ranks last.
  // The friend is there to show that friends never become targets. The function returns void
  // because the ASSERT macros need that.
  void seed(const SyncContext& context) {
    const std::string at = R"("updated_at":"2026-01-02T03:04:05Z")";
    ASSERT_TRUE(apply(context, CatalogKind::kTopics,
                      {{kTopic, R"({"id":")" + kTopic + R"(","participant":true,)" + at +
                                    R"(,"message_deletion_revision":3})"},
                       {kOtherTopic, R"({"id":")" + kOtherTopic + R"(","participant":true})"}})
                    .ok());
    ASSERT_TRUE(apply(context, CatalogKind::kConversations,
                      {{kConversation, R"({"id":")" + kConversation + R"(",)" + at +
                                           R"(,"cleared_through_sequence":12})"},
                       {kOtherConversation, R"({"id":")" + kOtherConversation +
                                                R"(","updated_at":"2026-01-03T00:00:00Z"})"}})
                    .ok());
    ASSERT_TRUE(
        apply(context, CatalogKind::kFriends, {{kFriend, R"({"id":")" + kFriend + R"("})"}}).ok());
  }
  // Keeps the order of the targets, so comparing the result checks ranking and membership at once.
  static std::vector<std::string> ids(const std::vector<HistoryTarget>& targets) {
    std::vector<std::string> out;
    for (const HistoryTarget& t : targets) out.push_back(t.metadata.id);
    return out;
  }
};

TEST_F(HistoryTargetsTest, ListsRoomsNewestFirstWithTheirHistory) {
  SyncContext context = human_pass();
  seed(context);
  ASSERT_TRUE(sync_write_history_page(context, target(CatalogKind::kTopics, kTopic),
                                      state(1, {}, encode_cursor(kTopic, 4), "p"))
                  .ok());
  // Recorded at 9, below the 12 in the conversation's cached body, to show which of the two
  // numbers the target reports.
  ASSERT_TRUE(
      sync_write_history_result(context, target(CatalogKind::kConversations, kConversation), 9)
          .ok());

  auto targets = sync_list_history_targets(context);
  ASSERT_TRUE(targets.ok());
  // Same rank: the larger id first.
  EXPECT_EQ(ids(*targets),
            (std::vector<std::string>{kOtherConversation, kTopic, kConversation, kOtherTopic}));
  const HistoryTarget& topic = (*targets)[1];
  EXPECT_EQ(topic.kind, CatalogKind::kTopics);
  EXPECT_EQ(topic.cursor, encode_cursor(kTopic, 4));
  EXPECT_EQ(topic.previous_cursor, "p");
  // Comes from `message_deletion_revision` in the Topic's body.
  EXPECT_EQ(topic.revision, 3);
  const HistoryTarget& conversation = (*targets)[2];
  EXPECT_EQ(conversation.kind, CatalogKind::kConversations);
  // The conversation reports 12, its `cleared_through_sequence`, and not the 9 its history was
  // recorded at.
  EXPECT_EQ(conversation.revision, 12);
  EXPECT_EQ(conversation.metadata.cleared_through_sequence, 12);
  const HistoryTarget& fresh = (*targets)[0];
  // This room has no stored history, which shows as an absent cursor, not an empty one.
  EXPECT_EQ(fresh.cursor, std::nullopt);
  EXPECT_EQ(fresh.previous_cursor, "");
  EXPECT_EQ(fresh.revision, 0);
}

TEST_F(HistoryTargetsTest, AnAgentSeesItsTopicAndTheConversationsItMayRead) {
  struct Case {
    const char* name;
    records::Actor actor;
    std::vector<std::string> ids;
  };
  // The first two cases differ only in the two event scopes: for an Agent bound to a Topic,
  // "conversation.read" alone does not open the conversations, while for an unbound Agent it does.
  // A bound Agent never gets the other Topic, and it keeps its own even without "topic.read".
  const Case cases[] = {
      {"bound, no conversations",
       agent_actor(kTopic, {"conversation.read", "message.send"}),
       {kTopic}},
      {"bound, with conversations",
       agent_actor(kTopic, {"conversation.read", "event.ack", "event.read", "message.send"}),
       {kOtherConversation, kTopic, kConversation}},
      {"unbound",
       agent_actor(std::nullopt, {"conversation.read"}),
       {kOtherConversation, kTopic, kConversation, kOtherTopic}},
      {"unbound without conversations",
       agent_actor(std::nullopt, {"topic.read"}),
       {kTopic, kOtherTopic}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    // The rows are written by a Human pass; what an Agent keeps is decided
    // when the targets are read.
    SyncContext writer = human_pass();
    seed(writer);
    // Only the actor is replaced, so the reader still owns the pass that wrote the rows and is not
    // superseded.
    SyncContext reader = writer;
    reader.actor = c.actor;
    auto targets = sync_list_history_targets(reader);
    ASSERT_TRUE(targets.ok());
    EXPECT_EQ(ids(*targets), c.ids);
  }
}

// --- Report.

TEST_F(SyncOperationsTest, TheReportCountsTargetsAndIsStampedInUtc) {
  // Starting the pass is enough: no identity is stored, because a report needs no profile row.
  SyncContext context =
      start_pass(testing::agent(), agent_actor(kTopic, {"conversation.read", "topic.read"}));
  // Five equal default targets, so their kinds cannot tell Topics from conversations. The report
  // takes the 2 Topics it is given and counts the rest, 5 - 2 = 3, as conversations.
  const std::vector<HistoryTarget> targets(5);
  ManualClock clock(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(3));
  auto report = sync_build_report(context, targets, 2, 40, 1, clock);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->topics, 2u);
  EXPECT_EQ(report->conversations, 3u);
  auto written = write_sync_report(*report);
  ASSERT_TRUE(written.ok());
  // Keys are sorted at both levels, so the actor's order here differs from the one in the stored
  // grant.
  EXPECT_EQ(*written, R"({"actor":{"id":")" + kAgentId +
                          R"(","scopes":["conversation.read","topic.read"],"topic_id":")" + kTopic +
                          R"(","type":"agent"},"conversations":3,"messages_fetched":40,)"
                          R"("removed_threads":1,"synced_at":"2026-01-02T03:00:00Z","topics":2})");

  // The fraction is written only when there is one: 03:00:00Z before the step, 03:00:00.120Z after
  // it.
  clock.advance(std::chrono::milliseconds(120));
  report = sync_build_report(context, targets, 2, 40, 1, clock);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(json::format_rfc3339(report->synced_at), "2026-01-02T03:00:00.120Z");

  SyncContext human = start_pass(testing::human(), human_actor());
  // No targets and no Topics is a valid report. The Human's actor again comes without `scopes` and
  // `topic_id`.
  report = sync_build_report(human, {}, 0, 0, 0, clock);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(sync_report_json(*report)["actor"],
            json(R"({"id":")" + testing::kHumanId + R"(","type":"human"})"));
}

}  // namespace
}  // namespace brackwen::projection
