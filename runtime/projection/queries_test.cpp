/*
 * Runs the shared read statements against a SQLite file that the fixture migrates anew for each
 * test and fills with one profile, `k`. A test inserts rows with plain SQL, calls the reads on the
 * same guarded connection, and checks first that the statement succeeded and then what it
 * returned. The rows are picked so that a filter dropped from a statement shows up as an extra or
 * a missing identifier. A row that is not there is a successful empty answer, except in
 * require_collection, where it is an error.
 */
#include "runtime/projection/queries.h"

#include <gtest/gtest.h>

#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

using testing::run_sql;

class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::migrate_file(dir_.path() / "local.sqlite3");
    ASSERT_NE(store_, nullptr);
    // Held until the test ends, so the reads meet their rule that the caller holds the connection
    // lock.
    guard_.emplace(*store_);
    ASSERT_TRUE(guard_->ok());
    run_sql(db(),
            "INSERT INTO profiles(key,credential_grant,identity,bootstrapped) "
            "VALUES ('k', X'7b7d', X'', 17)");
  }
  const Connection& db() { return **guard_; }

  // Members are destroyed in reverse order: the guard goes first, then the store it was made from,
  // then the directory with the file. Reordering them would break that.
  testing::TempDir dir_;
  std::shared_ptr<ProjectionStore> store_;
  std::optional<ConnectionGuard> guard_;
};

TEST_F(QueriesTest, ProfileCredential) {
  auto missing = read_profile_credential(db(), "other");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  auto found = read_profile_credential(db(), "k");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  // X'7b7d' is the two bytes of `{}`; the blob comes back as the same bytes in a string.
  EXPECT_EQ((*found)->credential_grant, "{}");
  EXPECT_EQ((*found)->bootstrapped, 17);
  EXPECT_FALSE((*found)->denied);

  auto cleared = clear_profile_preparations(db(), "k");
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(*cleared, 1);
}

TEST_F(QueriesTest, CachedGrantIdsLeaveOutDetachedConnectionsOfTheOwner) {
  // For usr_me just agtc_a is detached (last column 1). agtc_b has a tombstone with 0, agtc_c is
  // detached under another owner, agtc_gone has no body and topic_x is of another kind, so agtc_b
  // and agtc_c remain.
  run_sql(db(),
          "INSERT INTO catalog(profile,kind,id,rank,body) VALUES "
          "('k','grants','agtc_a',0,X'7b7d'), ('k','grants','agtc_b',0,X'7b7d'),"
          "('k','grants','agtc_c',0,X'7b7d'), ('k','grants','agtc_gone',0,NULL),"
          "('k','topics','topic_x',0,X'7b7d');"
          "INSERT INTO roster_tombstones VALUES "
          "('https://o','usr_me','agtc_a','t',1), ('https://o','usr_me','agtc_b','t',0),"
          "('https://o','usr_else','agtc_c','t',1);");
  auto ids = collect_cached_grant_ids(db(), "k", "https://o", "usr_me");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::set<std::string>{"agtc_b", "agtc_c"}));

  // Detaching does not hide the grant from this read: agtc_a is still found, while the NULL body
  // of agtc_gone reads as not cached.
  auto grant = query_cached_grant(db(), "k", "agtc_a");
  ASSERT_TRUE(grant.ok());
  EXPECT_EQ(*grant, std::optional<std::string>("{}"));
  auto removed = query_cached_grant(db(), "k", "agtc_gone");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->has_value());

  auto tombstones = collect_roster_tombstones(db());
  ASSERT_TRUE(tombstones.ok());
  ASSERT_EQ(tombstones->size(), 3u);
  EXPECT_EQ(tombstones->front(), (RosterTombstone{"https://o", "usr_me", "agtc_a", true}));

  // The row belongs to usr_else, yet it counts, because this test takes no owner.
  auto tombstoned = connection_is_tombstoned(db(), "https://o", "agtc_c");
  ASSERT_TRUE(tombstoned.ok());
  EXPECT_TRUE(*tombstoned);
}

