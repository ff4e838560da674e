// A change of a managed Agent's six settings: read strictly from a local
// request body and written again, in one fixed form, as the whole standard
// input of the worker's `set` command. The worker judges the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/managed_agents_file.h"

namespace brackwen::records {

// The six settings, in the shape managed-agents.json keeps them; also the
// shape of the "expected" settings, which the worker compares with what it
// has stored.
using AgentSettings = ipc::ManagedAgentSettings;

struct SettingsUpdate {
  AgentSettings settings;
  std::optional<AgentSettings> expected;  // never null in the body, only left out

  bool operator==(const SettingsUpdate&) const = default;
};

Result<SettingsUpdate, Error> read_settings_update(std::string_view text);
// The "expected" settings: an object only.
Result<AgentSettings, Error> read_agent_settings(const json::Json& value);

// Compact, members in declaration order, "expected" only when present. Fails
// only on text that is not UTF-8, which a read update never holds.
Result<std::string, Error> write_agent_settings(const SettingsUpdate& update);

}  // namespace brackwen::records
