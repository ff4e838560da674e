// The changes the management commands make to one listed entry. Each sets
// the member in the entry's value as read and in its binding alike, so that
// a rewrite of "managed-agents.json" changes that member alone: members the
// worker does not know and members the entry never had stay as they were.
#pragma once

#include <cstdint>

#include "worker/registry/managed_entries.h"

namespace brackwen::worker {

void set_entry_revision(ManagedEntry& entry, std::uint64_t revision);
void set_entry_paused(ManagedEntry& entry, bool paused);
// Stored with all six members, as the settings writer gives them.
void set_entry_settings(ManagedEntry& entry, const Settings& settings);
// `workspaceRead` false and no `workspaceFull` member at all.
void withdraw_workspace_read(ManagedEntry& entry);

}  // namespace brackwen::worker
