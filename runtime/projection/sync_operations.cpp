/*
 * Carries out a sync pass's reads and writes on the store, each as one guarded step. An operation
 * hands its body to guarded_read or guarded_write, which takes the sessions lock, checks that the
 * pass is still current, then takes the connection lock and checks that the principal is not
 * tombstoned. Write bodies also run in a transaction, and a cache error there marks the profile
 * stale. Bodies get the open connection and must not take either guard again, since both are
 * already held. forget_target_on_access_loss stands apart: it takes no guard itself and turns a
 * remote refusal into a reset of one target.
 */
#include "runtime/projection/sync_operations.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "runtime/projection/cache_json.h"
#include "runtime/projection/history_writer.h"
#include "runtime/projection/queries.h"
#include "runtime/projection/read_rights.h"
#include "runtime/projection/reset.h"
#include "runtime/records/identifiers.h"

namespace brackwen::projection {

namespace {

// The guard of every operation. Read bodies run on the locked connection in
// autocommit mode; the sessions lock stays held until the body is done, so a
// reset lands either before the guard or after the body.
template <class T, class Body>
Result<T, StoreError> guarded_read(const SyncContext& context, Body&& body)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection()) {
  // Sessions before connection, as in guarded_write. Two operations that took the locks in
  // opposite orders could each wait for the other for good.
  SessionsGuard sessions(*context.store);
  if (!sessions) return fail(sessions.error());
  // Comes before the connection lock, so a superseded pass never waits for the database.
  BRACKWEN_TRY(
      check_pass_current(*sessions, context.principal.profile_key, context.pass_generation));
  ConnectionGuard connection(*context.store);
  if (!connection) return fail(connection.error());
  BRACKWEN_TRY(principal_is_tombstoned(*connection, context.principal, context.actor.type,
                                       context.actor.id));
  // Both locks go when this returns, so the result must own its data and not point into a row or
  // statement.
  return body(static_cast<const Connection&>(*connection));
}

// The transaction frame of every write body: nothing of the body stays unless
// the commit succeeds.
template <class T, class Body>
Result<T, StoreError> in_transaction(const SyncContext& context, Body&& body)
    BRACKWEN_EXCLUDES(context.store->connection()) {
  ConnectionGuard connection(*context.store);
  if (!connection) return fail(connection.error());
  const Connection& db = *connection;
  auto transaction = Transaction::begin(db);
  if (!transaction) return fail(StoreError::cache_error());
  // Checked inside the transaction, so the check and the body's writes work on one state of the
  // database.
  BRACKWEN_TRY(
      principal_is_tombstoned(db, context.principal, context.actor.type, context.actor.id));
  Result<T, StoreError> result = body(db);
  // Leaves without a commit and passes the body's own error on, because guarded_write decides by
  // its kind whether the profile goes stale.
  if (!result) return result;
  // A failed commit discards the body's answer: a count of 3 removed items must not be reported
  // when none of the removals stayed.
  if (!transaction->commit()) return fail(StoreError::cache_error());
  return result;
}

template <class T, class Body>
Result<T, StoreError> guarded_write(const SyncContext& context, Body&& body)
    BRACKWEN_EXCLUDES(context.store->sessions(), context.store->connection()) {
  SessionsGuard sessions(*context.store);
  if (!sessions) return fail(sessions.error());
  const std::string& key = context.principal.profile_key;
  BRACKWEN_TRY(check_pass_current(*sessions, key, context.pass_generation));
  // The sessions guard outlives the whole transaction, so the generation checked above still holds
  // at the commit, and the stale mark below is set before another pass can look.
  Result<T, StoreError> result = in_transaction<T>(context, std::forward<Body>(body));
  // A database failure leaves the pass's view of the profile in doubt: the
  // rest of the pass is superseded and the next pass resets the profile.
  if (!result && result.error().kind == StoreErrorKind::kCacheError) {
    // Other refusals, such as a tombstoned principal, leave the state as it is, and so does a pass
    // that was refused before its transaction began.
    sync_state_for(*sessions, key).stale = true;
  }
  return result;
}

// The stored grant still describes the context's actor.
bool keeps_profile(const SyncContext& context, const std::optional<ProfileCredential>& row) {
  // A missing row, a row with `denied` set, an unreadable grant and a grant for another actor all
  // answer false, and the caller then replaces the row.
  if (!row || row->denied) return false;
  auto stored = records::read_actor(row->credential_grant);
  if (!stored) return false;
  // The context's actor is already normalised, so the stored one has to take the same form before
  // the comparison means anything.
  auto normalized = principal_id_prefix_ok(std::move(stored).value(), context.principal);
  return normalized && *normalized == context.actor;
}

// Keeps the profile row when it still belongs to this actor and starts a new one otherwise. The
// result is the kept row's `bootstrapped` value, or 0 for a new row.
Result<std::int64_t, StoreError> tx_store_profile_identity(const SyncContext& context,
                                                           const Connection& db,
                                                           const json::Json& identity) {
  const std::string& key = context.principal.profile_key;
  auto identity_text = write_cache_document(identity);
  if (!identity_text) return fail(StoreError::cache_error());
  auto row = read_profile_credential(db, key);
  if (!row) return fail(StoreError::cache_error());

  if (keeps_profile(context, *row)) {
    if (!execute(db, "UPDATE profiles SET identity=? WHERE key=?", {Blob{*identity_text}, key})) {
      return fail(StoreError::cache_error());
    }
    return (*row)->bootstrapped;
  }
  auto grant = records::write_actor(context.actor);
  if (!grant) return fail(StoreError::cache_error());
  // Deleting and inserting, rather than updating, drops what the old row held, such as its
  // preparations, and draws a new projection_generation of 16 random bytes, written as 32 hex
  // digits. Both statements share the transaction, so a failed insert leaves the old row in place.
  if (!execute(db, "DELETE FROM profiles WHERE key=?", {key}) ||
      !execute(db,
               "INSERT INTO profiles(key,credential_grant,identity,projection_generation) VALUES "
               "(?,?,?,lower(hex(randomblob(16))))",
               {key, Blob{*grant}, Blob{*identity_text}})) {
    return fail(StoreError::cache_error());
  }
  return std::int64_t{0};
}

Result<std::vector<HistoryTarget>, StoreError> tx_list_history_targets(const SyncContext& context,
                                                                       const Connection& db) {
  // The LEFT JOIN keeps catalog items that have no history yet: they come out with a NULL cursor,
  // an empty previous cursor and revision 0. Rows without a body are left out.
  auto statement = db.prepare_kept(
      "SELECT c.kind,c.id,c.body,h.cursor,COALESCE(h.previous_cursor,''),COALESCE(h.revision,0)\n"
      "                 FROM catalog c LEFT JOIN history h ON "
      "(h.profile,h.kind,h.id)=(c.profile,c.kind,c.id)\n"
      "                 WHERE c.profile=? AND c.kind IN ('topics','conversations') AND c.body IS "
      "NOT NULL\n"
      "                 ORDER BY c.rank DESC,c.id DESC");
  if (!statement) return fail(StoreError::cache_error());
  const Param key[] = {context.principal.profile_key};
  if (!statement->bind_all(key)) return fail(StoreError::cache_error());
  const bool reads_conversations =
      principal_can_read_kind(context.actor, CatalogKind::kConversations);

  std::vector<HistoryTarget> targets;
  for (;;) {
    auto more = statement->step();
    if (!more) return fail(StoreError::cache_error());
    if (!*more) return targets;

    auto kind = statement->column_text(0);
    auto id = statement->column_text(1);
    auto body = statement->column_blob(2);
    if (!kind || !id || !body) return fail(StoreError::cache_error());
    auto catalog_kind = kind_from_name(*kind);
    if (!catalog_kind) return fail(StoreError::cache_error());
    auto metadata = records::read_metadata(*body);
    if (!metadata) return fail(StoreError::cache_error());
    const bool topic = *catalog_kind == CatalogKind::kTopics;
    // A stored topic that ought not to be visible means the cache contradicts itself, so the whole
    // listing fails instead of skipping it. These checks come before the two skips below, so a
    // damaged row is reported even if the actor could not use it.
    if (!catalog_item_visible(*metadata, *catalog_kind)) return fail(StoreError::cache_error());
    if (metadata->id != *id || !is_catalog_id(*id, *catalog_kind)) {
      return fail(StoreError::cache_error());
    }

    // An Agent bound to one Topic keeps only that Topic's history.
    if (topic && context.actor.topic_id && *context.actor.topic_id != *id) continue;
    if (!topic && !reads_conversations) continue;

    HistoryTarget target;
    // A NULL cursor leaves target.cursor unset, which stays distinct from a stored empty string.
    if (!statement->column_is_null(3)) {
      auto cursor = statement->column_text(3);
      if (!cursor) return fail(StoreError::cache_error());
      target.cursor = std::move(cursor).value();
    }
    auto previous = statement->column_text(4);
    auto revision = statement->column_integer(5);
    if (!previous || !revision) return fail(StoreError::cache_error());
    target.kind = *catalog_kind;
    target.previous_cursor = std::move(previous).value();
    // Takes whichever is further on: with a stored revision of 4 and a metadata value of 7 the
    // target starts at 7. Topics and conversations keep that metadata value in different fields.
    target.revision = std::max(*revision, topic ? metadata->message_deletion_revision
                                                : metadata->cleared_through_sequence);
    // Moved only now, because the id checks and the revision above still read it.
    target.metadata = std::move(metadata).value();
    targets.push_back(std::move(target));
  }
}

}  // namespace

