/*
 * Plain paired assignments with no error path: a JSON key is inserted when the entry lacked it and
 * overwritten when it was there.
 */
#include "worker/registry/managed_entry_changes.h"

#include <nlohmann/json.hpp>

namespace brackwen::worker {

void set_entry_revision(ManagedEntry& entry, std::uint64_t revision) {
  entry.raw["revision"] = revision;
  entry.config.revision = revision;
}

void set_entry_paused(ManagedEntry& entry, bool paused) {
  entry.raw["paused"] = paused;
  entry.config.paused = paused;
}

void set_entry_settings(ManagedEntry& entry, const Settings& settings) {
  entry.raw["settings"] = managed::write_agent_settings_json(settings);
  entry.config.settings = settings;
}

void withdraw_workspace_read(ManagedEntry& entry) {
  entry.raw["workspaceRead"] = false;
  // Erasing a key that is not there does nothing, so this works on entries without it.
  entry.raw.erase("workspaceFull");
  entry.config.workspace_read = false;
  entry.config.workspace_full = false;
}

}  // namespace brackwen::worker
