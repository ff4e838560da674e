// The managed-Agent inventory as the worker writes it: the answer of its
// `roster` command and the elements of its state file "managed-agents.json".
// All records are tolerant; what the values mean is the Agent manager's.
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
// One element of "managed-agents.json".
Result<ManagedBinding, Error> read_managed_binding_record(const json::Json& value);

// The file holds at most this many entries.
inline constexpr std::size_t kMaxManagedBindings = 64;

// The whole of "managed-agents.json", parsed as the worker parses its state
// documents (a member named twice anywhere, nesting of 128 levels or an
// integer outside both 64-bit ranges refuses the file), so that the Daemon
// and the worker never read one file two ways; more than 64 entries are
// refused too.
Result<std::vector<ManagedBinding>, Error> read_managed_agents_file(std::string_view text);

}  // namespace brackwen::records
