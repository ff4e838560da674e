/*
 * Drives resets, denials and the store's close against a SQLite file, then reads back both the
 * rows and the in-memory state. Fixture tests each get a freshly migrated store, which they fill
 * with plain SQL. The helpers hold the connection or the sessions lock for one call and return
 * values or copies, so a test can alternate between store calls and look-ups, but must not call a
 * helper while it holds that helper's lock itself. Failures are provoked with triggers that abort
 * a chosen statement, with held permits or with locks marked broken.
 */
#include "runtime/projection/reset.h"

#include <gtest/gtest.h>

#include "runtime/projection/cursor.h"
#include "testing/peers/runtime_projection.h"
#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

using testing::kConversation;
using testing::kOtherTopic;
using testing::kTopic;
using testing::query_int;
using testing::query_text;
using testing::run_sql;

class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::migrate_file(dir_.path() / "local.sqlite3");
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference the
    // store without a check of their own.
    ASSERT_NE(store_, nullptr);
  }

  // A profile in use with both lists synced, and each room with a cached item,
  // a history row and one message. No store operation makes rows in use.
  void seed_in_use(const std::string& key) {
    // The denied value 0 matters, since a room reset adds its placeholder only to such a profile.
    // The list cursors and the preparations are filled so that a test can see them being cleared.
    sql("INSERT INTO profiles(key,credential_grant,identity,denied,preparations) "
        "VALUES ('" +
        key +
        "', X'7b7d', X'7b7d', 0, X'7b7d');"
        "INSERT INTO collections VALUES ('" +
        key + "','topics','tc'), ('" + key + "','conversations','cc');" +
        room_sql(key, "topics", kTopic) + room_sql(key, "topics", kOtherTopic) +
        room_sql(key, "conversations", kConversation));
  }

  static std::string room_sql(const std::string& key, const std::string& kind,
                              const std::string& id) {
    // Position 30 is used both for the message and for the history cursor, with the history at
    // revision 3. The message identifier contains the room's, which keeps the messages of several
    // rooms apart.
    return "INSERT INTO catalog(profile,kind,id,rank,body) VALUES ('" + key + "','" + kind + "','" +
           id + "',5,X'7b7d');" + "INSERT INTO history VALUES ('" + key + "','" + kind + "','" +
           id + "',3,'" + encode_cursor(id, 30) + "','');" + "INSERT INTO messages VALUES ('" +
           key + "','" + kind + "','" + id + "',30,'msg_" + id + "',X'7b7d');";
  }

  void sql(const std::string& text) {
    testing::with_connection(*store_, [&](const Connection& c) { run_sql(c, text); });
  }
  std::int64_t count(const std::string& text) {
    // No row count is ever -1, so a query that did not run cannot pass for an empty table.
    std::int64_t value = -1;
    testing::with_connection(*store_, [&](const Connection& c) { value = query_int(c, text); });
    return value;
  }
  std::string text(const std::string& query) {
    std::string value;
    testing::with_connection(*store_, [&](const Connection& c) { value = query_text(c, query); });
    return value;
  }
  // A copy of the profile's state, or a default one when it has none.
  ProfileSyncState state(const std::string& key) {
    SessionsGuard sessions(*store_);
    // ASSERT needs a function that returns void, so the check here is an EXPECT.
    EXPECT_TRUE(sessions.ok());
    auto& states = sessions->sync_states;
    auto found = states.find(key);
    // Copied while the lock is held, so the result does not follow later resets; call again after
    // each step.
    return found != states.end() ? found->second : ProfileSyncState{};
  }
  // Changes the state in memory alone and leaves the rows as they are, so a test can set up a
  // stale profile or a given generation without the calls that would lead there.
  template <class Change>
  void change_state(const std::string& key, Change&& change) {
    SessionsGuard sessions(*store_);
    ASSERT_TRUE(sessions.ok());
    change(sync_state_for(*sessions, key));
  }

  // Declared before the store and therefore destroyed after it, so the fixture lets go of the
  // database before its directory object ends.
  testing::TempDir dir_;
  std::shared_ptr<ProjectionStore> store_;
  // Must stay above key_, which is initialised from it.
  const auth::Principal human_ = testing::human();
  const std::string key_ = human_.profile_key;
};

