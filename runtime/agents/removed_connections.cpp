/*
 * Keeps revoked and removed connections refused, in memory first and in SQLite second. `record`
 * puts a key in the map with its time before it touches the store, so a failed write still leaves
 * the connection refused. `persist_pending` tries such keys again; both go through `store_rows`,
 * which commits the row and only then clears the time in the map. An entry with a time is
 * therefore pending, one without is stored, and neither kind is erased here. The free functions
 * work on the stored rows, and `is_connection_removed` joins the two sources.
 */
#include "runtime/agents/removed_connections.h"

#include "local-ipc/json/timestamp.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store.h"

namespace brackwen::agents {

namespace {

// Run in the same transaction as each revocation insert, so the table first appears with the first
// stored revocation; readers have to allow for its absence.
constexpr char kCreateRevocations[] =
    "CREATE TABLE IF NOT EXISTS roster_revocations (api_base TEXT NOT NULL,\n"
    "                     connection_id TEXT NOT NULL, revoked_at TEXT NOT NULL,\n"
    "                     PRIMARY KEY(api_base, connection_id)) STRICT;";
// A row already there keeps its earlier time and the statement still succeeds, so writing a key
// twice, after a restart or from two callers at once, counts as stored.
constexpr char kInsertRevocation[] =
    "INSERT INTO roster_revocations VALUES (?,?,?) ON CONFLICT DO NOTHING";
constexpr char kInsertTombstone[] =
    "INSERT INTO roster_tombstones(api_base,owner_id,connection_id,revoked_at)\n"
    "                 VALUES (?,?,?,?) ON CONFLICT DO NOTHING";
constexpr char kMarkDetached[] =
    "UPDATE roster_tombstones SET detached=1 WHERE api_base=? AND owner_id=? AND connection_id=?";

using projection::Param;

}  // namespace

AgentsError write_failure(RemovalKey::Kind kind) {
  return kind == RemovalKey::Kind::kRevocation
             ? AgentsError(AgentsErrorCode::kAgentRevocationIncomplete)
             : AgentsError(AgentsErrorCode::kAgentRemovalIncomplete);
}

std::string pending_timestamp(std::chrono::system_clock::time_point now) {
  std::string text = json::format_rfc3339(json::Timestamp::from_sys_time(now));
  // Only the suffix changes: "2025-03-01T10:00:00Z" becomes "2025-03-01T10:00:00+00:00".
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

Result<void, AgentsError> RemovedConnections::record(projection::ProjectionStore& store,
                                                     const RemovalKey& key) {
  std::string timestamp;
  {
    // The block ends before `store_rows`, which takes this mutex itself; the time is copied out
    // for that reason.
    ipc::MutexLock lock(mutex_);
    // An existing entry is left as it is, so a key recorded at 00:00:00 and again at 00:00:05
    // keeps the first time, pending or stored.
    auto [it, inserted] = entries_.try_emplace(key, pending_timestamp(clock_.now_utc()));
    (void)inserted;
    // An entry without a time already has its committed row, so the store is not touched again.
    if (!it->second) return {};
    timestamp = *it->second;
  }
  return store_rows(store, key, timestamp);
}

Result<void, AgentsError> RemovedConnections::persist_pending(projection::ProjectionStore& store) {
  std::vector<std::pair<RemovalKey, std::string>> pending;
  {
    // The pending keys are copied because the writes below need the mutex free. A key recorded
    // after the copy is not part of this pass.
    ipc::MutexLock lock(mutex_);
    for (const auto& [key, timestamp] : entries_) {
      if (timestamp) pending.emplace_back(key, *timestamp);
    }
  }
  Result<void, AgentsError> outcome{};
  // A failure does not end the pass: if the first and third of three keys fail, the second is
  // still stored and the third's error is returned.
  for (const auto& [key, timestamp] : pending) {
    auto stored = store_rows(store, key, timestamp);
    if (!stored.ok()) outcome = std::move(stored);
  }
  return outcome;
}

Result<void, AgentsError> RemovedConnections::store_rows(projection::ProjectionStore& store,
                                                         const RemovalKey& key,
                                                         const std::string& timestamp) {
  const AgentsError failure = write_failure(key.kind);
  {
    projection::ConnectionGuard guard(store);
    if (!guard.ok()) return fail(failure);
    const projection::Connection& db = *guard;
    auto transaction = projection::Transaction::begin(db);
    if (!transaction.ok()) return fail(failure);
    bool written = false;
    if (key.kind == RemovalKey::Kind::kRevocation) {
      // Table and row share one transaction, so a refused insert also undoes a table created just
      // before it.
      written =
          db.execute_batch(kCreateRevocations).ok() &&
          projection::execute(db, kInsertRevocation,
                              {Param(key.api_base), Param(key.connection_id), Param(timestamp)})
              .ok();
    } else {
      written = projection::execute(db, kInsertTombstone,
                                    {Param(key.api_base), Param(key.owner_id),
                                     Param(key.connection_id), Param(timestamp)})
                    .ok();
    }
    // Leaving without a commit rolls the transaction back.
    if (!written) return fail(failure);
    if (!transaction->commit().ok()) return fail(failure);
  }
  // Reached only after the commit and after the connection guard is gone. Each failure above
  // returns with the time still in the map, which keeps the key pending for the next pass.
  ipc::MutexLock lock(mutex_);
  entries_[key] = std::nullopt;
  return {};
}

// Scans the whole map because its order begins with the kind and includes the owner, which callers
// do not always know. `match` runs under the mutex, so it must not call a method that locks it.
template <class Match>
bool RemovedConnections::any_key(Match&& match) const {
  ipc::MutexLock lock(mutex_);
  for (const auto& [key, timestamp] : entries_) {
    if (match(key)) return true;
  }
  return false;
}

// Matches either kind and whichever owner, and stored entries as well as pending ones.
bool RemovedConnections::contains(const std::string& api_base,
                                  const std::string& connection_id) const {
  return any_key([&](const RemovalKey& key) {
    return key.api_base == api_base && key.connection_id == connection_id;
  });
}

bool RemovedConnections::has_revocation(const std::string& api_base,
                                        const std::string& connection_id) const {
  return any_key([&](const RemovalKey& key) {
    return key.kind == RemovalKey::Kind::kRevocation && key.api_base == api_base &&
           key.connection_id == connection_id;
  });
}

bool RemovedConnections::unconfirmed() const {
  ipc::MutexLock lock(mutex_);
  for (const auto& [key, timestamp] : entries_) {
    if (timestamp) return true;
  }
  return false;
}

Result<std::vector<projection::RosterTombstone>, AgentsError> read_roster_tombstones(
    projection::ProjectionStore& store) {
  projection::ConnectionGuard guard(store);
  if (!guard.ok()) return fail(cache_error());
  auto rows = projection::collect_roster_tombstones(*guard);
  if (!rows.ok()) return fail(cache_error());
  return std::move(*rows);
}

Result<std::set<std::pair<std::string, std::string>>, AgentsError> read_legacy_revocations(
    projection::ProjectionStore& store) {
  projection::ConnectionGuard guard(store);
  if (!guard.ok()) return fail(cache_error());
  auto exists = projection::roster_revocations_table_exists(*guard);
  if (!exists.ok()) return fail(cache_error());
  // Without the table no revocation has been stored, which is an empty answer and not an error.
  if (!*exists) return std::set<std::pair<std::string, std::string>>{};
  auto pairs = projection::collect_roster_revocations(*guard);
  if (!pairs.ok()) return fail(cache_error());
  return std::move(*pairs);
}

// Matches on the owner too, so a tombstone of the same connection under another owner keeps its
// own flag.
bool mark_tombstone_detached(projection::ProjectionStore& store,
                             const projection::RosterTombstone& row) {
  projection::ConnectionGuard guard(store);
  if (!guard.ok()) return false;
  return projection::execute(*guard, kMarkDetached,
                             {Param(row.api_base), Param(row.owner_id), Param(row.connection_id)})
      .ok();
}

// Memory goes first, since it also knows keys whose write failed. A store that cannot be read is
// an error, not false, so a caller can tell it from a connection that was not removed.
Result<bool, AgentsError> is_connection_removed(const RemovedConnections& removed,
                                                projection::ProjectionStore& store,
                                                const std::string& api_base,
                                                const std::string& connection_id) {
  if (removed.contains(api_base, connection_id)) return true;
  projection::ConnectionGuard guard(store);
  if (!guard.ok()) return fail(cache_error());
  auto revoked = projection::read_legacy_revocation(*guard, api_base, connection_id);
  if (!revoked.ok()) return fail(cache_error());
  if (*revoked) return true;
  auto tombstoned = projection::connection_is_tombstoned(*guard, api_base, connection_id);
  if (!tombstoned.ok()) return fail(cache_error());
  return *tombstoned;
}

}  // namespace brackwen::agents
