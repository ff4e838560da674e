/*
 * Applies a settings update to one entry of the managed Agents file. The request is parsed and
 * checked before any lock is taken; the entry list is then read, changed and written under one
 * hold of the status lock. Changes stay in memory until the final write, so an earlier failure
 * leaves the stored entries as they were.
 */
#include "worker/entry/settings_command.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_value.h"
#include "worker/entry/managed_list.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/managed_entry_changes.h"
#include "worker/registry/state_write.h"
#include "worker/turn/json_equal.h"
#include "worker/types/manage_request.h"

namespace brackwen::worker {

ManageResult<StateJson> set_agent_settings(const StateRoot& root, std::string_view origin,
                                           std::string_view connection_id,
                                           std::string_view request) {
  if (request.size() > kRequestCap) return fail(ManageFailure::rejected());
  auto update = management::parse_settings_update(request);
  if (!update) return fail(ManageFailure::rejected());

  // Trimming comes before the check, so a name of two spaces is judged as an empty one.
  const Settings settings = managed::trimmed_settings(*update);
  const StateJson wanted = managed::write_agent_settings_json(settings);
  if (!check_agent_settings(settings)) return fail(ManageFailure::rejected());

  auto status_lock = take_status_lock(root);
  if (!status_lock) return fail(status_lock.error());
  auto entries = load_managed_entries_for_update(root);
  if (!entries) return fail(entries.error());
  auto index = find_managed_entry(*entries, origin, connection_id);
  if (!index) return fail(ManageFailure::connection_not_found());
  ManagedEntry& entry = (*entries)[*index];
  const std::string& id = entry.config.id;

  // The harness is known only from the entry, so this check has to wait for the lookup.
  if (entry.config.harness == "jcode" && update->context_messages != 0) {
    return fail(ManageFailure::rejected());
  }

  auto retired = retired_marker_present(root, id);
  if (!retired) return fail(retired.error());
  if (*retired) return fail(ManageFailure::unavailable());

  const Settings current = default_agent_settings(entry.config);
  // Comes before the equality test: an outdated `expected` is refused even if the update matches
  // what is stored.
  if (update->expected &&
      !json_equal(managed::write_agent_settings_json(managed::trimmed_settings(current)),
                  update->expected->get())) {
    return fail(ManageFailure::changed());
  }
  if (current == settings) return wanted;

  auto reply_lock = lock_agent_reply(root, id);
  if (!reply_lock) return fail(ManageFailure::unavailable());
  // Fails when the revision is already at its maximum; nothing has been written by then.
  if (!bump_entry_revision(entry)) return fail(ManageFailure::unavailable());
  set_entry_settings(entry, settings);
  auto written = write_managed_agents_json(root, *entries, std::nullopt);
  if (!written || !*written) return fail(ManageFailure::unavailable());
  // The reply lock goes before the status lock, in the reverse of taking.
  reply_lock->reset();
  return wanted;
}

}  // namespace brackwen::worker
