// The Daemon's one Agents state: the worker launcher and the pool its
// blocking steps run on, the worker registry behind the Agents lock, the held
// roster and the removed connections, each of the last two behind its own
// plain mutex. Lock order: the Agents lock, then the roster's mutex, then
// that of the removed connections (a roster reader may ask them); no plain
// mutex is held across a worker command. clang's lock checks prove what each
// lock guards.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cassert>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "local-ipc/base/mutex.h"
#include "local-ipc/base/thread_annotations.h"
#include "local-ipc/clock.h"
#include "local-ipc/single_permit.h"
#include "runtime/agents/removed_connections.h"
#include "runtime/agents/restart_backoff.h"
#include "runtime/agents/worker_handle.h"
#include "runtime/agents/worker_launcher.h"
#include "runtime/records/managed_agents.h"

namespace brackwen::agents {

// The Agents lock: one holder at a time, waiters in arrival order, held
// across waits (a Human's sign-out never overlaps an Agent operation).
using AgentsLock = ipc::SinglePermit;

// (API origin, owner id, connection id) of a tombstone
using TombstoneKey = std::tuple<std::string, std::string, std::string>;

struct RunningWorker {
  WorkerHandle handle;
  std::chrono::steady_clock::time_point started;
  // Passes that found the worker asked to stop and still alive.
  unsigned passes_since_stop = 0;
};

// What the reconcile passes keep between them; touched only under the
// Agents lock.
struct WorkerRegistry {
  std::map<WorkerKey, RunningWorker> workers;
  RestartBackoff restarts;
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
  const AgentsLock& agents_lock() const BRACKWEN_RETURN_CAPABILITY(agents_lock_) {
    return agents_lock_;
  }
  // Called by a function whose caller holds the Agents lock: the hold came
  // through a callback, where the lock checks cannot follow it. Debug builds
  // check that someone holds the lock.
  void assert_agents_lock_held() const BRACKWEN_ASSERT_CAPABILITY(agents_lock_) {
    assert(agents_lock_.held());
  }
  WorkerRegistry& registry() BRACKWEN_REQUIRES(agents_lock_) { return registry_; }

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
  auto with_roster(Fn&& fn) const BRACKWEN_EXCLUDES(roster_mutex_) {
    ipc::MutexLock lock(roster_mutex_);
    return fn(static_cast<const std::optional<records::Inventory>&>(roster_));
  }
  template <class Fn>
  auto edit_roster(Fn&& fn) BRACKWEN_EXCLUDES(roster_mutex_) {
    ipc::MutexLock lock(roster_mutex_);
    return fn(roster_);
  }
  void set_roster(std::optional<records::Inventory> roster) BRACKWEN_EXCLUDES(roster_mutex_) {
    ipc::MutexLock lock(roster_mutex_);
    roster_ = std::move(roster);
  }

 private:
  WorkerLauncher launcher_;
  const Clock& clock_;
  boost::asio::thread_pool& blocking_;
  AgentsLock agents_lock_;
  WorkerRegistry registry_ BRACKWEN_GUARDED_BY(agents_lock_);
  mutable ipc::Mutex roster_mutex_;
  std::optional<records::Inventory> roster_ BRACKWEN_GUARDED_BY(roster_mutex_);
  RemovedConnections removed_;
};

}  // namespace brackwen::agents
