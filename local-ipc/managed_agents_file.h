// "managed-agents.json", the worker's list of the Agents it manages: written
// by the worker's management commands, read by the worker for whole entries
// and by the Daemon for the binding of one Agent. This is its one reader, so
// that the two programs never take one file two ways: the text is a state
// document (`json::parse_state_document`: a member named twice anywhere,
// nesting past the limit or an integer that no 64-bit type holds refuses the
// file), the document an array of at most 64 entries, each entry an object
// whose members are of their kinds; members the reader does not know are
// kept in the entry's value and skipped. What an entry must hold to be
// served is the worker's rule (worker/registry/managed_entries.h); which
// members the Daemon needs is the Daemon's (runtime/records/managed_agents.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>  // an entry holds its value
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"

namespace brackwen::ipc {

inline constexpr std::string_view kManagedAgentsFileName = "managed-agents.json";
inline constexpr std::size_t kMaxManagedAgents = 64;

// All six at their defaults means "not set", exactly like no settings.
struct ManagedAgentSettings {
  std::string name;
  std::string introduction;
  std::string new_messages;
  std::string reply_policy;
  bool lazy_loading = false;
  std::int64_t context_messages = 0;

  bool all_default() const;
  bool operator==(const ManagedAgentSettings&) const = default;
};

// The members of one entry; a missing member holds its default.
struct ManagedAgentConfig {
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
  std::optional<ManagedAgentSettings> settings;

  bool operator==(const ManagedAgentConfig&) const = default;
};

// One entry: its value exactly as the file holds it (what a rewrite of the
// file writes back, with the members no reader knows) and its members.
struct ManagedAgentListing {
  json::Json raw;
  ManagedAgentConfig config;
};

// An entry's members from an object or an array form (the record that the
// worker keeps of a prepared enrollment takes either); undeclared members
// skipped; a null `settings` is none. Errors in the standard wording
// (json/struct_reader.h), naming "struct ManagedConfig" and "struct Settings".
Result<ManagedAgentConfig, Error> read_managed_agent_config(const json::Json& value);
Result<ManagedAgentSettings, Error> read_managed_agent_settings(const json::Json& value);

// The file's rules over a document already parsed as a state document.
Result<std::vector<ManagedAgentListing>, Error> read_managed_agents(const json::Json& document);
// The whole text of the file.
Result<std::vector<ManagedAgentListing>, Error> read_managed_agents_text(std::string_view text);

}  // namespace brackwen::ipc
