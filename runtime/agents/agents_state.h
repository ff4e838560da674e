// The Daemon's one Agents state: the worker launcher and the pool its
// blocking steps run on, the worker registry behind the Agents lock, the held
// roster and the removed connections, each of the last two behind its own
// plain mutex. Lock order: the Agents lock
// first, then at most one plain mutex; no plain mutex is held across a
// worker command.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "local-ipc/clock.h"
#include "local-ipc/single_permit.h"
#include "runtime/agents/removed_connections.h"
#include "runtime/agents/worker_handle.h"
#include "runtime/agents/worker_launcher.h"
#include "runtime/records/managed_agents.h"

namespace brackwen::agents {

// The Agents lock: one holder at a time, waiters in arrival order, held
// across waits (a Human's sign-out never overlaps an Agent operation).
using AgentsLock = ipc::SinglePermit;

// (normalised API origin, connection id)
using WorkerKey = std::pair<std::string, std::string>;
// (API origin, owner id, connection id) of a tombstone
using TombstoneKey = std::tuple<std::string, std::string, std::string>;

struct RunningWorker {
  WorkerHandle handle;
  std::chrono::steady_clock::time_point started;
  // Passes that found the worker asked to stop and still alive.
  unsigned passes_since_stop = 0;
};

// A pause before the next start or attempt, doubled after each failure in a
// row.
struct Backoff {
  unsigned failures = 0;
  std::chrono::steady_clock::time_point not_before{};
};

// What the reconcile passes keep between them; touched only under the
// Agents lock.
struct WorkerRegistry {
  std::map<WorkerKey, RunningWorker> workers;
  std::map<WorkerKey, Backoff> restarts;
  std::map<TombstoneKey, Backoff> detaches;
};

class AgentsState {
 public:
  AgentsState(WorkerLauncher launcher, const Clock& clock, boost::asio::thread_pool& blocking);

  const WorkerLauncher& launcher() const { return launcher_; }
  const Clock& clock() const { return clock_; }
  // Where session files are read and locked, and workers started and ended:
  // never on an event loop.
  boost::asio::thread_pool& blocking() const { return blocking_; }

  // The Agents lock: one holder at a time, waiters in arrival order, held
  // across waits.
  const AgentsLock& agents_lock() const { return agents_lock_; }
  // Only while holding the Agents lock.
  WorkerRegistry& registry() { return registry_; }

  RemovedConnections& removed() { return removed_; }
  const RemovedConnections& removed() const { return removed_; }
  bool revocations_unconfirmed() const { return removed_.unconfirmed(); }
  bool removed_connection_set_contains(const std::string& origin,
                                       const std::string& connection_id) const {
    return removed_.contains(origin, connection_id);
  }

  // Runs `fn` on the held roster (none before the first good one) under its
  // mutex; `fn` may ask the removed connections, never the reverse.
  template <class Fn>
  auto with_roster(Fn&& fn) const {
    std::lock_guard lock(roster_mutex_);
    return fn(static_cast<const std::optional<records::Inventory>&>(roster_));
  }
  template <class Fn>
  auto edit_roster(Fn&& fn) {
    std::lock_guard lock(roster_mutex_);
    return fn(roster_);
  }
  void set_roster(std::optional<records::Inventory> roster) {
    std::lock_guard lock(roster_mutex_);
    roster_ = std::move(roster);
  }

 private:
  WorkerLauncher launcher_;
  const Clock& clock_;
  boost::asio::thread_pool& blocking_;
  AgentsLock agents_lock_;
  WorkerRegistry registry_;
  mutable std::mutex roster_mutex_;
  std::optional<records::Inventory> roster_;
  RemovedConnections removed_;
};

}  // namespace brackwen::agents
