// Cached reads: GETs of the remote service's own routes, and GET
// "/local/v1/unread", answered from a principal's profile in the projection
// instead of the network, with the remote service's shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/result.h"
#include "local-ipc/thread_annotations.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/snapshot_pages.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store.h"
#include "runtime/projection/store_error.h"

namespace brackwen::projection {

// Page size of a cached read when the query gives none that reads as a number.
inline constexpr std::int64_t kDefaultPageLimit = 50;
inline constexpr std::int64_t kMaxPageLimit = 100;

// The answer, as JSON text, of `path` (without query) for the principal, from
// one read transaction under the sessions lock and then the connection lock;
// `query`
// is the text after "?", absent when the request has none. Blocks while it
// waits for the locks. A stored row that can no longer be read is a cache
// error that also marks the profile stale, so that the next sync pass
// rebuilds it. The Daemon maps the error to its local error.
Result<std::string, StoreError> read_local_snapshot(ProjectionStore& store,
                                                    const auth::Principal& principal,
                                                    std::string_view path,
                                                    const std::optional<std::string>& query)
    BRACKWEN_EXCLUDES(store.sessions(), store.connection());

// The routing of one cached read inside its transaction: loads the profile,
// checks its rights and answers the path. `memo` belongs to the store whose
// connection lock the caller holds.
SnapshotResult<std::string> snapshot_dispatch(const Connection& connection, SnapshotMemo& memo,
                                              const auth::Principal& principal,
                                              std::string_view path, const QueryPairs& query);

// The query decoded as application/x-www-form-urlencoded: pairs split at "&"
// (empty ones skipped) and at the first "=", "+" read as a space, percent
// escapes of two hex digits decoded (any other "%" kept as it is).
QueryPairs parse_local_read_url(const std::optional<std::string>& query);

// The first "limit" pair as a signed decimal, clamped to 1..100; absent,
// empty, malformed or out of 64 bits gives 50.
std::int64_t page_limit(const QueryPairs& query);

}  // namespace brackwen::projection