Result<std::int64_t, StoreError> sync_store_profile_identity(const SyncContext& context,
                                                             const json::Json& identity) {
  return guarded_write<std::int64_t>(context, [&](const Connection& db) {
    return tx_store_profile_identity(context, db, identity);
  });
}

Result<void, StoreError> sync_store_preparations(const SyncContext& context,
                                                 const json::Json& preparations) {
  return guarded_write<void>(context, [&](const Connection& db) -> Result<void, StoreError> {
    auto text = write_cache_document(preparations);
    if (!text) return fail(StoreError::cache_error());
    // Needs the row that sync_store_profile_identity leaves behind, since an UPDATE creates none.
    if (!execute(db, "UPDATE profiles SET preparations=? WHERE key=?",
                 {Blob{*text}, context.principal.profile_key})) {
      return fail(StoreError::cache_error());
    }
    return {};
  });
}

Result<std::string, StoreError> sync_read_collection_cursor(const SyncContext& context,
                                                            CatalogKind kind) {
  return guarded_read<std::string>(
      context, [&](const Connection& db) -> Result<std::string, StoreError> {
        auto cursor =
            query_optional_row(db, "SELECT cursor FROM collections WHERE profile=? AND kind=?",
                               {context.principal.profile_key, kind_name(kind)},
                               [](const Statement& row) { return row.column_text(0); });
        if (!cursor) return fail(StoreError::cache_error());
        // The Result tells a failed query from a good one, the optional inside it a missing row
        // from a found one. No row means that the collection has no cursor yet and gives an empty
        // string.
        return std::move(*cursor).value_or(std::string());
      });
}