TEST_F(QueriesTest, HistoryRowHonoursTheBound) {
  run_sql(db(), "INSERT INTO history VALUES ('k','topics','topic_x',6,'c','p')");
  struct Case {
    std::optional<std::int64_t> bound;
    bool found;
  };
  // The stored revision is 6 and the bound is exclusive: 6 < 7 finds the row, 6 < 6 and 6 < 2 do
  // not, and no bound finds it whatever the revision.
  for (const Case& c : {Case{std::nullopt, true}, Case{7, true}, Case{6, false}, Case{2, false}}) {
    auto row = query_history_row(db(), "k", "topics", "topic_x", c.bound);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->has_value(), c.found) << c.bound.value_or(-1);
  }
  auto row = query_history_row(db(), "k", "topics", "topic_x", std::nullopt);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->revision, 6);
  EXPECT_EQ((*row)->cursor, "c");
  EXPECT_EQ((*row)->previous_cursor, "p");
}

TEST_F(QueriesTest, RosterTablesOutsideTheSchemaAreProbedFirst) {
  auto hidden = roster_hidden_table_exists(db());
  ASSERT_TRUE(hidden.ok());
  EXPECT_FALSE(*hidden);
  // The table does not exist yet, and the read must answer nothing instead of failing on the
  // statement.
  auto legacy = read_legacy_revocation(db(), "https://o", "agtc_a");
  ASSERT_TRUE(legacy.ok());
  EXPECT_FALSE(legacy->has_value());

  // The migrated file has no such tables, so the test creates them before it reads their rows.
  run_sql(db(),
          "CREATE TABLE roster_revocations(api_base TEXT NOT NULL, connection_id TEXT NOT NULL, "
          "revoked_at TEXT NOT NULL, PRIMARY KEY(api_base, connection_id)) STRICT;"
          "CREATE TABLE roster_hidden(api_base TEXT NOT NULL, owner_id TEXT NOT NULL, "
          "connection_id TEXT NOT NULL, PRIMARY KEY(api_base, owner_id, connection_id)) STRICT;"
          "INSERT INTO roster_revocations VALUES ('https://o','agtc_a','2024'),"
          "('https://o','agtc_b','2025');"
          "INSERT INTO roster_hidden VALUES ('https://o','usr_me','agtc_a'),"
          "('https://o','usr_else','agtc_b');");
  legacy = read_legacy_revocation(db(), "https://o", "agtc_a");
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(*legacy, std::optional<std::string>("2024"));

  auto revocations = collect_roster_revocations(db());
  ASSERT_TRUE(revocations.ok());
  EXPECT_EQ(revocations->size(), 2u);
  auto hidden_ids = collect_hidden_connection_ids(db(), "https://o", "usr_me");
  ASSERT_TRUE(hidden_ids.ok());
  EXPECT_EQ(*hidden_ids, std::set<std::string>{"agtc_a"});
}

TEST_F(QueriesTest, CollectionsAndKeptCatalogIds) {
  // topic_a is kept for its body and topic_b for its history row although its body is NULL;
  // topic_c has neither and drops out.
  run_sql(db(),
          "INSERT INTO collections VALUES ('k','topics','');"
          "INSERT INTO catalog(profile,kind,id,rank,body) VALUES "
          "('k','topics','topic_a',0,X'7b7d'), ('k','topics','topic_b',0,NULL),"
          "('k','topics','topic_c',0,NULL);"
          "INSERT INTO history VALUES ('k','topics','topic_b',1,'','');");
  EXPECT_TRUE(require_collection(db(), "k", "topics").ok());
  auto missing = require_collection(db(), "k", "friends");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, StoreErrorKind::kCacheMiss);

  auto kept = collect_kept_catalog_ids(db(), "k", "topics");
  ASSERT_TRUE(kept.ok());
  // Compared as a set, so the test does not depend on the order of the rows.
  std::set<std::string> ids(kept->begin(), kept->end());
  EXPECT_EQ(ids, (std::set<std::string>{"topic_a", "topic_b"}));

  auto denied = query_profile_denied(db(), "k");
  ASSERT_TRUE(denied.ok());
  EXPECT_FALSE(*denied);
  auto version = read_schema_version(db());
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(*version, 3);
}

}  // namespace
}  // namespace brackwen::projection
