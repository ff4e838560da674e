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

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_value.h"
#include "local-ipc/json/timestamp.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/catalog_kinds.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store_error.h"
#include "runtime/records/pages.h"

namespace brackwen::projection {

// One catalog write. Without a body it is a removal.
struct CatalogRecord {
  records::Metadata metadata;
  std::string id;
  std::optional<json::JsonValue> body;
};

// Microseconds since the Unix epoch, sub-microsecond digits dropped.
std::int64_t timestamp_micros(const json::Timestamp& time);

// The rank of a catalog row: the later of the two times, or the one that is
// present, else the rank of an item without a time.
std::int64_t catalog_rank(const records::Metadata& metadata);

// A fetched item as a record, or invalid_response: the id must carry the
// kind's prefix and 32 hexadecimal digits; null is a removal; an object must
// agree with the id and hold no negative sequence or revision (and a Topic's
// conversation_id must be a conversation id). A Topic the principal does not
// take part in becomes a removal that keeps its metadata.
Result<CatalogRecord, StoreError> catalog_entry_from_item(CatalogKind kind, const std::string& id,
                                                          const json::Json& value);
// Every item of a changes page in page order; the first bad item fails all.
Result<std::vector<CatalogRecord>, StoreError> merge_catalog_entries(
    CatalogKind kind, std::span<const records::RemoteItem> items);

// Inside the caller's transaction: writes one record and returns whether it
// removed a Topic or conversation. A conversation's read state is merged with
// what the cache knows first; a room's history goes with its removal, and is
// dropped when it is older than the record's revision floor.
Result<bool, StoreError> write_catalog_record(const Connection& connection,
                                              const auth::Principal& principal, CatalogKind kind,
                                              const CatalogRecord& record);

// Stores the kind's cursor.
Result<void, StoreError> upsert_collection_cursor(const Connection& connection,
                                                  const auth::Principal& principal,
                                                  CatalogKind kind, std::string_view cursor);

// The one catalog row write: inserts or replaces the row unless a row with
// exactly this body (NULL matching NULL) exists. Rows changed, 0 or 1.
DbResult<std::int64_t> write_catalog_row(const Connection& connection,
                                         const std::string& profile_key, CatalogKind kind,
                                         const std::string& id, std::int64_t rank,
                                         const std::optional<std::string>& body);

}  // namespace brackwen::projection