Result<std::uint64_t, StoreError> sync_apply_collection_page(const SyncContext& context,
                                                             CatalogKind kind,
                                                             std::span<const CatalogRecord> records,
                                                             std::string_view cursor) {
  return guarded_write<std::uint64_t>(
      context, [&](const Connection& db) -> Result<std::uint64_t, StoreError> {
        std::uint64_t removed = 0;
        for (const CatalogRecord& record : records) {
          auto was_removed = write_catalog_record(db, context.principal, kind, record);
          if (!was_removed) return fail(std::move(was_removed).error());
          removed += *was_removed ? 1 : 0;
        }
        // The cursor is stored in the same transaction as its records. If a record fails, the old
        // cursor stays too, so the stored position never runs ahead of the stored items.
        BRACKWEN_TRY(upsert_collection_cursor(db, context.principal, kind, cursor));
        return removed;
      });
}

// Makes the cached catalog of one kind match a full listing. With a and b cached and b and c
// listed, a is written as gone, then b and c are written from the listing. A partial listing would
// therefore drop items that still exist.
Result<std::uint64_t, StoreError> sync_prune_catalog(
    const SyncContext& context, CatalogKind kind, std::string_view cursor,
    const std::map<std::string, CatalogRecord>& listing) {
  return guarded_write<std::uint64_t>(
      context, [&](const Connection& db) -> Result<std::uint64_t, StoreError> {
        // Collected in full before the first write, so the loop does not walk over rows that it is
        // changing.
        auto kept = collect_kept_catalog_ids(db, context.principal.profile_key,
                                             std::string(kind_name(kind)));
        if (!kept) return fail(StoreError::cache_error());
        std::uint64_t removed = 0;
        auto write = [&](const CatalogRecord& record) -> Result<void, StoreError> {
          auto was_removed = write_catalog_record(db, context.principal, kind, record);
          if (!was_removed) return fail(std::move(was_removed).error());
          removed += *was_removed ? 1 : 0;
          return {};
        };
        for (const std::string& id : *kept) {
          if (listing.contains(id)) continue;
          // The empty last member marks the item as gone; the metadata is blank because the
          // listing has none for it.
          BRACKWEN_TRY(write(CatalogRecord{records::Metadata{}, id, std::nullopt}));
        }
        for (const auto& [id, record] : listing) BRACKWEN_TRY(write(record));
        BRACKWEN_TRY(upsert_collection_cursor(db, context.principal, kind, cursor));
        return removed;
      });
}

