// The reconcile pass: one `run` worker for every runnable Agent connection of
// the worker's roster that is neither revoked nor removed; removals finished
// with `detach`. The Daemon runs one pass every few seconds while it holds
// the Agents lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "local-ipc/base/result.h"
#include "runtime/agents/agents_error.h"
#include "runtime/agents/agents_state.h"
#include "runtime/agents/worker_runner.h"
#include "runtime/projection/store_gateway.h"

namespace brackwen::agents {

inline constexpr std::size_t kRosterEntryLimit = 65;
// A `detach` that failed is tried again at the next pass; after further
// failures in a row it waits, doubling from the first pause to the longest.
inline constexpr std::chrono::seconds kFirstDetachPause{6};
// Passes a worker asked to stop may stay alive before its group is killed.
inline constexpr unsigned kStopPassesBeforeKill = 2;

struct ReconcileTools {
  projection::StoreGateway store;
  std::chrono::steady_clock::duration command_deadline = kWorkerCommandDeadline;
};

// The roster answer checked: exit 0, one Inventory, at most 65 entries, every
// `base` an origin (replaced by its normalised form) and every `id` an
// "agtc_" identifier. Anything else is "runtime_unavailable".
Result<records::Inventory, AgentsError> read_worker_roster(const WorkerOutput& output);

// One pass. The caller holds the Agents lock for its whole run. Success, or
// the last failure recorded; a store that cannot list tombstones or
// revocations ends the pass at once with "cache_error".
boost::asio::awaitable<Result<void, AgentsError>> reconcile_agent_workers(
    std::shared_ptr<AgentsState> agents, ReconcileTools tools);

// How the stop of every worker at shutdown failed.
enum class StopFailure { kTimedOut, kWaitFailed };

// Stops every registered worker: end of file first, and whatever is still
// alive at `grace` is killed through its group and awaited until `deadline`.
// A stop that needed a kill is a failure. The caller holds the Agents lock.
boost::asio::awaitable<Result<void, StopFailure>> stop_all_workers(
    std::shared_ptr<AgentsState> agents, std::chrono::steady_clock::time_point grace,
    std::chrono::steady_clock::time_point deadline);

// Lets go of every registered worker on the blocking pool, when the Agents
// lock is free: a handle's destructor ends what is left of its group and
// reaps it, which waits on the children. For the end of the Daemon, after
// stop_all_workers; nothing when someone holds the lock.
boost::asio::awaitable<void> release_agent_workers(std::shared_ptr<AgentsState> agents);

}  // namespace brackwen::agents