TEST_F(ResetTest, RefusesTargetsThatAreNotRoomsOfTheirKind) {
  seed_in_use(key_);
  // Each entry breaks the pairing in its own way: a singular kind, the other kind's prefix
  // (twice), upper-case hex digits, 16 digits where the entry before has 32, and a kind that is no
  // room at all.
  const RoomTarget targets[] = {
      {"topic", kTopic},
      {"topics", kConversation},
      {"conversations", kTopic},
      {"topics", "topic_0123456789ABCDEF0123456789abcdef"},
      {"topics", "topic_0123456789abcdef"},
      {"friends", "usr_0123456789abcdef0123456789abcdef"},
  };
  for (const RoomTarget& target : targets) {
    SCOPED_TRACE(target.kind + " " + target.id);
    auto reset = reset_profile_target(*store_, human_, target);
    ASSERT_FALSE(reset.ok());
    EXPECT_EQ(reset.error().kind, StoreErrorKind::kInvalidRoom);
  }
  // A target that had got as far as the row rewrite would have raised the generation, even if its
  // statements had failed.
  EXPECT_EQ(state(key_).generation, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM catalog WHERE body IS NULL"), 0);

  auth::Principal wrong = human_;
  // Swaps the first character for one that surely differs and keeps the length, so the key is
  // wrong whatever it began with.
  wrong.profile_key[0] = wrong.profile_key[0] == 'a' ? 'b' : 'a';
  auto reset = reset_profile_target(*store_, wrong, std::nullopt);
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().kind, StoreErrorKind::kUnauthorized);
}

