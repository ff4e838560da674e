// The reads that several parts of the Daemon share, each with its one
// statement. The caller holds the connection lock for every one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/projection/sqlite.h"
#include "runtime/projection/store_error.h"

namespace brackwen::projection {

struct ProfileCredential {
  std::string credential_grant;  // JSON bytes; empty when cleared or denied
  std::int64_t bootstrapped = 0;
  bool denied = false;  // `denied` not 0
};

struct HistoryRow {
  std::int64_t revision = 0;
  std::string cursor;
  std::string previous_cursor;
};

struct RosterTombstone {
  std::string api_base;
  std::string owner_id;
  std::string connection_id;
  bool detached = false;

  bool operator==(const RosterTombstone&) const = default;
};

// Nothing when the profile has no row.
DbResult<std::optional<ProfileCredential>> read_profile_credential(const Connection& connection,
                                                                   const std::string& profile_key);
// Rows changed.
DbResult<std::int64_t> clear_profile_preparations(const Connection& connection,
                                                  const std::string& profile_key);
// The cached grant's JSON bytes; nothing when the grant is not cached. The
// caller reads them as a Grant record.
DbResult<std::optional<std::string>> query_cached_grant(const Connection& connection,
                                                        const std::string& profile_key,
                                                        const std::string& connection_id);
// `revoked_at` of the pair in roster_revocations; nothing when the table or
// the row is missing (the table is probed first).
DbResult<std::optional<std::string>> read_legacy_revocation(const Connection& connection,
                                                            const std::string& api_base,
                                                            const std::string& connection_id);
// The room's history row; with a bound, only when its revision is below it.
DbResult<std::optional<HistoryRow>> query_history_row(const Connection& connection,
                                                      const std::string& profile_key,
                                                      const std::string& kind,
                                                      const std::string& room,
                                                      std::optional<std::int64_t> bound);
// True when the file holds no table, index, view or trigger of its own.
DbResult<bool> projection_schema_is_empty(const Connection& connection);
DbResult<bool> roster_hidden_table_exists(const Connection& connection);
DbResult<bool> roster_revocations_table_exists(const Connection& connection);
// True when roster_tombstones holds the pair under any owner.
DbResult<bool> connection_is_tombstoned(const Connection& connection, const std::string& api_base,
                                        const std::string& connection_id);
// True when the profile's row has `denied` 2.
DbResult<bool> query_profile_denied(const Connection& connection, const std::string& profile_key);
// Success when the kind was ever listed for the profile; else cache_miss, and
// cache_error for any failure.
Result<void, StoreError> require_collection(const Connection& connection,
                                            const std::string& profile_key,
                                            const std::string& kind);
DbResult<std::int64_t> read_schema_version(const Connection& connection);

// Identifiers of the kind's rows that hold a body or a history row.
DbResult<std::vector<std::string>> collect_kept_catalog_ids(const Connection& connection,
                                                            const std::string& profile_key,
                                                            const std::string& kind);
// Read only after roster_hidden_table_exists answered true.
DbResult<std::set<std::string>> collect_hidden_connection_ids(const Connection& connection,
                                                              const std::string& api_base,
                                                              const std::string& owner_id);
// Connection identifiers of cached grants not detached for this origin and
// owner.
DbResult<std::set<std::string>> collect_cached_grant_ids(const Connection& connection,
                                                         const std::string& profile_key,
                                                         const std::string& api_base,
                                                         const std::string& owner_id);
DbResult<std::vector<RosterTombstone>> collect_roster_tombstones(const Connection& connection);
// Read only after roster_revocations_table_exists answered true.
DbResult<std::set<std::pair<std::string, std::string>>> collect_roster_revocations(
    const Connection& connection);

}  // namespace brackwen::projection