Result<std::uint64_t, StoreError> sync_apply_recent(
    const SyncContext& context, std::span<const HistoryWrite> threads,
    std::chrono::system_clock::time_point requested_at) {
  // The floor drops what is finer than a microsecond: 1.0000019 s is stored as 1000001.
  const std::int64_t requested =
      std::chrono::floor<std::chrono::microseconds>(requested_at.time_since_epoch()).count();
  return guarded_write<std::uint64_t>(
      context, [&](const Connection& db) -> Result<std::uint64_t, StoreError> {
        std::uint64_t messages = 0;
        for (const auto& [target, state] : threads) {
          BRACKWEN_TRY(write_history_page(db, context.principal, target, state));
          // Counts the messages in the pages handed in, whether or not they were in the cache
          // before.
          messages += state.messages.size();
        }
        // Set after the pages and in their transaction, so a profile counts as bootstrapped only
        // once all of these threads are stored. tx_store_profile_identity later returns this
        // value.
        if (!execute(db, "UPDATE profiles SET bootstrapped=? WHERE key=?",
                     {requested, context.principal.profile_key})) {
          return fail(StoreError::cache_error());
        }
        return messages;
      });
}

Result<std::vector<HistoryTarget>, StoreError> sync_list_history_targets(
    const SyncContext& context) {
  return guarded_read<std::vector<HistoryTarget>>(
      context, [&](const Connection& db) { return tx_list_history_targets(context, db); });
}

Result<bool, StoreError> sync_topic_needs_history(const SyncContext& context,
                                                  const std::string& topic_id) {
  return guarded_read<bool>(context, [&](const Connection& db) -> Result<bool, StoreError> {
    // True only for a topic whose catalog row has no body and which has no history row. An unknown
    // topic and one with a body both give false. SELECT EXISTS yields one row in either case, so
    // there is no "no row" to handle.
    auto needs = query_row(
        db,
        "SELECT EXISTS(SELECT 1 FROM catalog WHERE profile=?1 AND kind='topics' AND id=?2 AND "
        "body IS NULL\n"
        "                         AND NOT EXISTS (SELECT 1 FROM history WHERE profile=?1 AND "
        "kind='topics' AND id=?2))",
        {context.principal.profile_key, topic_id},
        [](const Statement& row) { return row.column_bool(0); });
    if (!needs) return fail(StoreError::cache_error());
    return *needs;
  });
}

Result<void, StoreError> sync_write_history_page(const SyncContext& context,
                                                 const HistoryTarget& target,
                                                 const HistoryState& state) {
  return guarded_write<void>(context, [&](const Connection& db) {
    return write_history_page(db, context.principal, target, state);
  });
}

Result<void, StoreError> sync_write_history_result(const SyncContext& context,
                                                   const HistoryTarget& target,
                                                   std::int64_t revision) {
  // Everything but the revision keeps its default, so the write records how far the target has
  // come without bringing any messages.
  HistoryState empty;
  empty.revision = revision;
  return guarded_write<void>(context, [&](const Connection& db) {
    return write_history_page(db, context.principal, target, empty);
  });
}

Result<SyncReport, StoreError> sync_build_report(
    const SyncContext& context, std::span<const HistoryTarget> targets, std::uint64_t topics,
    std::uint64_t messages_fetched, std::uint64_t removed_threads, const Clock& clock) {
  // The body does not touch the database, but the guard is still needed: it keeps a superseded
  // pass or a tombstoned principal from getting a report.
  return guarded_read<SyncReport>(
      context, [&](const Connection&) -> Result<SyncReport, StoreError> {
        return build_sync_report(context.actor, targets, topics, messages_fetched, removed_threads,
                                 json::Timestamp::from_sys_time(clock.now_utc()));
      });
}

StoreError forget_target_on_access_loss(const SyncContext& context, CatalogKind kind,
                                        const std::string& room, StoreError error) {
  // Status and code must both fit. A 403 with "insufficient_scope", for one, is not a lost target
  // and goes back to the caller unchanged.
  const bool lost = error.kind == StoreErrorKind::kRemoteApi &&
                    ((error.remote_status == 403 && error.remote_code == "forbidden") ||
                     (error.remote_status == 404 && error.remote_code == "not_found"));
  if (!lost) return error;
  auto reset = invalidate_profile_sync(*context.store, context.principal, context.pass_generation,
                                       RoomTarget{std::string(kind_name(kind)), room});
  // If the reset itself fails, its error takes the place of the remote one.
  if (!reset) return std::move(reset).error();
  // The reset has overtaken this pass, so the caller sees a superseded pass and not the remote
  // refusal.
  return StoreError::superseded();
}

}  // namespace brackwen::projection