TEST_F(ResetTest, RoomResetsMarkTheirRoomsAndAWholeResetForgetsThem) {
  seed_in_use(key_);
  // Read before the reset, because the placeholder is recognised below by a revision above this
  // one.
  const std::int64_t old_revision = count("SELECT revision FROM catalog WHERE id='" + kTopic + "'");

  ASSERT_TRUE(reset_profile_target(*store_, human_, RoomTarget{"topics", kTopic}).ok());
  ASSERT_TRUE(
      reset_profile_target(*store_, human_, RoomTarget{"conversations", kConversation}).ok());
  ProfileSyncState after_rooms = state(key_);
  // Each room reset takes the next generation and marks its room with it, 1 for the topic and 2
  // for the conversation. The whole-profile mark stays at 0.
  EXPECT_EQ(after_rooms.generation, 2u);
  EXPECT_EQ(after_rooms.reset_generation, 0u);
  EXPECT_EQ(after_rooms.target_generations,
            (std::unordered_map<std::string, std::uint64_t>{{kTopic, 1}, {kConversation, 2}}));
  EXPECT_FALSE(after_rooms.stale);
  EXPECT_FALSE(after_rooms.denied);

  // The room's item becomes a body-less placeholder with a new revision, the
  // kind is listed afresh, and the local reset keeps the history row for
  // revalidation but drops its messages.
  EXPECT_EQ(text("SELECT cursor FROM collections WHERE kind='topics'"), "");
  EXPECT_EQ(text("SELECT cursor FROM collections WHERE kind='conversations'"), "");
  EXPECT_EQ(count("SELECT count(*) FROM profiles WHERE preparations IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM catalog WHERE id='" + kTopic +
                  "' AND body IS NULL AND rank=-62135596800000000 AND revision>" +
                  std::to_string(old_revision)),
            1);
  // The other topic shares the list cursor that was cleared, but its own item and message stay.
  EXPECT_EQ(
      count("SELECT count(*) FROM catalog WHERE id='" + kOtherTopic + "' AND body IS NOT NULL"), 1);
  EXPECT_EQ(text("SELECT previous_cursor FROM history WHERE id='" + kTopic + "'"), "revalidate");
  EXPECT_EQ(count("SELECT revision FROM history WHERE id='" + kTopic + "'"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE room='" + kTopic + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE room='" + kOtherTopic + "'"), 1);

  // A second reset of the same room adds no second placeholder revision.
  const std::int64_t placeholder = count("SELECT revision FROM catalog WHERE id='" + kTopic + "'");
  ASSERT_TRUE(reset_profile_target(*store_, human_, RoomTarget{"topics", kTopic}).ok());
  EXPECT_EQ(count("SELECT revision FROM catalog WHERE id='" + kTopic + "'"), placeholder);

  // Whole reset: denial, no cached rows left.
  ASSERT_TRUE(reset_profile_target(*store_, human_, std::nullopt).ok());
  ProfileSyncState denied = state(key_);
  // The repeated topic reset took generation 3 although it added no placeholder, so the denial is
  // number 4.
  EXPECT_EQ(denied.generation, 4u);
  EXPECT_EQ(denied.reset_generation, 4u);
  EXPECT_TRUE(denied.target_generations.empty());
  EXPECT_TRUE(denied.denied);
  EXPECT_FALSE(denied.stale);
  // The value is written twice on the way: first by the statement that records the denial alone,
  // then by the fresh row that replaces the deleted one.
  EXPECT_EQ(count("SELECT denied FROM profiles WHERE key='" + key_ + "'"), 2);
  // The whole reset has no statement of its own for these four tables; their rows go with the
  // deleted profiles row.
  EXPECT_EQ(count("SELECT count(*) FROM catalog") + count("SELECT count(*) FROM collections") +
                count("SELECT count(*) FROM history") + count("SELECT count(*) FROM messages"),
            0);

  // Once denied, a room reset is a whole reset.
  ASSERT_TRUE(reset_profile_target(*store_, human_, RoomTarget{"topics", kTopic}).ok());
  // The state is still denied, so generation 5 is recorded for the whole profile and not under the
  // topic.
  EXPECT_EQ(state(key_).reset_generation, 5u);
  EXPECT_TRUE(state(key_).target_generations.empty());
}

TEST_F(ResetTest, RoomResetOfAStaleProfileResetsTheWholeProfile) {
  seed_in_use(key_);
  // The seeded rows are intact, so it is this flag alone that widens the room reset.
  change_state(key_, [](ProfileSyncState& s) { s.stale = true; });
  ASSERT_TRUE(reset_profile_target(*store_, human_, RoomTarget{"topics", kTopic}).ok());
  ProfileSyncState after = state(key_);
  EXPECT_EQ(after.reset_generation, 1u);
  EXPECT_TRUE(after.target_generations.empty());
  EXPECT_FALSE(after.stale);
  EXPECT_FALSE(after.denied);
  // Cleared placeholder, not denied.
  EXPECT_EQ(count("SELECT denied FROM profiles WHERE key='" + key_ + "'"), 1);
  // The seeded grant and identity were not empty; the row that replaced the deleted one has empty
  // blobs for both.
  EXPECT_EQ(count("SELECT length(credential_grant)+length(identity) FROM profiles"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM catalog"), 0);
}

TEST_F(ResetTest, PassInvalidationIsSupersededByANewerResetOfItsRoom) {
  seed_in_use(key_);
  // Stands for a running pass of generation 5. The local reset that follows takes 6, which is
  // newer than the pass.
  change_state(key_, [](ProfileSyncState& s) { s.generation = 5; });
  ASSERT_TRUE(reset_profile_target(*store_, human_, RoomTarget{"topics", kTopic}).ok());
  ASSERT_EQ(state(key_).target_generations.at(kTopic), 6u);

  auto superseded = invalidate_profile_sync(*store_, human_, 5, RoomTarget{"topics", kTopic});
  ASSERT_FALSE(superseded.ok());
  EXPECT_EQ(superseded.error().kind, StoreErrorKind::kSuperseded);
  // The refused call returned before the rewrite, so it used up no generation.
  EXPECT_EQ(state(key_).generation, 6u);

  // Another room of the same pass is dropped: a pass reset deletes the
  // history row outright.
  ASSERT_TRUE(invalidate_profile_sync(*store_, human_, 5, RoomTarget{"topics", kOtherTopic}).ok());
  // The mark of the first topic does not hinder this one: 6 is recorded for that room only, and
  // the whole-profile mark is still 0.
  EXPECT_EQ(state(key_).generation, 7u);
  EXPECT_FALSE(state(key_).denied);
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE id='" + kOtherTopic + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE room='" + kOtherTopic + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM catalog WHERE id='" + kOtherTopic + "' AND body IS NULL"),
            1);

  // ...and its next guarded operation is superseded.
  SessionsGuard sessions(*store_);
  // The guard is kept to the end of the test because check_pass_current works on the locked
  // sessions; state() would ask for the same lock again.
  ASSERT_TRUE(sessions.ok());
  // The pass raised the generation to 7 with its own reset, so its number 5 no longer matches,
  // while 7 does.
  auto current = check_pass_current(*sessions, key_, 5);
  ASSERT_FALSE(current.ok());
  EXPECT_EQ(current.error().kind, StoreErrorKind::kSuperseded);
  EXPECT_TRUE(check_pass_current(*sessions, key_, 7).ok());
}

TEST_F(ResetTest, PassInvalidationIsSupersededByAWholeResetOrAStaleProfile) {
  // No rows are needed here, since both calls are refused before a statement runs.
  change_state(key_, [](ProfileSyncState& s) {
    s.generation = 5;
    s.reset_generation = 6;
  });
  auto after_whole = invalidate_profile_sync(*store_, human_, 5, RoomTarget{"topics", kTopic});
  ASSERT_FALSE(after_whole.ok());
  EXPECT_EQ(after_whole.error().kind, StoreErrorKind::kSuperseded);

  // Takes the first cause away before adding the second, so that the next refusal can only come
  // from the stale flag.
  change_state(key_, [](ProfileSyncState& s) {
    s.reset_generation = 0;
    s.stale = true;
  });
  auto stale = invalidate_profile_sync(*store_, human_, 5, RoomTarget{"topics", kTopic});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind, StoreErrorKind::kSuperseded);
  EXPECT_EQ(state(key_).generation, 5u);
}

TEST_F(ResetTest, DenyingAProfileWithoutARowLeavesADeniedRow) {
  ASSERT_TRUE(invalidate_profile_sync(*store_, human_, std::nullopt, std::nullopt).ok());
  // All conditions sit in one query, so the count is 1 only if a single row meets them together.
  // The reset's inserts do not name projection_generation, so its value here is the column's
  // default.
  EXPECT_EQ(count("SELECT count(*) FROM profiles WHERE key='" + key_ +
                  "' AND denied=2 AND credential_grant=X'' AND identity=X'' AND preparations IS "
                  "NULL AND projection_generation=''"),
            1);
  EXPECT_TRUE(state(key_).denied);
}

TEST_F(ResetTest, RoomResetOfAClearedProfileAddsNoPlaceholder) {
  sql("INSERT INTO profiles(key,credential_grant,identity,denied,preparations) VALUES ('" + key_ +
      "',X'',X'',1,X'7b7d'); INSERT INTO collections VALUES ('" + key_ + "','topics','tc');");
  // Nothing in memory is stale or denied, so this takes the path for one room. The cursor and the
  // preparations are cleared as usual, and only the stored denied value of 1 holds the placeholder
  // back.
  ASSERT_TRUE(reset_profile_target(*store_, human_, RoomTarget{"topics", kTopic}).ok());
  EXPECT_EQ(text("SELECT cursor FROM collections"), "");
  EXPECT_EQ(count("SELECT count(*) FROM profiles WHERE preparations IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM catalog"), 0);
}

TEST_F(ResetTest, WholeResetKeepsARowDeniedByAnEarlierRun) {
  sql("INSERT INTO profiles(key,credential_grant,identity,denied) VALUES ('" + key_ +
      "',X'',X'',2); INSERT INTO collections VALUES ('" + key_ + "','topics','tc');");
  // Calls the row rewrite directly, with the sessions lock it requires. The public call without a
  // target would set the state's denied flag first, and the row would then be deleted and written
  // anew.
  SessionsGuard sessions(*store_);
  ASSERT_TRUE(sessions.ok());
  ProfileSyncState& s = sync_state_for(*sessions, key_);
  ASSERT_TRUE(reset_profile_rows(*store_, key_, s, std::nullopt, false).ok());
  sessions.release();
  EXPECT_EQ(count("SELECT denied FROM profiles"), 2);
  // With 2 stored and the state not denied, both halves of the delete's condition are false. The
  // profile row stays, and the list row that hangs on it stays too.
  EXPECT_EQ(count("SELECT count(*) FROM collections"), 1);
}

TEST_F(ResetTest, FailedResetStaysStaleAndTheNextPassStartRetriesIt) {
  seed_in_use(key_);
  // Deleting the history row is the last statement of a room reset from a pass, so the updates
  // before it have already run and must be undone.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON history BEGIN SELECT RAISE(ABORT, 'no'); END;");
  // Passing 0 makes this a call from a pass. No reset is newer than 0, so it is not superseded,
  // and it takes the branch that deletes the history row.
  auto failed = invalidate_profile_sync(*store_, human_, 0, RoomTarget{"topics", kTopic});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, StoreErrorKind::kCacheError);
  EXPECT_TRUE(state(key_).stale);
  // The generation is not rolled back with the rows: passes from before the failed reset stay out
  // of date.
  EXPECT_EQ(state(key_).generation, 1u);
  // Rolled back as a whole.
  EXPECT_EQ(text("SELECT cursor FROM collections WHERE kind='topics'"), "tc");

  sql("DROP TRIGGER refuse;");
  auto ticket = note_sync_pass(*store_, human_);
  ASSERT_TRUE(ticket.ok());
  auto pass = begin_sync_pass(*store_, human_, ticket->noted_generation);
  ASSERT_TRUE(pass.ok());
  // The failed reset used 1, so the retry is number 2. As the profile was stale, it covers the
  // whole profile and not just the topic, which the cleared row and the empty catalog below show.
  EXPECT_EQ(*pass, 2u);
  EXPECT_FALSE(state(key_).stale);
  EXPECT_EQ(count("SELECT denied FROM profiles"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM catalog"), 0);
}

// One history row as stored, the bound applied to it, and the row expected afterwards.
struct HistoryCase {
  const char* name;
  const char* kind;
  std::int64_t stored_revision;
  std::string stored_cursor;
  std::string stored_previous;
  std::optional<std::int64_t> bound;
  // When false, the test expects the stored previous cursor and the message to survive, and does
  // not read the field previous.
  bool rewritten;
  std::int64_t revision;
  std::string previous;
};

TEST_F(ResetTest, UpdateHistoryRowRewritesTheRoomWindow) {
  // The topics case uses this conversation identifier as well. That works because the cursor is
  // matched against the room passed in, and the kind only selects the floor.
  const std::string room = kConversation;
  const std::string at30 = encode_cursor(room, 30);
  // The cases with a cursor all have it at 30, so the results differ by bound, kind and stored
  // previous cursor. The two with bound 30 differ in kind alone: the conversation has nothing
  // older left to read, while the topic's floor of 0 still gives 30 + 1.
  const HistoryCase cases[] = {
      {.name = "bound not above the revision",
       .kind = "conversations",
       .stored_revision = 5,
       .stored_cursor = at30,
       .stored_previous = "",
       .bound = 5,
       .rewritten = false,
       .revision = 5,
       .previous = ""},
      {.name = "bound below the newest",
       .kind = "conversations",
       .stored_revision = 4,
       .stored_cursor = at30,
       .stored_previous = "",
       .bound = 5,
       .rewritten = true,
       .revision = 5,
       .previous = encode_cursor(room, 31)},
      {.name = "bound at the newest",
       .kind = "conversations",
       .stored_revision = 4,
       .stored_cursor = at30,
       .stored_previous = "",
       .bound = 30,
       .rewritten = true,
       .revision = 30,
       .previous = ""},
      {.name = "topic floor is zero",
       .kind = "topics",
       .stored_revision = 4,
       .stored_cursor = at30,
       .stored_previous = "",
       .bound = 30,
       .rewritten = true,
       .revision = 30,
       .previous = encode_cursor(room, 31)},
      {.name = "no bound",
       .kind = "conversations",
       .stored_revision = 4,
       .stored_cursor = at30,
       .stored_previous = "p",
       .bound = std::nullopt,
       .rewritten = true,
       .revision = 4,
       .previous = "revalidate"},
      {.name = "revalidate kept",
       .kind = "conversations",
       .stored_revision = 4,
       .stored_cursor = at30,
       .stored_previous = "revalidate",
       .bound = 5,
       .rewritten = true,
       .revision = 5,
       .previous = "revalidate"},
      {.name = "empty cursor",
       .kind = "conversations",
       .stored_revision = 4,
       .stored_cursor = "",
       .stored_previous = "p",
       .bound = 5,
       .rewritten = true,
       .revision = 5,
       .previous = ""},
  };
  for (const HistoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the profile also removes the history and message of the case before, so the
    // look-ups below need no WHERE.
    sql("DELETE FROM profiles; INSERT INTO profiles(key,credential_grant,identity) VALUES ('k',"
        "X'',X'');");
    sql("INSERT INTO history VALUES ('k','" + std::string(c.kind) + "','" + room + "'," +
        std::to_string(c.stored_revision) + ",'" + c.stored_cursor + "','" + c.stored_previous +
        "'); INSERT INTO messages VALUES ('k','" + c.kind + "','" + room + "',30,'m',X'7b7d');");
    testing::with_connection(*store_, [&](const Connection& connection) {
      auto updated = update_history_row(connection, "k", c.kind, room, c.bound);
      // Inside the lambda a fatal failure leaves only the lambda, so the remaining cases still
      // run.
      ASSERT_TRUE(updated.ok());
      EXPECT_EQ(query_int(connection, "SELECT revision FROM history"), c.revision);
      EXPECT_EQ(query_text(connection, "SELECT cursor FROM history"), c.stored_cursor);
      EXPECT_EQ(query_text(connection, "SELECT previous_cursor FROM history"),
                c.rewritten ? c.previous : c.stored_previous);
      // The message goes only when the history row was deleted and inserted again; a row that the
      // bound does not reach keeps it.
      EXPECT_EQ(query_int(connection, "SELECT count(*) FROM messages"), c.rewritten ? 0 : 1);
    });
  }
}

TEST_F(ResetTest, UpdateHistoryRowRefusesAStoredCursorOfAnotherRoom) {
  sql("INSERT INTO profiles(key,credential_grant,identity) VALUES ('k',X'',X'');"
      "INSERT INTO history VALUES ('k','topics','" +
      kTopic + "',1,'" + encode_cursor(kOtherTopic, 3) + "','');");
  testing::with_connection(*store_, [&](const Connection& connection) {
    // Bound 2 is above the stored revision 1, so the row is picked up and its cursor decoded for
    // this room, which fails. Without a bound the cursor would be copied undecoded.
    auto updated = update_history_row(connection, "k", "topics", kTopic, 2);
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().kind, StoreErrorKind::kCacheError);
  });
}

TEST_F(ResetTest, CloseFailsWhileAPassHoldsAPermit) {
  auto ticket = note_sync_pass(*store_, human_);
  ASSERT_TRUE(ticket.ok());
  {
    // Held until the block ends, as a running pass would hold it. Leaving the block gives the
    // permit back, and the close after it can succeed.
    auto hold = ticket->permit.try_acquire();
    ASSERT_TRUE(hold.has_value());
    auto closed = close_projection_store(*store_);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message, "Query is not read-only");
    EXPECT_EQ(count("SELECT count(*) FROM cache_session"), 1);
    // A refused close has not marked the store closed, so the sessions can still be used.
    EXPECT_TRUE(SessionsGuard(*store_).ok());
  }
  ASSERT_TRUE(close_projection_store(*store_).ok());
  EXPECT_EQ(count("SELECT count(*) FROM cache_session"), 0);
  SessionsGuard after(*store_);
  // The close marked the sessions closed, and from then on the guard reports cache_error.
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind, StoreErrorKind::kCacheError);
  // The Agents code keeps its connection until the Daemon exits.
  EXPECT_TRUE(ConnectionGuard(*store_).ok());
}

