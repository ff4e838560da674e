#include "runtime/projection/catalog_write.h"

#include <nlohmann/json.hpp>

#include "runtime/projection/cache_json.h"
#include "runtime/projection/queries.h"
#include "runtime/projection/read_state.h"
#include "runtime/projection/reset.h"
#include "runtime/projection/sync_actor.h"
#include "runtime/records/identifiers.h"
#include "runtime/records/json_reader.h"

namespace brackwen::projection {

namespace {

StoreError invalid_response() { return StoreError::of(StoreErrorKind::kInvalidResponse); }

bool is_room_kind(std::string_view kind) { return kind == "topics" || kind == "conversations"; }

}  // namespace

std::optional<std::string_view> catalog_kind_id_prefix(std::string_view kind) {
  if (kind == "topics") return records::kTopicPrefix;
  if (kind == "conversations") return records::kConversationPrefix;
  if (kind == "friends") return records::kUserPrefix;
  if (kind == "grants") return records::kAgentConnectionPrefix;
  return std::nullopt;
}

Result<CatalogRecord, StoreError> catalog_entry_from_item(std::string_view kind,
                                                          const std::string& id,
                                                          const records::Json& value) {
  auto prefix = catalog_kind_id_prefix(kind);
  if (!prefix || !records::is_prefixed_hex_id(id, *prefix)) return fail(invalid_response());
  if (value.is_null()) return CatalogRecord{ItemMetadata{}, id, std::nullopt};
  if (!value.is_object()) return fail(invalid_response());

  auto metadata = read_item_metadata(value);
  if (!metadata) return fail(invalid_response());
  if (metadata->id != id || (metadata->last_sequence && *metadata->last_sequence < 0) ||
      metadata->message_deletion_revision < 0 || metadata->cleared_through_sequence < 0) {
    return fail(invalid_response());
  }
  if (kind == "topics" && !metadata->conversation_id.empty() &&
      !records::is_prefixed_hex_id(metadata->conversation_id, records::kConversationPrefix)) {
    return fail(invalid_response());
  }

  CatalogRecord record{std::move(metadata).value(), id, std::nullopt};
  if (!catalog_metadata_visible(record.metadata, kind)) return record;
  // The generic copy folds member names given twice, as the cache stores
  // each name once.
  auto body = records::read_json_value(value);
  if (!body) return fail(invalid_response());
  record.body = std::move(body).value();
  return record;
}

Result<std::vector<CatalogRecord>, StoreError> merge_catalog_entries(
    std::string_view kind, std::span<const ChangedItem> items) {
  std::vector<CatalogRecord> records;
  records.reserve(items.size());
  for (const ChangedItem& item : items) {
    auto record = catalog_entry_from_item(kind, item.id, item.value.get());
    if (!record) return fail(std::move(record).error());
    records.push_back(std::move(record).value());
  }
  return records;
}

DbResult<std::int64_t> write_catalog_row(const Connection& connection,
                                         const std::string& profile_key, std::string_view kind,
                                         const std::string& id, std::int64_t rank,
                                         const std::optional<std::string>& body) {
  Param body_param = body ? Param(Blob{*body}) : Param(nullptr);
  return execute(connection,
                 "INSERT OR REPLACE INTO catalog(profile,kind,id,rank,body)\n"
                 "         SELECT ?1,?2,?3,?4,?5 WHERE NOT EXISTS (SELECT 1 FROM catalog WHERE "
                 "profile=?1 AND kind=?2 AND id=?3 AND body IS ?5)",
                 {profile_key, kind, id, rank, body_param});
}

Result<bool, StoreError> write_catalog_record(const Connection& connection,
                                              const Principal& principal, std::string_view kind,
                                              const CatalogRecord& record) {
  const std::string& key = principal.profile_key;
  const std::int64_t rank = catalog_rank(record.metadata);
  std::int64_t floor = kind == "topics" ? record.metadata.message_deletion_revision
                                        : record.metadata.cleared_through_sequence;

  std::optional<std::string> body;
  if (record.body) {
    if (kind == "conversations") {
      auto stored = stored_cleared_sequence(connection, key, record.id);
      if (!stored) return fail(std::move(stored).error());
      floor = std::max(*stored, record.metadata.cleared_through_sequence);
      records::Json patched = record.body->get();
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

  const std::string kind_text(kind);
  if (!body) {
    if (!execute(connection, "DELETE FROM history WHERE profile=? AND kind=? AND id=?",
                 {key, kind_text, record.id})) {
      return fail(StoreError::cache_error());
    }
    if (*changed == 0) return false;
    if (!clear_profile_preparations(connection, key)) return fail(StoreError::cache_error());
    return true;
  }
  BRACKWEN_TRY(update_history_row(connection, key, kind_text, record.id, floor));
  return false;
}

Result<void, StoreError> upsert_collection_cursor(const Connection& connection,
                                                  const Principal& principal, std::string_view kind,
                                                  std::string_view cursor) {
  auto stored = execute(connection,
                        "INSERT INTO collections(profile,kind,cursor) VALUES (?,?,?) ON "
                        "CONFLICT(profile,kind) DO UPDATE SET cursor=excluded.cursor",
                        {principal.profile_key, kind, cursor});
  if (!stored) return fail(StoreError::cache_error());
  return {};
}

}  // namespace brackwen::projection
