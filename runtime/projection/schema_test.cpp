/*
 * Builds SQLite files in a temporary directory, runs the migration on them and reads the result
 * back, either through the returned store or through a fresh raw connection. The SQL texts for old
 * files build on each other: the version 2 text needs the tables of version 1, and the seed rows
 * go in after the schema. Shared helpers state the two outcomes for a seeded profile, kept or
 * cleared. The successful cases differ in the file's version and in whether the marker row was
 * left behind. The failing cases call the migration directly, because they need its error.
 */
#include "runtime/projection/schema.h"

#include <gtest/gtest.h>

#include "runtime/projection/reset.h"
#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

using testing::migrate_file;
using testing::open_raw;
using testing::query_int;
using testing::query_text;
using testing::run_sql;
using testing::TempDir;

// Files as older releases wrote them, built by hand.
constexpr char kOldVersion1[] = R"sql(
CREATE TABLE profiles(key TEXT PRIMARY KEY, credential_grant BLOB NOT NULL,
  identity BLOB NOT NULL, denied INTEGER NOT NULL DEFAULT 0,
  bootstrapped INTEGER NOT NULL DEFAULT 0, preparations BLOB) STRICT;
CREATE TABLE collections(profile TEXT NOT NULL REFERENCES profiles(key) ON DELETE CASCADE,
  kind TEXT NOT NULL, cursor TEXT NOT NULL, PRIMARY KEY(profile, kind)) STRICT;
CREATE TABLE catalog(revision INTEGER PRIMARY KEY AUTOINCREMENT,
  profile TEXT NOT NULL REFERENCES profiles(key) ON DELETE CASCADE, kind TEXT NOT NULL,
  id TEXT NOT NULL, rank INTEGER NOT NULL, body BLOB, UNIQUE(profile, kind, id)) STRICT;
CREATE INDEX catalog_changes ON catalog(profile, kind, revision);
CREATE INDEX catalog_list ON catalog(profile, kind, rank DESC, id DESC) WHERE body IS NOT NULL;
CREATE TABLE history(profile TEXT NOT NULL REFERENCES profiles(key) ON DELETE CASCADE,
  kind TEXT NOT NULL, id TEXT NOT NULL, revision INTEGER NOT NULL, cursor TEXT NOT NULL,
  previous_cursor TEXT NOT NULL, PRIMARY KEY(profile, kind, id)) STRICT;
CREATE TABLE messages(profile TEXT NOT NULL, kind TEXT NOT NULL, room TEXT NOT NULL,
  sequence INTEGER NOT NULL, id TEXT NOT NULL, body BLOB NOT NULL,
  PRIMARY KEY(profile, kind, room, sequence), UNIQUE(profile, kind, room, id),
  FOREIGN KEY(profile, kind, room) REFERENCES history(profile, kind, id) ON DELETE CASCADE)
  STRICT;
PRAGMA user_version=1;
)sql";

// Holds only the step from version 1 to 2, so kOldVersion1 must have run on the same file first:
// the ALTER TABLE needs its `profiles` table.
constexpr char kOldVersion2[] = R"sql(
CREATE TABLE cache_session(active INTEGER PRIMARY KEY CHECK(active=1)) STRICT;
ALTER TABLE profiles ADD COLUMN projection_generation TEXT NOT NULL DEFAULT '';
PRAGMA user_version=2;
)sql";

// Profiles in each of the three states, with a cached catalog row for the
// one in use.
constexpr char kSeedProfiles[] = R"sql(
INSERT INTO profiles(key,credential_grant,identity,denied,preparations)
  VALUES ('in-use', CAST('{"type":"human"}' AS BLOB), CAST('{"actor":{}}' AS BLOB), 0,
          CAST('{}' AS BLOB)),
         ('cleared', X'', X'', 1, NULL),
         ('denied', X'', X'', 2, NULL);
INSERT INTO catalog(profile,kind,id,rank,body)
  VALUES ('in-use', 'topics', 'topic_0123456789abcdef0123456789abcdef', 1, CAST('{}' AS BLOB));
)sql";

