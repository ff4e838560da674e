/*
 * Loads the stored agent list, finds an entry in it, raises an entry's revision in memory and
 * takes the lock that guards changes. Failures of the registry calls underneath all come back as
 * `unavailable`, so a caller learns no finer cause. The list is not written back here: a caller
 * takes the status lock, loads, edits the entry in the vector and writes it while still holding
 * the lock.
 */
#include "worker/entry/managed_list.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "worker/registry/entry_origin.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/managed_entry_changes.h"
#include "worker/registry/state_write.h"

namespace brackwen::worker {

ManageResult<std::vector<ManagedEntry>> load_managed_entries_for_update(const StateRoot& root) {
  auto read = read_state_json(root.dir(), kManagedAgentsName);
  if (!read) return fail(ManageFailure::unavailable());
  // Only a missing file counts as empty. Were a failed read treated the same way, the caller's
  // rewrite would drop the stored entries.
  if (!read->has_value()) return std::vector<ManagedEntry>{};
  auto entries = parse_managed_agents(**read);
  if (!entries) return fail(ManageFailure::unavailable());
  return std::move(entries).value();
}

std::optional<std::size_t> find_managed_entry(const std::vector<ManagedEntry>& entries,
                                              std::string_view origin,
                                              std::string_view connection_id) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManagedConfig& e = entries[i].config;
    if (e.connection_id != connection_id) continue;
    // An entry whose stored origin has no canonical form is passed over, not an error. `origin` is
    // compared as given, so it must already be canonical.
    auto canonical = canonical_api_origin(e.api_origin);
    if (canonical && *canonical == origin) return i;
  }
  return std::nullopt;
}

ManageResult<void> bump_entry_revision(ManagedEntry& entry) {
  const std::uint64_t revision = entry.config.revision;
  // Tested before the addition, which would wrap to 0; the entry stays untouched on failure.
  if (revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ManageFailure::unavailable());
  }
  set_entry_revision(entry, revision + 1);
  return {};
}

ManageResult<std::string> agent_file_name(std::string_view id, std::string_view kind) {
  auto name = agent_state_file_name(id, kind);
  if (!name) return fail(ManageFailure::unavailable());
  return std::move(name).value();
}

ManageResult<bool> retired_marker_present(const StateRoot& root, std::string_view id) {
  auto name = agent_file_name(id, "retired");
  if (!name) return fail(name.error());
  auto marker = read_state_json(root.dir(), *name);
  if (!marker) return fail(ManageFailure::unavailable());
  return marker->has_value();
}

ManageResult<LockHandle> take_status_lock(const StateRoot& root, std::chrono::nanoseconds timeout,
                                          const Clock& clock) {
  auto lock = acquire_lock_file(root.dir(), kStatusLockName, timeout, clock);
  if (!lock) return fail(ManageFailure::unavailable());
  // Only a holder of the status lock may clear what killed writers left;
  // a failed sweep leaves files for the next command and harms nothing.
  (void)sweep_stale_temporaries(root, clock.now_utc());
  return std::move(lock).value();
}

}  // namespace brackwen::worker
