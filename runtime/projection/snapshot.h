// Cached reads: what a principal's profile in the projection answers instead
// of the network, with the remote service's shapes. The Daemon tells which
// read a request is by its routes; the store knows only the reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "local-ipc/base/result.h"
#include "local-ipc/base/thread_annotations.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/snapshot_pages.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store.h"
#include "runtime/projection/store_error.h"

namespace brackwen::projection {

// Page size of a cached read when the query gives none that reads as a number.
inline constexpr std::int64_t kDefaultPageLimit = 50;
inline constexpr std::int64_t kMaxPageLimit = 100;

// The reads a profile answers. Those marked "Humans" answer an Agent with
// insufficient scope; the query's pairs shape the pages.
//
// The cached identity (the remote service's "actor" document); Humans only
// where `humans_only`.
struct IdentityRead {
  bool humans_only = false;
};
// The unread total of the cached Topics and conversations (Humans).
struct UnreadRead {};
// A page of the changes of the query's "kind" after its "cursor" (Humans).
struct ChangesRead {};
// The cached reply preparations (Humans).
struct PreparationsRead {};
// A page of one cached list after the query's "cursor".
struct ListPageRead {
  CatalogKind kind;
};
// One room of a kind (Topics or conversations) with a well-formed
// identifier, or a page of its messages.
struct RoomRead {
  CatalogKind kind;
  std::string room;
  bool messages = false;
};
// Nothing the cache holds: a cache miss, once the profile is checked.
struct UncachedRead {};
using CachedRead = std::variant<IdentityRead, UnreadRead, ChangesRead, PreparationsRead,
                                ListPageRead, RoomRead, UncachedRead>;

// The answer, as JSON text, of `read` for the principal, from one read
// transaction under the sessions lock and then the connection lock; `query`
// is the text after "?", absent when the request has none. Blocks while it
// waits for the locks. A stored row that can no longer be read is a cache
// error that also marks the profile stale, so that the next sync pass
// rebuilds it. The Daemon maps the error to its local error.
Result<std::string, StoreError> read_local_snapshot(ProjectionStore& store,
                                                    const auth::Principal& principal,
                                                    const CachedRead& read,
                                                    const std::optional<std::string>& query)
    BRACKWEN_EXCLUDES(store.sessions(), store.connection());

// One cached read inside its transaction: loads the profile, checks its
// rights and answers the read. `memo` belongs to the store whose connection
// lock the caller holds.
SnapshotResult<std::string> snapshot_dispatch(const Connection& connection, SnapshotMemo& memo,
                                              const auth::Principal& principal,
                                              const CachedRead& read, const QueryPairs& query);

// The query decoded as application/x-www-form-urlencoded: pairs split at "&"
// (empty ones skipped) and at the first "=", "+" read as a space, percent
// escapes of two hex digits decoded (any other "%" kept as it is).
QueryPairs parse_local_read_url(const std::optional<std::string>& query);

// The first "limit" pair as a signed decimal, clamped to 1..100; absent,
// empty, malformed or out of 64 bits gives 50.
std::int64_t page_limit(const QueryPairs& query);

}  // namespace brackwen::projection
