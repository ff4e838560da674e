/*
 * Runs the projection store's small SQL statements on a connection the caller passes in, and turns
 * their rows into plain values. Apart from one UPDATE on profiles they are reads, and no state is
 * kept between calls. A missing row comes back as an empty optional, a false flag or an empty
 * collection, while a failed statement or column read goes up as an error. The tables
 * roster_hidden and roster_revocations need not exist in a database, so their presence can be
 * asked for separately.
 */
#include "runtime/projection/queries.h"

namespace brackwen::projection {

namespace {

// Both readers take column 0, so a query that uses them must select its value first.
constexpr auto read_text = [](const Statement& row) { return row.column_text(0); };
constexpr auto read_flag = [](const Statement& row) { return row.column_bool(0); };

// For queries that give exactly one row, such as SELECT EXISTS(...), which answers 0 or 1 even
// when nothing matches. A query that may give no row needs query_optional_row instead.
DbResult<bool> query_flag(const Connection& connection, std::string_view sql,
                          std::initializer_list<Param> values) {
  return query_row(connection, sql, values, read_flag);
}

}  // namespace

// An unknown key gives an empty optional, not an error. The columns are read by position, so the
// SELECT list and the indexes 0, 1 and 2 must change together.
DbResult<std::optional<ProfileCredential>> read_profile_credential(const Connection& connection,
                                                                   const std::string& profile_key) {
  return query_optional_row(connection,
                            "SELECT credential_grant,bootstrapped,denied FROM profiles WHERE key=?",
                            {profile_key}, [](const Statement& row) -> DbResult<ProfileCredential> {
                              ProfileCredential credential;
                              auto grant = row.column_blob(0);
                              if (!grant) return fail(std::move(grant).error());
                              auto bootstrapped = row.column_integer(1);
                              if (!bootstrapped) return fail(std::move(bootstrapped).error());
                              auto denied = row.column_bool(2);
                              if (!denied) return fail(std::move(denied).error());
                              // The result is filled only after all three columns have been read,
                              // so a failed column never yields a partly filled credential.
                              credential.credential_grant = std::move(grant).value();
                              credential.bootstrapped = *bootstrapped;
                              credential.denied = *denied;
                              return credential;
                            });
}

// Only the preparations column is emptied; the profile's row and its other columns stay. For an
// unknown key the UPDATE matches nothing, which SQL does not treat as an error.
DbResult<std::int64_t> clear_profile_preparations(const Connection& connection,
                                                  const std::string& profile_key) {
  return execute(connection, "UPDATE profiles SET preparations=NULL WHERE key=?", {profile_key});
}

// A grant is a catalog row of kind 'grants' whose id is the connection id. A row that exists
// without a body gives the same empty result as no row at all, so the caller never has to handle a
// NULL body.
DbResult<std::optional<std::string>> query_cached_grant(const Connection& connection,
                                                        const std::string& profile_key,
                                                        const std::string& connection_id) {
  return query_optional_row(connection,
                            "SELECT body FROM catalog WHERE profile=? AND kind='grants' AND id=? "
                            "AND body IS NOT NULL",
                            {profile_key, connection_id},
                            [](const Statement& row) { return row.column_blob(0); });
}

DbResult<std::optional<std::string>> read_legacy_revocation(const Connection& connection,
                                                            const std::string& api_base,
                                                            const std::string& connection_id) {
  // SQLite refuses to compile a SELECT on a table that does not exist. Asking first turns a
  // missing table into "no revocation" instead of a database error.
  auto exists = roster_revocations_table_exists(connection);
  if (!exists) return fail(std::move(exists).error());
  if (!*exists) return std::optional<std::string>();
  return query_optional_row(
      connection, "SELECT revoked_at FROM roster_revocations WHERE api_base=? AND connection_id=?",
      {api_base, connection_id}, read_text);
}

// The bound is exclusive and optional: with a bound of 5 a row at revision 4 is returned and one
// at revision 5 is not, while an absent bound, tested as NULL, accepts whatever revision is
// stored. The parameters are numbered because ?4 is used twice but bound once.
DbResult<std::optional<HistoryRow>> query_history_row(const Connection& connection,
                                                      const std::string& profile_key,
                                                      const std::string& kind,
                                                      const std::string& room,
                                                      std::optional<std::int64_t> bound) {
  return query_optional_row(
      connection,
      "SELECT revision,cursor,previous_cursor FROM history WHERE profile=?1 AND kind=?2 AND id=?3\n"
      "         AND (?4 IS NULL OR revision<?4)",
      {profile_key, kind, room, bound}, [](const Statement& row) -> DbResult<HistoryRow> {
        auto revision = row.column_integer(0);
        if (!revision) return fail(std::move(revision).error());
        auto cursor = row.column_text(1);
        if (!cursor) return fail(std::move(cursor).error());
        auto previous = row.column_text(2);
        if (!previous) return fail(std::move(previous).error());
        return HistoryRow{*revision, std::move(cursor).value(), std::move(previous).value()};
      });
}

// Names beginning with sqlite_ belong to SQLite itself, such as the indexes it makes for UNIQUE
// columns, and do not count. Any other table, index, view or trigger makes the schema non-empty.
// In GLOB the underscore is a literal character, whereas LIKE would let it match any single one.
DbResult<bool> projection_schema_is_empty(const Connection& connection) {
  auto foreign = query_flag(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name NOT GLOB 'sqlite_*')", {});
  if (!foreign) return fail(std::move(foreign).error());
  return !*foreign;
}

// Tells whether collect_hidden_connection_ids can run, since that query names the table directly
// and fails without it. The type test keeps an index or view of the same name from counting.
DbResult<bool> roster_hidden_table_exists(const Connection& connection) {
  return query_flag(
      connection,
      "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='roster_hidden')", {});
}

DbResult<bool> roster_revocations_table_exists(const Connection& connection) {
  return query_flag(
      connection,
      "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='roster_revocations')",
      {});
}

// Looks at neither owner_id nor detached: a tombstone under any owner, detached or not, makes this
// true. collect_cached_grant_ids is narrower and asks for one owner and detached=1.
DbResult<bool> connection_is_tombstoned(const Connection& connection, const std::string& api_base,
                                        const std::string& connection_id) {
  return query_flag(
      connection,
      "SELECT EXISTS(SELECT 1 FROM roster_tombstones WHERE api_base=? AND connection_id=?)",
      {api_base, connection_id});
}

// Only a stored value of 2 counts. A profile without a row, or with another value in denied, gives
// false and no error.
DbResult<bool> query_profile_denied(const Connection& connection, const std::string& profile_key) {
  return query_flag(connection, "SELECT EXISTS(SELECT 1 FROM profiles WHERE key=? AND denied=?)",
                    {profile_key, 2});
}

Result<void, StoreError> require_collection(const Connection& connection,
                                            const std::string& profile_key,
                                            const std::string& kind) {
  // The selected 1 carries no information; only whether a row came back matters. That is why the
  // plain query_row is used: it reports an absent row as kNoRows, which can be told apart from a
  // real failure.
  auto row =
      query_row(connection, "SELECT 1 FROM collections WHERE profile=? AND kind=?",
                {profile_key, kind}, [](const Statement& row) { return row.column_integer(0); });
  if (row) return {};
  // No row means this collection is not recorded for the profile, a cache miss; every other
  // database error becomes a cache error, and its details are dropped.
  if (row.error().kind == DbErrorKind::kNoRows) return fail(StoreError::cache_miss());
  return fail(StoreError::cache_error());
}

DbResult<std::int64_t> read_schema_version(const Connection& connection) {
  return query_row(connection, "PRAGMA user_version", {},
                   [](const Statement& row) { return row.column_integer(0); });
}

// An id is kept for either of two reasons: its catalog row has a body, or a history row exists for
// the same profile, kind and id. So a row with a NULL body still appears as long as its history is
// there, and an id with history but no catalog row does not.
DbResult<std::vector<std::string>> collect_kept_catalog_ids(const Connection& connection,
                                                            const std::string& profile_key,
                                                            const std::string& kind) {
  return collect_rows(
      connection,
      "SELECT c.id FROM catalog c WHERE c.profile=? AND c.kind=? AND (c.body IS NOT NULL\n"
      "                 OR EXISTS(SELECT 1 FROM history h WHERE "
      "(h.profile,h.kind,h.id)=(c.profile,c.kind,c.id)))",
      {profile_key, kind}, read_text);
}

// Reads roster_hidden without checking that it exists, so on a database without the table this
// fails instead of giving an empty set.
DbResult<std::set<std::string>> collect_hidden_connection_ids(const Connection& connection,
                                                              const std::string& api_base,
                                                              const std::string& owner_id) {
  return collect_set(connection,
                     "SELECT connection_id FROM roster_hidden WHERE api_base=? AND owner_id=?",
                     {api_base, owner_id}, read_text);
}

// Leaves out a grant only when this api_base and owner have a tombstone for it with detached=1. A
// tombstone with detached=0, or one of another owner, leaves the grant in the set. The profile is
// bound first because its placeholder comes before the two inside the subquery.
DbResult<std::set<std::string>> collect_cached_grant_ids(const Connection& connection,
                                                         const std::string& profile_key,
                                                         const std::string& api_base,
                                                         const std::string& owner_id) {
  return collect_set(
      connection,
      "SELECT id FROM catalog WHERE profile=? AND kind='grants' AND body IS NOT NULL\n"
      "         AND NOT EXISTS(SELECT 1 FROM roster_tombstones WHERE api_base=? AND owner_id=? "
      "AND connection_id=catalog.id AND detached=1)",
      {profile_key, api_base, owner_id}, read_text);
}

// Returns the tombstones of every api_base and owner, detached or not, in no promised order; the
// detached flag travels with each so the caller can tell them apart.
DbResult<std::vector<RosterTombstone>> collect_roster_tombstones(const Connection& connection) {
  return collect_rows(
      connection, "SELECT api_base,owner_id,connection_id,detached FROM roster_tombstones", {},
      [](const Statement& row) -> DbResult<RosterTombstone> {
        RosterTombstone tombstone;
        auto api_base = row.column_text(0);
        if (!api_base) return fail(std::move(api_base).error());
        auto owner_id = row.column_text(1);
        if (!owner_id) return fail(std::move(owner_id).error());
        auto connection_id = row.column_text(2);
        if (!connection_id) return fail(std::move(connection_id).error());
        auto detached = row.column_bool(3);
        if (!detached) return fail(std::move(detached).error());
        return RosterTombstone{std::move(api_base).value(), std::move(owner_id).value(),
                               std::move(connection_id).value(), *detached};
      });
}

// Pairs each connection id with its api_base, so the same id under two bases stays two entries.
// The table must exist; roster_revocations_table_exists tells whether it does.
DbResult<std::set<std::pair<std::string, std::string>>> collect_roster_revocations(
    const Connection& connection) {
  return collect_set(connection, "SELECT api_base,connection_id FROM roster_revocations", {},
                     [](const Statement& row) -> DbResult<std::pair<std::string, std::string>> {
                       auto api_base = row.column_text(0);
                       if (!api_base) return fail(std::move(api_base).error());
                       auto connection_id = row.column_text(1);
                       if (!connection_id) return fail(std::move(connection_id).error());
                       return std::pair(std::move(api_base).value(),
                                        std::move(connection_id).value());
                     });
}

}  // namespace brackwen::projection
