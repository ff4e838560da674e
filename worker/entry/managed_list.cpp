#include "worker/entry/managed_list.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "worker/registry/entry_origin.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/state_write.h"

namespace brackwen::worker {

ManageResult<std::vector<StateJson>> load_managed_entries_for_update(const StateRoot& root) {
  auto read = read_state_json(root.dir(), kManagedAgentsName);
  if (!read) return fail(ManageFailure::unavailable());
  if (!read->has_value()) return std::vector<StateJson>{};
  StateJson& value = **read;
  if (!value.is_array()) return fail(ManageFailure::unavailable());
  if (!parse_managed_agents(value)) return fail(ManageFailure::unavailable());
  std::vector<StateJson> entries;
  entries.reserve(value.size());
  for (auto& entry : value) entries.push_back(std::move(entry));
  return entries;
}

std::optional<std::size_t> find_managed_entry(const std::vector<StateJson>& entries,
                                              std::string_view origin,
                                              std::string_view connection_id) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StateJson& e = entries[i];
    if (!e.is_object()) continue;
    auto connection = e.find("connectionId");
    auto api = e.find("apiOrigin");
    if (connection == e.end() || !connection->is_string() || api == e.end() || !api->is_string()) {
      continue;
    }
    if (connection->get_ref<const std::string&>() != connection_id) continue;
    auto canonical = canonical_api_origin(api->get_ref<const std::string&>());
    if (canonical && *canonical == origin) return i;
  }
  return std::nullopt;
}

ManageResult<void> bump_entry_revision(StateJson& entry) {
  if (!entry.is_object()) return fail(ManageFailure::unavailable());
  std::uint64_t next = 1;
  auto it = entry.find("revision");
  if (it != entry.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto r = it->get<std::uint64_t>();
      if (r == std::numeric_limits<std::uint64_t>::max()) {
        return fail(ManageFailure::unavailable());
      }
      next = r + 1;
    } else if (it->get<std::int64_t>() >= 0) {
      next = static_cast<std::uint64_t>(it->get<std::int64_t>()) + 1;
    }
  }
  entry["revision"] = next;
  return {};
}

ManageResult<std::string> entry_id(const StateJson& entry) {
  if (!entry.is_object()) return fail(ManageFailure::unavailable());
  auto it = entry.find("id");
  if (it == entry.end() || !it->is_string()) return fail(ManageFailure::unavailable());
  return it->get<std::string>();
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

ManageResult<LockHandle> take_status_lock(const StateRoot& root, std::chrono::nanoseconds timeout) {
  auto lock = acquire_lock_file(root.dir(), kStatusLockName, timeout);
  if (!lock) return fail(ManageFailure::unavailable());
  // Only a holder of the status lock may clear what killed writers left;
  // a failed sweep leaves files for the next command and harms nothing.
  (void)sweep_stale_temporaries(root, SystemClock::instance().now_utc());
  return std::move(lock).value();
}

bool entry_paused(const StateJson& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("paused");
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace brackwen::worker
