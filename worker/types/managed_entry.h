// One entry of "managed-agents.json" and its settings as the worker holds
// them. The record and its reader are the file's, shared with the Daemon
// (local-ipc/managed_agents_file.h); the rules a valid entry keeps are the
// registry's; here are the settings as the worker compares and writes them.
#pragma once

#include "local-ipc/json/json_value.h"
#include "local-ipc/managed_agents_file.h"

namespace brackwen::worker::managed {

using Settings = ipc::ManagedAgentSettings;
using ManagedConfig = ipc::ManagedAgentConfig;

// `name` and `introduction` without white space at either end, as settings
// are compared and stored.
Settings trimmed_settings(Settings settings);

// All six keys, always, in ascending byte order of their names.
json::Json write_agent_settings_json(const Settings& settings);

}  // namespace brackwen::worker::managed
