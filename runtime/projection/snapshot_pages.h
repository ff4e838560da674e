// The answers that cached reads build from the projection: pages of a cached
// list, of cached changes and of one room's message history, one cached
// catalog item and the unread total. Each runs inside the read transaction of
// the cached read that calls it, on the connection it holds; the page shapes
// are those of the remote service, with the keys of every object in sorted
// order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/base/result.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/catalog_kinds.h"
#include "runtime/projection/read_rights.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store_error.h"

namespace brackwen::projection {

// A step of a cached read; an unreadable row fails it with kUnreadableRow.
template <class T>
using SnapshotResult = Result<T, StoreError>;

// The query of a cached read as (name, value) pairs in their order,
// duplicates kept.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The statements of a list page and of the unread total, shared with the
// benchmark that runs them alone as its floor.
inline constexpr char kListPageSql[] =
    "SELECT rank,id,CASE WHEN removal.revoked_at IS NOT NULL AND "
    "json_extract(CAST(body AS TEXT),'$.revoked_at') IS NULL\n"
    "             THEN CAST(json_set(CAST(body AS TEXT),'$.revoked_at',removal.revoked_at) AS "
    "BLOB) ELSE body END\n"
    "         FROM catalog LEFT JOIN roster_tombstones AS removal\n"
    "             ON kind='grants' AND removal.api_base=?1 AND removal.owner_id=?2 AND "
    "removal.connection_id=catalog.id\n"
    "         WHERE profile=?3 AND kind=?4 AND body IS NOT NULL AND "
    "coalesce(removal.detached,0)=0\n"
    "             AND (?5='' OR (rank,id)<(?6,?5)) ORDER BY rank DESC,id DESC LIMIT ?7";

inline constexpr char kUnreadTotalSql[] =
    "SELECT TOTAL(json_extract(CAST(body AS TEXT),'$.unread_count'))\n"
    "                 FROM catalog WHERE profile=? AND kind IN ('topics','conversations')\n"
    "                 AND body IS NOT NULL AND "
    "json_type(CAST(body AS TEXT),'$.unread_count')='integer'\n"
    "                 AND json_extract(CAST(body AS TEXT),'$.unread_count')>0";

// The value of the first pair named exactly `name`; empty when there is none.
std::string_view query_value(const QueryPairs& pairs, std::string_view name);

// Stored JSON bytes, checked and passed on as they are: an unreadable row
// when they are not JSON text. The store writes every body with sorted keys,
// so answers built from them keep that order without parsing them again.
SnapshotResult<std::string> cached_json_answer(std::string bytes);

// Items newest first ({"has_more","items"[,"next_cursor"]}). `limit` is
// already clamped to 1..100; `cursor` is empty for the first page. A kind
// never listed is a cache miss; a cursor not of this kind's list is an
// invalid cursor. Detached Agent connections are left out and revoked ones
// carry the revocation time.
SnapshotResult<std::string> snapshot_list_page(const Connection& connection,
                                               const auth::Principal& principal,
                                               const Actor& rights, CatalogKind kind,
                                               std::string_view cursor, std::int64_t limit);

// Changes of one kind after the cursor's revision
// ({"cursor","has_more","items":[{"id","value"}]}, a removal's value null).
// Without cursor: no items and the head cursor. A cursor of another scope
// (kind, profile or projection generation), negative, with an identifier or
// beyond the head revision has expired.
SnapshotResult<std::string> snapshot_changes_page(const Connection& connection,
                                                  const auth::Principal& principal,
                                                  CatalogKind kind,
                                                  std::string_view projection_generation,
                                                  std::string_view cursor, std::int64_t limit);

// One page of a room's cached history, messages in ascending sequence: the
// latest page, the page before the "before" cursor or the page after the
// "cursor" cursor (the two together are an invalid cursor).
SnapshotResult<std::string> snapshot_messages_page(const Connection& connection,
                                                   const auth::Principal& principal,
                                                   CatalogKind kind, const std::string& room,
                                                   const QueryPairs& query, std::int64_t limit);

// One catalog row: missing, removed (a NULL body) or present with its body.
struct CachedItem {
  enum class State { kMissing, kRemoved, kPresent };
  State state = State::kMissing;
  std::string body;
};
DbResult<CachedItem> snapshot_catalog_item(const Connection& connection,
                                           const std::string& profile_key,
                                           std::string_view kind_name, const std::string& id);

// The sum of the positive integer `unread_count` members of the profile's
// cached Topics and conversations.
DbResult<double> snapshot_unread_total(const Connection& connection,
                                       const std::string& profile_key);

}  // namespace brackwen::projection
