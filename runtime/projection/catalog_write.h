// The catalog and collections writes of the sync: fetched items become
// catalog records, and a record rewrites its row (and so gets a new
// revision) only when its body bytes change. A removal keeps the row with a
// NULL body so that the changes feed reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/result.h"
#include "runtime/projection/item_metadata.h"
#include "runtime/projection/principal.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store_error.h"
#include "runtime/records/json_value.h"

namespace brackwen::projection {

// One catalog write. Without a body it is a removal.
struct CatalogRecord {
  ItemMetadata metadata;
  std::string id;
  std::optional<records::JsonValue> body;
};

// One item of a changes page: its id and its value (null for a removal).
struct ChangedItem {
  std::string id;
  records::JsonValue value;
};

// The identifier prefix of a catalog kind ("topics", "conversations",
// "friends", "grants"); nothing for any other name.
std::optional<std::string_view> catalog_kind_id_prefix(std::string_view kind);

// A fetched item as a record, or invalid_response: the id must carry the
// kind's prefix and 32 hexadecimal digits; null is a removal; an object must
// agree with the id and hold no negative sequence or revision (and a Topic's
// conversation_id must be a conversation id). A Topic the principal does not
// take part in becomes a removal that keeps its metadata.
Result<CatalogRecord, StoreError> catalog_entry_from_item(std::string_view kind,
                                                          const std::string& id,
                                                          const records::Json& value);
// Every item of a changes page in page order; the first bad item fails all.
Result<std::vector<CatalogRecord>, StoreError> merge_catalog_entries(
    std::string_view kind, std::span<const ChangedItem> items);

// Inside the caller's transaction: writes one record and returns whether it
// removed a Topic or conversation. A conversation's read state is merged with
// what the cache knows first; a room's history goes with its removal, and is
// dropped when it is older than the record's revision floor.
Result<bool, StoreError> write_catalog_record(const Connection& connection,
                                              const Principal& principal, std::string_view kind,
                                              const CatalogRecord& record);

// Stores the kind's cursor.
Result<void, StoreError> upsert_collection_cursor(const Connection& connection,
                                                  const Principal& principal, std::string_view kind,
                                                  std::string_view cursor);

// The one catalog row write: inserts or replaces the row unless a row with
// exactly this body (NULL matching NULL) exists. Rows changed, 0 or 1.
DbResult<std::int64_t> write_catalog_row(const Connection& connection,
                                         const std::string& profile_key, std::string_view kind,
                                         const std::string& id, std::int64_t rank,
                                         const std::optional<std::string>& body);

}  // namespace brackwen::projection
