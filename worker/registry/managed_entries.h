// The managed entries file, "managed-agents.json", as the worker takes it:
// the rules every entry keeps and the rules entries keep among themselves,
// over what the file's one reader (local-ipc/managed_agents_file.h) read.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/base/result.h"
#include "worker/registry/state_root.h"
#include "worker/types/managed_entry.h"

namespace brackwen::worker {

enum class RegistryError { kState, kConfig };

// "local runtime state is unavailable" / "managed agents require valid
// private configuration".
std::string_view registry_error_text(RegistryError error);

template <class T>
using RegistryResult = Result<T, RegistryError>;

inline constexpr std::size_t kMaxManagedEntries = ipc::kMaxManagedAgents;
inline constexpr std::size_t kAgentIdMaxBytes = 40;

using managed::ManagedConfig;
using managed::Settings;

// One entry as read: its JSON value exactly as in the file, beside its
// binding. The worker reads members from the binding; the value is what a
// rewrite of the file writes back, with the members the worker does not know
// and without those the entry never had.
using ManagedEntry = ipc::ManagedAgentListing;

// The full settings rule (no all-default shortcut).
bool check_agent_settings(const Settings& settings);

// The stored settings when present and not all-default; else the defaults
// made from the entry's name and description.
Settings default_agent_settings(const ManagedConfig& entry);

// The file read by its one reader (local-ipc/managed_agents_file.h), then
// the worker's rules: each entry valid, no repeated id or connection, no
// overlapping repos unless both entries have a baseline.
RegistryResult<std::vector<ManagedEntry>> parse_managed_agents(const StateJson& array);
RegistryResult<std::vector<ManagedConfig>> collect_managed_agents(const StateJson& array);

// Reads the file of the root; a missing file is the empty list, every other
// failure kConfig.
RegistryResult<std::vector<ManagedEntry>> read_managed_agents(const StateRoot& root);

// Whether `b` is `a` or lies inside it: lexically first, then by directory
// identity along `b`'s nearest existing ancestor.
bool repo_paths_overlap(std::string_view a, std::string_view b);

// Whether the worker's own run command can serve the entry.
bool jcode_agent_eligible(const ManagedConfig& entry);

// The first entry, in file order, not paused, with this connection and whose
// canonical origin is `origin` byte for byte.
const ManagedEntry* find_managed_config_by_origin(const std::vector<ManagedEntry>& entries,
                                                  std::string_view connection_id,
                                                  std::string_view origin);

// The entry's managed checkout: "<root>/worktree-<id>".
std::string managed_checkout_path(const std::string& root_path, std::string_view id);

}  // namespace brackwen::worker
