// One entry of "managed-agents.json" and its settings, as the registry reads
// them from the parsed file. The readers take any value of the right JSON
// type; the rules a valid entry keeps are the registry's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"

namespace brackwen::worker::managed {

// All six at their defaults means "not set", exactly like no settings.
struct Settings {
  std::string name;
  std::string introduction;
  std::string new_messages;
  std::string reply_policy;
  bool lazy_loading = false;
  std::int64_t context_messages = 0;

  bool all_default() const;
  bool operator==(const Settings&) const = default;
};

struct ManagedConfig {
  std::string id;
  std::string name;
  std::string description;
  std::string repo;
  std::string baseline;
  std::string api_origin;
  std::string connection_id;
  std::string topic_id;
  std::string sender_id;
  std::string device_id;
  std::string credential_file;
  std::string cli;
  std::string claude_env_file;
  std::string claude;
  std::string context_file;
  bool workspace_read = false;
  bool workspace_full = false;
  std::string harness;
  std::string codex;
  std::string codex_env_file;
  std::string jcode;
  std::string jcode_env_file;
  std::string branch;
  bool paused = false;
  std::uint64_t revision = 0;
  std::string workspace_access;
  std::uint64_t write_grant = 0;
  std::optional<Settings> settings;

  bool operator==(const ManagedConfig&) const = default;
};

// Object or array form; undeclared members skipped; null `settings` is none.
Result<ManagedConfig, Error> managed_config_from_value(const json::Json& value);
Result<Settings, Error> agent_settings_from_value(const json::Json& value);

// `name` and `introduction` without white space at either end, as settings
// are compared and stored.
Settings trimmed_settings(Settings settings);

// All six keys, always, in ascending byte order of their names.
json::Json write_agent_settings_json(const Settings& settings);

}  // namespace brackwen::worker::managed
