// What every management command does with "managed-agents.json": load the
// entries for a change (exactly as stored, so members the worker does not
// know survive a rewrite), find one, raise its revision, name its files, and
// hold the locks that order the commands.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/clock.h"
#include "local-ipc/worker_protocol.h"
#include "worker/registry/lock_file.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/state_root.h"
#include "worker/turn/manage_failure.h"

namespace brackwen::worker {

// The largest request the management commands read.
inline constexpr std::size_t kRequestCap = ipc::kWorkerRequestLimit;

// The entries in file order; a missing file is the empty list. Anything that
// is not an array keeping the file rules: unavailable.
ManageResult<std::vector<ManagedEntry>> load_managed_entries_for_update(const StateRoot& root);

// The first entry whose `connectionId` is `connection_id` and whose
// `apiOrigin`, in canonical form, is `origin` byte for byte.
std::optional<std::size_t> find_managed_entry(const std::vector<ManagedEntry>& entries,
                                              std::string_view origin,
                                              std::string_view connection_id);

// revision r becomes r + 1 (an entry without one has 0); the largest value
// is unavailable.
ManageResult<void> bump_entry_revision(ManagedEntry& entry);

// "managed-{id}.{kind}.json"; unavailable for an id no file may carry.
ManageResult<std::string> agent_file_name(std::string_view id, std::string_view kind);

// Whether "managed-{id}.retired.json" exists; a read error is unavailable.
ManageResult<bool> retired_marker_present(const StateRoot& root, std::string_view id);

// "status.lock" within `timeout`, then the stale temporary files of killed
// writers are swept, their age taken on `clock`; unavailable when the lock
// is not had.
ManageResult<LockHandle> take_status_lock(const StateRoot& root,
                                          std::chrono::nanoseconds timeout = kStatusLockTimeout,
                                          const Clock& clock = SystemClock::instance());

}  // namespace brackwen::worker
