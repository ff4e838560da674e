/*
 * Detaches an Agent in two phases, with the status lock released between them. The first phase
 * stores the entry as paused and hands back a copy; the second waits for the Agent's locks, and in
 * each round compares the stored entry with that copy. Only when they match and both locks are
 * held is the id retired and the entry removed.
 */
#include "worker/entry/detach_command.h"

#include <nlohmann/json.hpp>

#include "worker/entry/managed_list.h"
#include "worker/registry/entry_origin.h"
#include "worker/registry/managed_entry_changes.h"
#include "worker/registry/state_write.h"
#include "worker/turn/json_equal.h"

namespace brackwen::worker {
namespace {

// Marks the entry paused (unless it is) and gives the entry as it now stands;
// none when there is nothing to detach.
ManageResult<std::optional<ManagedEntry>> pause_for_detach(const StateRoot& root,
                                                           std::string_view origin,
                                                           std::string_view connection_id,
                                                           const Clock& clock) {
  auto status_lock = take_status_lock(root, kStatusLockTimeout, clock);
  if (!status_lock) return fail(status_lock.error());
  auto entries = load_managed_entries_for_update(root);
  if (!entries) return fail(entries.error());
  auto index = find_managed_entry(*entries, origin, connection_id);
  if (!index) return std::optional<ManagedEntry>{};
  ManagedEntry& entry = (*entries)[*index];
  // An entry already paused is not written again, so a detach that ran out of time after pausing
  // can be repeated and goes straight on to the wait.
  if (entry.config.paused) return std::optional<ManagedEntry>{entry};

  auto reply_lock = lock_agent_reply(root, entry.config.id);
  if (!reply_lock) return fail(ManageFailure::unavailable());
  // The revision and the pause change only the copy in memory until the write below, so a failure
  // here leaves the stored list as it was.
  if (!bump_entry_revision(entry)) return fail(ManageFailure::unavailable());
  set_entry_paused(entry, true);
  auto written = write_managed_agents_json(root, *entries, std::nullopt);
  if (!written || !*written) return fail(ManageFailure::unavailable());
  return std::optional<ManagedEntry>{entry};
}

}  // namespace

ManageResult<void> detach_agent(const StateRoot& root, std::string_view origin,
                                std::string_view connection_id, const StopWaitOptions& wait) {
  // Entries are matched by their canonical origin, so an origin in any other
  // form matches nothing; reporting that as a success would let the Daemon
  // mark a listed Agent as detached.
  auto canonical = canonical_api_origin(origin);
  if (!canonical || *canonical != origin) return fail(ManageFailure::rejected());
  auto paused = pause_for_detach(root, origin, connection_id, *wait.clock);
  if (!paused) return fail(paused.error());
  if (!paused->has_value()) return {};
  const ManagedEntry snapshot = std::move(**paused);
  const std::string& id = snapshot.config.id;

  // Set by the check and used by the removal in the same round, on the same vector; it means
  // nothing for entries loaded in another round.
  std::size_t index = 0;
  auto unchanged = [&](const std::vector<ManagedEntry>& entries) -> ManageResult<void> {
    auto found = find_managed_entry(entries, origin, connection_id);
    // The whole stored value is compared, so a change to any member, the revision included, ends
    // the detach as changed.
    if (!found || !json_equal(entries[*found].raw, snapshot.raw)) {
      return fail(ManageFailure::changed());
    }
    index = *found;
    return {};
  };
  auto remove = [&](std::vector<ManagedEntry>& entries) -> ManageResult<void> {
    // Retired before the entry is dropped: if the list write then fails, the entry is still listed
    // and detach can be repeated. In the other order a failure could leave the id unlisted but not
    // retired.
    if (!write_retired_marker(root, id, true)) return fail(ManageFailure::unavailable());
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
    auto written = write_managed_agents_json(root, entries, std::nullopt);
    if (!written || !*written) return fail(ManageFailure::unavailable());
    return {};
  };
  return wait_agent_stopped(root, id, unchanged, remove, wait);
}

}  // namespace brackwen::worker