// Lengths are enough here: the clearing writes empty blobs, so 0 bytes means cleared and more than
// 0 means kept.
struct ProfileRow {
  std::int64_t denied;
  std::int64_t grant_bytes;
  std::int64_t identity_bytes;
  bool preparations_null;
};

// Reads one profile by key. A missing row records a failure that names the key and returns -1
// values, so the caller's own comparisons fail as well and no empty result is dereferenced.
ProfileRow profile_row(const Connection& connection, const std::string& key) {
  auto row =
      query_row(connection,
                "SELECT denied,length(credential_grant),length(identity),preparations IS NULL "
                "FROM profiles WHERE key=?",
                {key}, [](const Statement& row) -> DbResult<ProfileRow> {
                  // No NULL can turn up in these columns: `denied` and both blobs are NOT NULL,
                  // length() of a blob is an integer, and IS NULL gives 0 or 1.
                  return ProfileRow{*row.column_integer(0), *row.column_integer(1),
                                    *row.column_integer(2), *row.column_bool(3)};
                });
  EXPECT_TRUE(row.ok()) << key;
  return row.ok() ? *row : ProfileRow{-1, -1, -1, false};
}

// The seeded profile as it was before the migration. Only the presence of the blobs is checked,
// not their content.
void expect_in_use(const Connection& connection) {
  ProfileRow row = profile_row(connection, "in-use");
  EXPECT_EQ(row.denied, 0);
  EXPECT_GT(row.grant_bytes, 0);
  EXPECT_GT(row.identity_bytes, 0);
  EXPECT_FALSE(row.preparations_null);
}

// The result of clear_profiles_in_use on the seeded rows: 'in-use' gets denied=1, empty blobs and
// NULL preparations.
void expect_cleared_by_migration(const Connection& connection) {
  ProfileRow row = profile_row(connection, "in-use");
  EXPECT_EQ(row.denied, 1);
  EXPECT_EQ(row.grant_bytes, 0);
  EXPECT_EQ(row.identity_bytes, 0);
  EXPECT_TRUE(row.preparations_null);
  // Only the profile row changes; the cached rows wait for the sync.
  EXPECT_EQ(query_int(connection, "SELECT count(*) FROM catalog WHERE profile='in-use'"), 1);
  // Both rows were outside the clearing's `denied=0` filter. Without that filter the 2 of 'denied'
  // would have been overwritten with 1.
  EXPECT_EQ(profile_row(connection, "cleared").denied, 1);
  EXPECT_EQ(profile_row(connection, "denied").denied, 2);
}

// Holds after every successful migration, whatever version the file had. The marker count stays 1
// even if a row survived from the previous run, because the insert ignores a duplicate key.
void expect_version_3_with_marker(const Connection& connection) {
  EXPECT_EQ(query_int(connection, "PRAGMA user_version"), 3);
  EXPECT_EQ(query_int(connection, "SELECT count(*) FROM cache_session"), 1);
  EXPECT_EQ(query_int(connection,
                      "SELECT count(*) FROM sqlite_schema WHERE type='table' AND "
                      "name='roster_tombstones'"),
            1);
}

