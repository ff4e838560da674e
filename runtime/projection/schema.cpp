#include "runtime/projection/schema.h"

#include <string>

#include "local-ipc/try.h"
#include "runtime/projection/cache_faults.h"
#include "runtime/projection/queries.h"

namespace brackwen::projection {

namespace {

constexpr char kVersion1[] =
    "CREATE TABLE profiles(key TEXT PRIMARY KEY, credential_grant BLOB NOT NULL, "
    "identity BLOB NOT NULL, denied INTEGER NOT NULL DEFAULT 0, "
    "bootstrapped INTEGER NOT NULL DEFAULT 0, preparations BLOB) STRICT;\n"
    "CREATE TABLE collections(profile TEXT NOT NULL REFERENCES profiles(key) ON DELETE CASCADE, "
    "kind TEXT NOT NULL, cursor TEXT NOT NULL, PRIMARY KEY(profile, kind)) STRICT;\n"
    "CREATE TABLE catalog(revision INTEGER PRIMARY KEY AUTOINCREMENT, "
    "profile TEXT NOT NULL REFERENCES profiles(key) ON DELETE CASCADE, kind TEXT NOT NULL, "
    "id TEXT NOT NULL, rank INTEGER NOT NULL, body BLOB, UNIQUE(profile, kind, id)) STRICT;\n"
    "CREATE INDEX catalog_changes ON catalog(profile, kind, revision);\n"
    "CREATE INDEX catalog_list ON catalog(profile, kind, rank DESC, id DESC) "
    "WHERE body IS NOT NULL;\n"
    "CREATE TABLE history(profile TEXT NOT NULL REFERENCES profiles(key) ON DELETE CASCADE, "
    "kind TEXT NOT NULL, id TEXT NOT NULL, revision INTEGER NOT NULL, cursor TEXT NOT NULL, "
    "previous_cursor TEXT NOT NULL, PRIMARY KEY(profile, kind, id)) STRICT;\n"
    "CREATE TABLE messages(profile TEXT NOT NULL, kind TEXT NOT NULL, room TEXT NOT NULL, "
    "sequence INTEGER NOT NULL, id TEXT NOT NULL, body BLOB NOT NULL, "
    "PRIMARY KEY(profile, kind, room, sequence), UNIQUE(profile, kind, room, id), "
    "FOREIGN KEY(profile, kind, room) REFERENCES history(profile, kind, id) ON DELETE CASCADE) "
    "STRICT;";

constexpr char kVersion2[] =
    "CREATE TABLE cache_session(active INTEGER PRIMARY KEY CHECK(active=1)) STRICT;\n"
    "ALTER TABLE profiles ADD COLUMN projection_generation TEXT NOT NULL DEFAULT '';";

constexpr char kVersion3[] =
    "CREATE TABLE roster_tombstones(api_base TEXT NOT NULL, owner_id TEXT NOT NULL, "
    "connection_id TEXT NOT NULL, revoked_at TEXT NOT NULL, "
    "detached INTEGER NOT NULL DEFAULT 0 CHECK(detached IN (0,1)), "
    "PRIMARY KEY(api_base, owner_id, connection_id)) STRICT;";

// Compiling these proves that every table and column of version 3 is there.
constexpr const char* kSchemaChecks[] = {
    ("SELECT key,credential_grant,identity,denied,bootstrapped,preparations,projection_generation "
     "FROM profiles"),
    "SELECT profile,kind,cursor FROM collections",
    "SELECT revision,profile,kind,id,rank,body FROM catalog",
    "SELECT profile,kind,id,revision,cursor,previous_cursor FROM history",
    "SELECT profile,kind,room,sequence,id,body FROM messages",
    "SELECT api_base,owner_id,connection_id,revoked_at,detached FROM roster_tombstones",
};

// The scripts that bring a file of `version` to the current one: all three
// for an empty new file, none for a current one. A newer or negative
// version, and a version-0 file that already holds tables, are refused.
DbResult<std::string> upgrade_scripts_for(const Connection& connection, std::int64_t version) {
  if (version > kProjectionSchemaVersion || version < 0) return fail(DbError::refused());
  if (version == 0) {
    auto empty = projection_schema_is_empty(connection);
    if (!empty) return fail(std::move(empty).error());
    if (!*empty) return fail(DbError::refused());
    return std::string(kVersion1) + "\n" + kVersion2 + "\n" + kVersion3;
  }
  if (version == 1) return std::string(kVersion2) + "\n" + kVersion3;
  if (version == 2) return std::string(kVersion3);
  return std::string();
}

DbResult<void> apply_upgrade_scripts(const Connection& connection, const std::string& scripts) {
  if (scripts.empty()) return {};
  BRACKWEN_TRY(connection.execute_batch(scripts));
  return connection.execute_batch("PRAGMA user_version=3");
}

// Compiling the checks proves that every table and column is there.
DbResult<void> check_schema_complete(const Connection& connection) {
  for (const char* check : kSchemaChecks) BRACKWEN_TRY(connection.prepare(check));
  return {};
}

// The profiles a Daemon that did not close cleanly was using may hold half a
// pass: their rows are cleared. A version-1 file had no marker, so its
// profiles in use are cleared too.
DbResult<void> clear_profiles_in_use(const Connection& connection, std::int64_t version) {
  BRACKWEN_TRY(execute(connection,
                       "UPDATE profiles SET credential_grant=X'',identity=X'',denied=?,"
                       "preparations=NULL\n"
                       "         WHERE denied=0 AND (? OR EXISTS (SELECT 1 FROM cache_session))",
                       {1, version == 1}));
  return {};
}

// The migration's work inside the immediate transaction, in its order.
DbResult<void> migrate_in_transaction(const Connection& connection) {
  BRACKWEN_ASSIGN_OR_RETURN(const std::int64_t version, read_schema_version(connection));
  BRACKWEN_ASSIGN_OR_RETURN(const std::string scripts, upgrade_scripts_for(connection, version));
  BRACKWEN_TRY(apply_upgrade_scripts(connection, scripts));
  BRACKWEN_TRY(check_schema_complete(connection));
  BRACKWEN_TRY(clear_profiles_in_use(connection, version));
  return mark_cache_session_open(connection);
}

}  // namespace

DbResult<void> mark_cache_session_open(const Connection& connection) {
  auto inserted = execute(connection, "INSERT OR IGNORE INTO cache_session(active) VALUES (1)");
  if (!inserted) return fail(std::move(inserted).error());
  return {};
}

DbResult<std::shared_ptr<ProjectionStore>> migrate_projection_store(
    Connection connection, std::shared_ptr<RemoteClient> remote_client) {
  // Settings of the connection, not of the file; they cannot change inside
  // a transaction.
  BRACKWEN_TRY(connection.execute_batch("PRAGMA foreign_keys=1"));
  BRACKWEN_TRY(connection.execute_batch("PRAGMA secure_delete=1"));

  auto transaction = Transaction::begin(connection, Transaction::Mode::kImmediate);
  if (!transaction) return fail(std::move(transaction).error());
  auto migrated = migrate_in_transaction(connection);
  if (!migrated) {
    rollback_if_open(connection);
    return fail(std::move(migrated).error());
  }
  BRACKWEN_TRY(transaction->commit());

  // Only now: a file that fails its migration already ends the start with a
  // line of its own.
  report_cache_faults(connection);
  return std::make_shared<ProjectionStore>(std::move(connection), std::move(remote_client));
}

}  // namespace brackwen::projection