TEST_F(ResetTest, CloseRetriesAFailedDenial) {
  // Stops the statement that records the denial, so the reset fails before its transaction begins
  // and leaves the profile both denied and stale.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON profiles BEGIN SELECT RAISE(ABORT, 'no'); END;");
  auto denied = invalidate_profile_sync(*store_, human_, std::nullopt, std::nullopt);
  ASSERT_FALSE(denied.ok());
  ASSERT_TRUE(state(key_).stale);

  // The close retries the denial and meets the same trigger. It refuses because the profile is
  // still stale, and the session row stays.
  auto refused = close_projection_store(*store_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, DbErrorKind::kRefused);
  EXPECT_EQ(count("SELECT count(*) FROM cache_session"), 1);

  sql("DROP TRIGGER refuse;");
  // The retry now succeeds within the close itself, which writes the denial before it removes the
  // session row.
  ASSERT_TRUE(close_projection_store(*store_).ok());
  EXPECT_EQ(count("SELECT denied FROM profiles WHERE key='" + key_ + "'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM cache_session"), 0);
}

TEST_F(ResetTest, CloseRefusesAStaleProfileThatIsNotDenied) {
  // No trigger stands in the way of a reset here. The close refuses because it retries only
  // profiles that are denied as well, and this one is not.
  change_state(key_, [](ProfileSyncState& s) { s.stale = true; });
  auto closed = close_projection_store(*store_);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, DbErrorKind::kRefused);
  EXPECT_EQ(count("SELECT count(*) FROM cache_session"), 1);
}

// Each lock is broken alone, on a store of its own: with the other one
// broken too, its refusal would hide whether this one is honoured.
TEST(CloseProjectionStore, RefusedWhicheverLockIsBroken) {
  // Lambdas without captures convert to plain function pointers, so the table can carry the way to
  // break each lock.
  const struct {
    const char* lock;
    void (*mark)(ProjectionStore&);
  } cases[] = {
      {"connection",
       [](ProjectionStore& s) { BreakableLockTestPeer::mark_broken(s.connection()); }},
      {"sessions", [](ProjectionStore& s) { BreakableLockTestPeer::mark_broken(s.sessions()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    // A new directory and store for each round, because the lock broken in one round must not
    // affect the next.
    testing::TempDir dir;
    auto store = testing::migrate_file(dir.path() / "local.sqlite3");
    ASSERT_NE(store, nullptr);
    c.mark(*store);
    // The two refusals arise at different points: a broken sessions lock stops the close at its
    // first step, a broken connection lock only after the permits and states were checked.
    auto closed = close_projection_store(*store);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().kind, DbErrorKind::kRefused);
  }
}

}  // namespace
}  // namespace brackwen::projection