TEST(MigrateProjectionStore, NewFileGetsEveryScriptAndTheMarker) {
  TempDir dir;
  auto store = migrate_file(dir.path() / "local.sqlite3");
  ASSERT_NE(store, nullptr);
  testing::with_connection(*store, [](const Connection& connection) {
    expect_version_3_with_marker(connection);
    EXPECT_EQ(query_int(connection, "SELECT count(*) FROM profiles"), 0);
    // Both settings belong to a connection, not to the file, so they have to be read on the
    // store's own connection; a newly opened one would show its own values.
    EXPECT_EQ(query_int(connection, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(connection, "PRAGMA secure_delete"), 1);
    // Every declared table is strict.
    EXPECT_EQ(query_int(connection,
                        "SELECT count(*) FROM pragma_table_list WHERE schema='main' "
                        "AND name NOT GLOB 'sqlite_*' AND strict=0"),
              0);
  });
}

// `version` is the user_version that the file must still have after the refusal. Each `setup`
// creates exactly one schema object, which the test counts afterwards.
struct RefusedCase {
  const char* name;
  const char* setup;
  std::int64_t version;
};

// Versions 4 and -1 are refused by range alone. The two version 0 files get as far as the
// emptiness check, and the view shows that a file without a table can still count as not empty.
TEST(MigrateProjectionStore, RefusesForeignAndNewerFilesUnchanged) {
  const RefusedCase cases[] = {
      {"unversioned with a table", "CREATE TABLE notes(x);", 0},
      {"unversioned with a view", "CREATE VIEW v AS SELECT 1;", 0},
      {"newer version", "CREATE TABLE notes(x); PRAGMA user_version=4;", 4},
      {"negative version", "CREATE TABLE notes(x); PRAGMA user_version=-1;", -1},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.path() / "local.sqlite3";
    run_sql(open_raw(file), c.setup);

    // The null client is never used, since the store that would take it is built only after a
    // successful commit.
    auto store = migrate_projection_store(open_raw(file), nullptr);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().kind, DbErrorKind::kRefused);
    EXPECT_EQ(store.error().message, "Query is not read-only");

    Connection after = open_raw(file);
    // Still one object and the old version number: no upgrade script left a table behind, and
    // user_version was not set to 3.
    EXPECT_EQ(query_int(after, "PRAGMA user_version"), c.version);
    EXPECT_EQ(query_int(after, "SELECT count(*) FROM sqlite_schema WHERE name NOT GLOB 'sqlite_*'"),
              1);
  }
}

// The upgrade creates `cache_session` empty, so the marker test alone would keep the profile. It
// is the `version == 1` parameter of the UPDATE that clears it.
TEST(MigrateProjectionStore, Version1ClearsProfilesInUse) {
  TempDir dir;
  auto file = dir.path() / "local.sqlite3";
  {
    // The inner scope ends this connection before the migration opens the same file.
    Connection old = open_raw(file);
    run_sql(old, kOldVersion1);
    run_sql(old, kSeedProfiles);
  }
  auto store = migrate_file(file);
  ASSERT_NE(store, nullptr);
  testing::with_connection(*store, [](const Connection& connection) {
    expect_version_3_with_marker(connection);
    expect_cleared_by_migration(connection);
    // The row is older than this column, so its value comes from the DEFAULT of the ALTER TABLE.
    // The clearing does not write the column.
    EXPECT_EQ(
        query_text(connection, "SELECT projection_generation FROM profiles WHERE key='in-use'"),
        "");
  });
}

// For version 2 the marker alone decides. The run without a marker also guards the order of steps:
// if the migration set its own marker before the clearing, the profile would be cleared here too.
TEST(MigrateProjectionStore, Version2ClearsOnlyWhenTheMarkerSurvived) {
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "marker present" : "marker absent");
    TempDir dir;
    auto file = dir.path() / "local.sqlite3";
    {
      Connection old = open_raw(file);
      run_sql(old, kOldVersion1);
      run_sql(old, kOldVersion2);
      run_sql(old, kSeedProfiles);
      if (marker) run_sql(old, "INSERT INTO cache_session(active) VALUES (1)");
    }
    auto store = migrate_file(file);
    ASSERT_NE(store, nullptr);
    testing::with_connection(*store, [&](const Connection& connection) {
      expect_version_3_with_marker(connection);
      if (marker) {
        expect_cleared_by_migration(connection);
      } else {
        expect_in_use(connection);
      }
    });
  }
}

// Version 3 files come from the migration itself; a store dropped without
// close_projection_store is an unclean stop.
TEST(MigrateProjectionStore, Version3KeepsProfilesAfterACleanClose) {
  TempDir dir;
  auto file = dir.path() / "local.sqlite3";
  {
    auto store = migrate_file(file);
    ASSERT_NE(store, nullptr);
    // Seeded after the first migration, which therefore had no profiles to clear. The next start
    // is the first one to judge these rows.
    testing::with_connection(*store, [](const Connection& c) { run_sql(c, kSeedProfiles); });
    auto closed = close_projection_store(*store);
    ASSERT_TRUE(closed.ok()) << closed.error().describe();
    testing::with_connection(*store, [](const Connection& c) {
      // The close has to remove the marker, or the next migration would take this run for an
      // unclean stop and clear the profile.
      EXPECT_EQ(query_int(c, "SELECT count(*) FROM cache_session"), 0);
    });
  }
  auto store = migrate_file(file);
  ASSERT_NE(store, nullptr);
  testing::with_connection(*store, [](const Connection& connection) {
    expect_version_3_with_marker(connection);
    expect_in_use(connection);
  });
}

