// The store operations of a sync pass. The pass never touches the database
// otherwise: each operation first checks, under the sessions lock, that the
// pass still owns the profile's projection (its generation is current and the
// profile is not stale) and that an Agent's connection is not tombstoned.
// Reads run their statements in autocommit mode; each write is one
// transaction, and a write that fails in the database marks the profile
// stale, so the rest of the pass is superseded and the next pass resets it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/base/thread_annotations.h"
#include "local-ipc/clock.h"
#include "local-ipc/json/json_value.h"
#include "runtime/projection/catalog_write.h"
#include "runtime/projection/history_state.h"
#include "runtime/projection/history_target.h"
#include "runtime/projection/store_error.h"
#include "runtime/projection/sync_context.h"
#include "runtime/projection/sync_report.h"

namespace brackwen::projection {

// One room's state for the recent-threads bootstrap.
using HistoryWrite = std::pair<HistoryTarget, HistoryState>;

// Stores the identity answer and the context's actor as the profile's grant.
// The profile row is kept when its stored grant (normalised for the
// principal) equals the actor and it is not denied; otherwise it is created
// again, empty, with a new projection generation. Returns the profile's
// `bootstrapped`, 0 for a created row.
Result<std::int64_t, StoreError> sync_store_profile_identity(const SyncContext& context,
                                                             const json::Json& identity)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());
// Stores the whole reply preparations answer.
Result<void, StoreError> sync_store_preparations(const SyncContext& context,
                                                 const json::Json& preparations)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());
// The kind's stored cursor; "" when the kind was never stored.
Result<std::string, StoreError> sync_read_collection_cursor(const SyncContext& context,
                                                            CatalogKind kind)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());
// Writes one changes page and the kind's cursor together; returns the number
// of Topics and conversations the page removed.
Result<std::uint64_t, StoreError> sync_apply_collection_page(const SyncContext& context,
                                                             CatalogKind kind,
                                                             std::span<const CatalogRecord> records,
                                                             std::string_view cursor)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());
// Writes a complete listing of one kind (every cached id it lacks becomes a
// removal) and the kind's cursor; returns the number of Topics and
// conversations removed.
Result<std::uint64_t, StoreError> sync_prune_catalog(
    const SyncContext& context, CatalogKind kind, std::string_view cursor,
    const std::map<std::string, CatalogRecord>& listing)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());
// Writes every room of the bootstrap and records `requested_at` as the
// profile's `bootstrapped`; returns the number of messages written.
Result<std::uint64_t, StoreError> sync_apply_recent(
    const SyncContext& context, std::span<const HistoryWrite> threads,
    std::chrono::system_clock::time_point requested_at)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());
// The rooms whose history the pass keeps, newest rank first (then larger id).
// A cached row that breaks the cache's own rules is cache_error.
Result<std::vector<HistoryTarget>, StoreError> sync_list_history_targets(const SyncContext& context)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());
// True when the Topic is cached only as a placeholder without history.
Result<bool, StoreError> sync_topic_needs_history(const SyncContext& context,
                                                  const std::string& topic_id)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());
Result<void, StoreError> sync_write_history_page(const SyncContext& context,
                                                 const HistoryTarget& target,
                                                 const HistoryState& state)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());
// Records the room's history at `revision` with empty cursors and no
// messages.
Result<void, StoreError> sync_write_history_result(const SyncContext& context,
                                                   const HistoryTarget& target,
                                                   std::int64_t revision)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());
// The report of the pass, stamped with the clock's time. Guarded although it
// reads nothing, so an overtaken pass or a tombstoned Agent gets no report.
Result<SyncReport, StoreError> sync_build_report(const SyncContext& context,
                                                 std::span<const HistoryTarget> targets,
                                                 std::uint64_t topics,
                                                 std::uint64_t messages_fetched,
                                                 std::uint64_t removed_threads,
                                                 const Clock& clock = SystemClock::instance())
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());

// The error a failed fetch for one room (a Topic or a conversation) ends the
// pass with: for the remote service's 403 "forbidden" or 404
// "not_found" the room is reset under a new generation and the result is
// superseded (or the reset's own error); every other error is returned as it
// came.
StoreError forget_target_on_access_loss(const SyncContext& context, CatalogKind kind,
                                        const std::string& room, StoreError error)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection());

}  // namespace brackwen::projection
