// Durable JSON writes into the state root: compact text through a fresh
// private temporary file, fsync, a rename over the target and a sync of the
// directory, so that a reader (or a crash) sees the old file or the new one
// whole, never a mixture.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/clock.h"
#include "local-ipc/managed_agents_file.h"
#include "worker/registry/state_root.h"
#include "worker/types/harness_binding.h"

namespace brackwen::worker {

using Deadline = std::optional<std::chrono::system_clock::time_point>;

// Temporary files of the state writers are ".worker-<32 hex>.tmp"; the jcode
// binding's is always this one name.
inline constexpr std::string_view kJcodeBindingName = "binding.json";
inline constexpr std::string_view kJcodeBindingTemporary = ".jcode-binding.tmp";
inline constexpr std::string_view kManagedAgentsName = ipc::kManagedAgentsFileName;

// A killed writer leaves its temporary file; commands that hold the status
// lock remove those older than this.
inline constexpr std::chrono::hours kStaleTemporaryAge{1};

// True when the target now holds `bytes`; false when the deadline (checked
// after the temporary file is durable, a deadline equal to now counting as
// passed) stopped the write, leaving the target untouched.
IoResult<bool> write_json_atomic(const ipc::PrivateDir& dir, std::string_view name,
                                 std::string_view bytes, Deadline deadline,
                                 const Clock& clock = SystemClock::instance());

// Compact text of a generic value with every object's members in ascending
// byte order. A string that is not UTF-8 or a text over 1 MiB is kInvalidData.
IoResult<std::string> serialize_state_json(const StateJson& value);

// Serialises (as above), probes the target (an existing target must pass the
// private-file checks: not a link, not a directory, one link, owner only)
// and writes it with write_json_atomic.
IoResult<bool> write_state_json(const ipc::PrivateDir& dir, std::string_view name,
                                const StateJson& value, Deadline deadline,
                                const Clock& clock = SystemClock::instance());
// The same for text that is already serialised (records with a fixed member
// order); the 1 MiB cap applies.
IoResult<bool> write_state_bytes(const ipc::PrivateDir& dir, std::string_view name,
                                 std::string_view bytes, Deadline deadline,
                                 const Clock& clock = SystemClock::instance());

// The entries' values as read, with the changes made to them.
IoResult<bool> write_managed_agents_json(const StateRoot& root,
                                         const std::vector<ipc::ManagedAgentListing>& entries,
                                         Deadline deadline,
                                         const Clock& clock = SystemClock::instance());
IoResult<bool> write_agent_json_file(const StateRoot& root, std::string_view name,
                                     const StateJson& value, Deadline deadline,
                                     const Clock& clock = SystemClock::instance());
// "managed-{id}.retired.json" holding the literal true or false.
IoResult<void> write_retired_marker(const StateRoot& root, std::string_view id, bool retired);
// "binding.json" of a jcode home.
IoResult<bool> write_jcode_binding_json(const ipc::PrivateDir& home, const jcode::Binding& binding,
                                        Deadline deadline,
                                        const Clock& clock = SystemClock::instance());

// Deletes a leftover ".jcode-binding.tmp" of a jcode home; none is fine.
IoResult<void> remove_stale_jcode_binding_tmp(const ipc::PrivateDir& home);

// Removes the ".worker-<32 hex>.tmp" files of the root last modified more
// than kStaleTemporaryAge before `now`. Callers hold the status lock.
// Returns how many went.
IoResult<std::size_t> sweep_stale_temporaries(const StateRoot& root,
                                              std::chrono::system_clock::time_point now);

// True for ".worker-" + 32 lower-case hex digits + ".tmp".
bool is_worker_temporary_name(std::string_view name);

}  // namespace brackwen::worker