// Covers two unclean stops in a row, to show that a start which clears profiles also leaves the
// marker for the next one. The row is set back to denied=0 in between, because the clearing passes
// over rows with another value.
TEST(MigrateProjectionStore, Version3ClearsAfterEachUncleanStop) {
  TempDir dir;
  auto file = dir.path() / "local.sqlite3";
  {
    auto store = migrate_file(file);
    ASSERT_NE(store, nullptr);
    testing::with_connection(*store, [](const Connection& c) { run_sql(c, kSeedProfiles); });
  }
  {
    auto store = migrate_file(file);
    ASSERT_NE(store, nullptr);
    testing::with_connection(*store, [](const Connection& connection) {
      expect_version_3_with_marker(connection);
      expect_cleared_by_migration(connection);
      // Back in use, as the sync's identity write would leave it.
      run_sql(connection,
              "UPDATE profiles SET denied=0, credential_grant=X'7b7d', identity=X'7b7d', "
              "preparations=X'7b7d' WHERE key='in-use'");
    });
  }
  auto store = migrate_file(file);
  ASSERT_NE(store, nullptr);
  testing::with_connection(*store, [](const Connection& connection) {
    expect_version_3_with_marker(connection);
    expect_cleared_by_migration(connection);
  });
}

// The table is rebuilt without `detached` while user_version stays 3. No upgrade script runs for
// such a file, so only compiling the schema checks can notice the missing column.
TEST(MigrateProjectionStore, MissingColumnFailsAndLeavesTheFileAlone) {
  TempDir dir;
  auto file = dir.path() / "local.sqlite3";
  {
    auto store = migrate_file(file);
    ASSERT_NE(store, nullptr);
    testing::with_connection(*store, [](const Connection& c) {
      run_sql(c, kSeedProfiles);
      run_sql(
          c,
          "DROP TABLE roster_tombstones; CREATE TABLE roster_tombstones(api_base TEXT NOT NULL, "
          "owner_id TEXT NOT NULL, connection_id TEXT NOT NULL, revoked_at TEXT NOT NULL, "
          "PRIMARY KEY(api_base, owner_id, connection_id)) STRICT;");
    });
  }
  auto store = migrate_projection_store(open_raw(file), nullptr);
  ASSERT_FALSE(store.ok());
  // A failed statement compile gives kSqlite, unlike the kRefused of a file with the wrong
  // version, and SQLite's message names the missing column.
  EXPECT_EQ(store.error().kind, DbErrorKind::kSqlite);
  EXPECT_NE(store.error().message.find("detached"), std::string::npos) << store.error().message;
  // The clearing of the unclean stop was rolled back with the rest.
  Connection after = open_raw(file);
  // In migrate_in_transaction the schema check comes before the clearing, so this start ended with
  // the profile still in use. The marker is the one the first run left.
  expect_in_use(after);
  EXPECT_EQ(query_int(after, "SELECT count(*) FROM cache_session"), 1);
}

// The holder owns the write lock, and the migration asks for the same lock as soon as its
// immediate transaction begins. The timeout of 0 makes that fail at once instead of waiting.
TEST(MigrateProjectionStore, BusyFileFailsTheStart) {
  TempDir dir;
  auto file = dir.path() / "local.sqlite3";
  Connection holder = open_raw(file);
  run_sql(holder, "BEGIN IMMEDIATE");
  Connection connection = open_raw(file);
  ASSERT_TRUE(connection.set_busy_timeout(0).ok());
  auto store = migrate_projection_store(std::move(connection), nullptr);
  ASSERT_FALSE(store.ok());
  // The low byte is SQLite's primary result code. An extended code such as 517 (5 + 2 * 256) is
  // reduced to 5, which is SQLITE_BUSY.
  EXPECT_EQ(store.error().code & 0xFF, SQLITE_BUSY);
  run_sql(holder, "ROLLBACK");
}

}  // namespace
}  // namespace brackwen::projection
