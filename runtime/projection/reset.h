// Resets and denials of a profile's cached rows, and the store's close at the
// end of a clean shutdown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/base/thread_annotations.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store.h"
#include "runtime/projection/store_error.h"

namespace brackwen::projection {

// The rank of a placeholder catalog row: 0001-01-01T00:00:00Z in microseconds
// since the Unix epoch, after every real item.
inline constexpr std::int64_t kPlaceholderRank = -62135596800000000;
// The previous cursor of a room whose cached window must be checked again.
inline constexpr char kRevalidate[] = "revalidate";

// The entry point of the Daemon core and the Agents routes: check_profile_key,
// then a target must be "topics" with a "topic_" identifier or
// "conversations" with a "conv_" identifier (invalid_room otherwise), then
// invalidate_profile_sync not from a pass.
Result<void, StoreError> reset_profile_target(ProjectionStore& store,
                                              const auth::Principal& principal,
                                              const std::optional<RoomTarget>& target)
    BRACKWEN_EXCLUDES(store.sessions(), store.connection());

// Invalidates the profile's sync and resets its rows. With a pass generation
// (a call from a running pass) it is superseded, and changes nothing, when the
// pass was overtaken. Without target the profile is denied.
Result<void, StoreError> invalidate_profile_sync(ProjectionStore& store,
                                                 const auth::Principal& principal,
                                                 std::optional<std::uint64_t> pass_generation,
                                                 const std::optional<RoomTarget>& target)
    BRACKWEN_EXCLUDES(store.sessions(), store.connection());

// Raises the generation and rewrites the profile's rows in one transaction:
// one room when a target is given and the state is neither stale nor denied,
// else the whole profile (denied: recorded as `denied` 2 first). `local`
// keeps a room's history row for revalidation instead of deleting it.
// `state` is the profile's entry in the map of the held sessions lock. On
// failure `stale` stays set.
Result<void, StoreError> reset_profile_rows(ProjectionStore& store, const std::string& profile_key,
                                            ProfileSyncState& state,
                                            const std::optional<RoomTarget>& target, bool local)
    BRACKWEN_REQUIRES(store.sessions()) BRACKWEN_EXCLUDES(store.connection());

// Deletes and re-inserts the room's history row, dropping its cached messages:
// without bound, same revision and cursor and previous cursor "revalidate";
// with bound B (only for a row whose revision is below B), revision B and a
// previous cursor that reads the history below the stored cursor again. The
// caller holds the connection lock and an open transaction.
Result<void, StoreError> update_history_row(const Connection& connection,
                                            const std::string& profile_key, const std::string& kind,
                                            const std::string& room,
                                            std::optional<std::int64_t> bound);

// The last store operation of a clean shutdown: retries pending denials and
// removes the clean-shutdown marker, then marks the store closed. Refused
// ("Query is not read-only") when a lock is broken, a sync pass still holds a
// permit or a profile stays stale; the marker then stays.
DbResult<void> close_projection_store(ProjectionStore& store)
    BRACKWEN_EXCLUDES(store.sessions(), store.connection());

}  // namespace brackwen::projection
