// The Agents state as the Daemon core holds it: the worker program, the worker
// table behind the Agents lock, the last roster and the removed connections.
// Agent management fills these; the core only creates the state, reads the
// pieces below and runs the reconcile pass.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local-ipc/single_permit.h"
#include "runtime/records/managed_agents.h"

namespace brackwen::agents {

// The Agents lock: one holder at a time, held across waits (a Human's
// sign-out never overlaps an Agent operation).
using AgentsLock = ipc::SinglePermit;

// One removed Agent connection, keyed by (API origin, connection id). The
// revocation time is kept until it has been written to the store.
struct RemovedConnection {
  std::optional<std::string> unwritten_revocation;
};

class AgentsState {
 public:
  AgentsState(std::optional<std::filesystem::path> worker_program, std::filesystem::path state_dir);

  const std::optional<std::filesystem::path>& worker_program() const { return worker_program_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }

  // The Agents lock: one holder at a time, held across waits.
  const AgentsLock& agents_lock() const { return agents_lock_; }

  // True while some recorded revocation has not yet been written to the store.
  bool revocations_unconfirmed() const;
  // Notes that a Human revoked this Agent connection through the remote
  // service, so its credential is no longer served from the cache.
  void record_connection_revocation(const std::string& origin, const std::string& connection_id);
  bool removed_connection_set_contains(const std::string& origin,
                                       const std::string& connection_id) const;

  // Keeps the entries of the roster a reconcile pass just read as the last
  // roster.
  void record_roster(std::vector<records::WorkerEntry> entries);
  // Runs `fn` on the last roster (none before the first) under the roster
  // mutex; `fn` may ask the removed connections, never the reverse.
  template <class Fn>
  auto with_roster(Fn&& fn) const {
    std::lock_guard lock(roster_mutex_);
    return fn(roster_);
  }

 private:
  std::optional<std::filesystem::path> worker_program_;
  std::filesystem::path state_dir_;
  AgentsLock agents_lock_;
  mutable std::mutex roster_mutex_;
  std::optional<std::vector<records::WorkerEntry>> roster_;
  mutable std::mutex removed_mutex_;
  std::map<std::pair<std::string, std::string>, RemovedConnection> removed_;
};

// The worker program beside the Daemon's own executable; absent when the
// Daemon's path cannot be determined.
std::optional<std::filesystem::path> locate_worker_executable();

}  // namespace brackwen::agents
