// The managed-Agent inventory as the worker writes it: the answer of its
// `roster` command, and the binding of each Agent in its state file
// "managed-agents.json". The roster's records are tolerant; what the values
// mean is the Agent manager's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_value.h"

namespace brackwen::records {

struct Workspace {
  std::string owner;
  bool available = false;
  std::filesystem::path path;  // any string, kept unchanged
  std::string mode;
  std::string access;
  std::string harness;
  std::uint64_t revision = 0;

  bool operator==(const Workspace&) const = default;
};

struct WorkerEntry {
  std::string base;  // API origin, not yet normalised
  std::string id;
  std::string alias;
  std::optional<json::JsonValue> settings;  // handed on unexamined
  std::optional<json::JsonValue> binding;   // handed on unexamined
  std::optional<Workspace> workspace;
  std::string token;
  bool runnable = false;

  bool operator==(const WorkerEntry&) const = default;
};

struct Inventory {
  std::vector<WorkerEntry> entries;
  std::optional<json::JsonValue> runtime;  // handed on unexamined

  bool operator==(const Inventory&) const = default;
};

struct ManagedBinding {
  std::string id;
  std::string api_origin;
  std::string sender_id;
  std::string connection_id;
  std::string device_id;
  std::string topic_id;
  std::uint64_t revision = 0;

  bool operator==(const ManagedBinding&) const = default;
};

// The whole standard output of `roster`.
Result<Inventory, Error> read_inventory(std::string_view text);
Result<WorkerEntry, Error> read_worker_entry(const json::Json& value);
Result<Workspace, Error> read_workspace(const json::Json& value);
// The bindings of "managed-agents.json", read by the file's one reader
// (local-ipc/managed_agents_file.h), so that the Daemon and the worker never
// read one file two ways; an entry that does not name `id`, `apiOrigin`,
// `senderId` and `connectionId` refuses the file too. What else makes an
// entry one the worker serves is the worker's to judge.
Result<std::vector<ManagedBinding>, Error> read_managed_agents_file(std::string_view text);

}  // namespace brackwen::records
