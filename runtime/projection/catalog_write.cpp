/*
 * Checks remote catalog items and writes them to the cache tables. An item first becomes a
 * CatalogRecord, whose body is empty when the item is null or not visible; that empty body later
 * makes the write drop a room's history. Writing a record stores its row, then brings the history
 * of topics and conversations in line with it. No transaction is opened here, so undoing the
 * earlier statements after a failure is up to the caller.
 */
#include "runtime/projection/catalog_write.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "local-ipc/json/json_reader.h"
#include "runtime/projection/cache_json.h"
#include "runtime/projection/queries.h"
#include "runtime/projection/read_rights.h"
#include "runtime/projection/read_state.h"
#include "runtime/projection/reset.h"
#include "runtime/records/identifiers.h"

namespace brackwen::projection {

namespace {

bool is_room_kind(CatalogKind kind) {
  return kind == CatalogKind::kTopics || kind == CatalogKind::kConversations;
}

}  // namespace

std::int64_t timestamp_micros(const json::Timestamp& time) {
  // The remainder below a microsecond is cut off: 5 seconds and 1999 nanoseconds give 5000001.
  return std::chrono::duration_cast<std::chrono::microseconds>(time.seconds.time_since_epoch())
             .count() +
         static_cast<std::int64_t>(time.nanoseconds / 1000);
}

// Ranks by the later of the two times, by the only one given, or by kPlaceholderRank when there is
// neither.
std::int64_t catalog_rank(const records::Metadata& metadata) {
  if (metadata.last_message_at && metadata.updated_at) {
    return timestamp_micros(std::max(*metadata.last_message_at, *metadata.updated_at));
  }
  if (metadata.last_message_at) return timestamp_micros(*metadata.last_message_at);
  if (metadata.updated_at) return timestamp_micros(*metadata.updated_at);
  return kPlaceholderRank;
}

Result<CatalogRecord, StoreError> catalog_entry_from_item(CatalogKind kind, const std::string& id,
                                                          const json::Json& value) {
  if (!is_catalog_id(id, kind)) return fail(StoreError::invalid_response());
  // A null value is a valid answer, not an error: it gives a record without body or times, which
  // ranks as a placeholder.
  if (value.is_null()) return CatalogRecord{records::Metadata{}, id, std::nullopt};
  if (!value.is_object()) return fail(StoreError::invalid_response());

  auto metadata = records::metadata_from_json_value(value);
  if (!metadata) return fail(StoreError::invalid_response());
  // The item must carry the identifier it was listed under; an item without an id fails here too,
  // since the identifier was found well-formed above.
  if (metadata->id != id || (metadata->last_sequence && *metadata->last_sequence < 0) ||
      metadata->message_deletion_revision < 0 || metadata->cleared_through_sequence < 0) {
    return fail(StoreError::invalid_response());
  }
  if (kind == CatalogKind::kTopics && !metadata->conversation_id.empty() &&
      !records::is_prefixed_hex_id(metadata->conversation_id, records::kConversationPrefix)) {
    return fail(StoreError::invalid_response());
  }

  CatalogRecord record{std::move(metadata).value(), id, std::nullopt};
  // An item that is not visible keeps its metadata, so its row still gets a real rank, but no
  // body.
  if (!catalog_item_visible(record.metadata, kind)) return record;
  // The generic copy folds member names given twice, as the cache stores
  // each name once.
  auto body = json::read_json_value(value);
  if (!body) return fail(StoreError::invalid_response());
  record.body = std::move(body).value();
  return record;
}

// One bad item fails the whole page, and as nothing is written here, no part of it reaches the
// cache.
Result<std::vector<CatalogRecord>, StoreError> merge_catalog_entries(
    CatalogKind kind, std::span<const records::RemoteItem> items) {
  std::vector<CatalogRecord> records;
  records.reserve(items.size());
  for (const records::RemoteItem& item : items) {
    auto record = catalog_entry_from_item(kind, item.id, item.value.get());
    if (!record) return fail(std::move(record).error());
    records.push_back(std::move(record).value());
  }
  return records;
}

// Gives the number of rows written, 0 when the stored body is already the same; a new rank alone
// does not rewrite the row. The comparison uses IS because = is never true for NULL, so a row
// without a body would be written again each time.
DbResult<std::int64_t> write_catalog_row(const Connection& connection,
                                         const std::string& profile_key, CatalogKind kind,
                                         const std::string& id, std::int64_t rank,
                                         const std::optional<std::string>& body) {
  // Bound as a blob because SQLite never finds a text equal to a blob, even with the same bytes.
  Param body_param = body ? Param(Blob{*body}) : Param(nullptr);
  return execute(connection,
                 "INSERT OR REPLACE INTO catalog(profile,kind,id,rank,body)\n"
                 "         SELECT ?1,?2,?3,?4,?5 WHERE NOT EXISTS (SELECT 1 FROM catalog WHERE "
                 "profile=?1 AND kind=?2 AND id=?3 AND body IS ?5)",
                 {profile_key, kind_name(kind), id, rank, body_param});
}

// True only when a topic or conversation without a body changed its row and the profile's
// preparations were cleared; every other success gives false.
Result<bool, StoreError> write_catalog_record(const Connection& connection,
                                              const auth::Principal& principal, CatalogKind kind,
                                              const CatalogRecord& record) {
  const std::string& key = principal.profile_key;
  const std::int64_t rank = catalog_rank(record.metadata);
  std::int64_t floor = kind == CatalogKind::kTopics ? record.metadata.message_deletion_revision
                                                    : record.metadata.cleared_through_sequence;

  std::optional<std::string> body;
  if (record.body) {
    if (kind == CatalogKind::kConversations) {
      auto stored = stored_cleared_sequence(connection, key, record.id);
      if (!stored) return fail(std::move(stored).error());
      // The cleared position never moves back: with 40 stored and 25 arriving, the floor stays 40.
      floor = std::max(*stored, record.metadata.cleared_through_sequence);
      json::Json patched = record.body->get();
      // Patched before it is turned into text, so that the row's comparison sees the final bytes
      // and the body agrees with the floor given to the history below.
      patch_conversation_json(patched, floor);
      auto text = write_cache_document(patched);
      if (!text) return fail(StoreError::cache_error());
      body = std::move(text).value();
    } else {
      auto text = write_cache_document(record.body->get());
      if (!text) return fail(StoreError::cache_error());
      body = std::move(text).value();
    }
  }

  auto changed = write_catalog_row(connection, key, kind, record.id, rank, body);
  if (!changed) return fail(StoreError::cache_error());
  if (!is_room_kind(kind)) return false;

  const std::string kind_text(kind_name(kind));
  if (!body) {
    // Runs even when the row did not change, so history left beside an already empty row goes too.
    if (!execute(connection, "DELETE FROM history WHERE profile=? AND kind=? AND id=?",
                 {key, kind_text, record.id})) {
      return fail(StoreError::cache_error());
    }
    // The row had no body before, so the preparations are not cleared again for the same loss.
    if (*changed == 0) return false;
    if (!clear_profile_preparations(connection, key)) return fail(StoreError::cache_error());
    return true;
  }
  BRACKWEN_TRY(update_history_row(connection, key, kind_text, record.id, floor));
  return false;
}

Result<void, StoreError> upsert_collection_cursor(const Connection& connection,
                                                  const auth::Principal& principal,
                                                  CatalogKind kind, std::string_view cursor) {
  // Keeps one cursor for each profile and kind; a later one replaces it.
  auto stored = execute(connection,
                        "INSERT INTO collections(profile,kind,cursor) VALUES (?,?,?) ON "
                        "CONFLICT(profile,kind) DO UPDATE SET cursor=excluded.cursor",
                        {principal.profile_key, kind_name(kind), cursor});
  if (!stored) return fail(StoreError::cache_error());
  return {};
}

}  // namespace brackwen::projection
