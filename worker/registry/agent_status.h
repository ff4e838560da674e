// What one managed Agent's files in the state root say about it: the runtime
// status item of the roster with its status words, the retired marker, the
// legacy configuration and the directory comparison they rely on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "local-ipc/json/timestamp.h"
#include "worker/registry/managed_entries.h"
#include "worker/types/legacy_config.h"

namespace brackwen::worker {

// How recent a published view must be for the roster to believe it.
inline constexpr std::chrono::seconds kViewTrustWindow{36};
// The cap of the legacy configuration file.
inline constexpr std::size_t kLegacyConfigCap = 8192;
inline constexpr std::string_view kLegacyConfigName = "config.json";

// The AgentRuntimeStatus object of one entry (members in byte order). Never
// fails: problems show as status words ("configured", "status_unavailable",
// "connecting", "pausing", "paused").
StateJson agent_status_entry(const StateRoot& root, const ManagedConfig& entry,
                             std::chrono::system_clock::time_point now);

// True only when "managed-{id}.retired.json" does not exist; an existing
// marker or a failing probe count as present.
bool retired_marker_absent(const StateRoot& root, std::string_view id);

// Whether two paths name the same directory (both opened without following
// links).
bool same_directory(const std::string& a, const std::string& b);

using legacy::LegacyConfig;

// "config.json" of the root: absent is the empty configuration; anything
// unreadable or breaking a rule is kInvalidData.
IoResult<LegacyConfig> read_worker_config(const StateRoot& root);

// Enrollment's check against the legacy configuration: true when the Agent
// is not retired and `connection_id` (when given) is not the legacy one.
RegistryResult<bool> legacy_config_device_check(const std::string& root_path, std::string_view id,
                                                std::string_view connection_id);

// "%Y-%m-%dT%H:%M:%S", "." and the nanoseconds without trailing zeros when
// not zero, then "Z".
std::string format_rfc3339_seconds(json::Timestamp time);

// The last component of `repo`, or "/" when it has none.
std::string repo_display_name(std::string_view repo);

}  // namespace brackwen::worker
