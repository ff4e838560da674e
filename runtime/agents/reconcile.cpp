/*
 * Brings the running workers in line with the worker's roster and with the removals in the store.
 * A pass saves pending removals, reads tombstones and legacy revocations, asks the affected
 * workers to stop, and then fetches the roster. Against that roster it retires and starts workers,
 * publishes the corrected roster, and finally runs `detach` for removals still open. The worker
 * registry, the removed connections and the held roster are shared through AgentsState, and the
 * registry is used here under the Agents lock. At shutdown the workers are stopped first and their
 * handles released afterwards.
 */
#include "runtime/agents/reconcile.h"

#include <algorithm>
#include <set>
#include <vector>

#include "local-ipc/identifiers.h"
#include "local-ipc/origin.h"
#include "local-ipc/run_blocking.h"
#include "local-ipc/worker_protocol.h"
#include "runtime/agents/held_roster.h"
#include "runtime/projection/queries.h"

namespace brackwen::agents {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;
using PairSet = std::set<std::pair<std::string, std::string>>;

namespace {

// The pass's steps that need the store, run through the store's gateway.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn, projection::ProjectionStore&>> on_pool(
    const ReconcileTools& tools, Fn fn) {
  // The callers pass lambdas that refer to their own locals. These stay valid because each caller
  // awaits the result before going on.
  auto running = tools.store.run(std::move(fn));
  auto result = co_await std::move(running);
  co_return result;
}

// Stops the workers of revoked or removed connections at once.
void stop_removed_workers(AgentsState& agents, const PairSet& tombstoned,
                          const PairSet& legacy_revoked) BRACKWEN_REQUIRES(agents.agents_lock()) {
  const RemovedConnections& removed = agents.removed();
  for (auto& [key, worker] : agents.registry().workers) {
    // One of the four sources is enough. The entry stays in the registry here;
    // retain_registry_workers erases it once the process has exited.
    if (tombstoned.contains(key) || legacy_revoked.contains(key) ||
        removed.has_revocation(key.first, key.second) || removed.contains(key.first, key.second)) {
      worker.handle.close_stdin();
    }
  }
}

// Both origin and id must match, so the same id under another origin does not count. A connection
// that is missing from the roster is treated as not runnable.
bool runnable_in(const records::Inventory& roster, const WorkerKey& key) {
  return std::any_of(roster.entries.begin(), roster.entries.end(), [&](const auto& entry) {
    return entry.runnable && entry.base == key.first && entry.id == key.second;
  });
}

// Asks workers that should not run to stop, kills those that ignored an
// earlier request for too long, and forgets the ones that have exited. A
// worker that ended by itself soon after its start holds back its restart.
void retain_registry_workers(AgentsState& agents, const records::Inventory& roster,
                             const PairSet& legacy_revoked)
    BRACKWEN_REQUIRES(agents.agents_lock()) {
  WorkerRegistry& registry = agents.registry();
  const SteadyTime now = agents.clock().now_steady();
  for (auto it = registry.workers.begin(); it != registry.workers.end();) {
    const WorkerKey& key = it->first;
    RunningWorker& worker = it->second;
    // This must be read before the close_stdin below, so that a worker first asked in this loop is
    // not counted yet. With a limit of 2, a worker that drops out of the roster is asked in pass
    // 1, counted in passes 2 and 3, and killed in pass 3. One already asked by
    // stop_removed_workers is counted in that same pass and killed in the next.
    const bool asked_before = !worker.handle.running();
    if (legacy_revoked.contains(key) || agents.removed().has_revocation(key.first, key.second) ||
        !runnable_in(roster, key)) {
      worker.handle.close_stdin();
    }
    auto exited = worker.handle.has_exited();
    // Comparing with false here and with true below leaves room for an unknown answer. Such a
    // worker is neither counted, killed nor forgotten, and the next pass looks at it again.
    if (exited == false && asked_before && ++worker.passes_since_stop >= kStopPassesBeforeKill) {
      worker.handle.kill();
      exited = worker.handle.has_exited();
    }
    if (exited != true) {
      ++it;
      continue;
    }
    // Both tests are needed: the first excludes workers asked to stop earlier, the second those
    // asked a few lines above. What remains ended by itself and is reported for the restart pause.
    if (!asked_before && worker.handle.running()) {
      registry.restarts.worker_ended(key, worker.started, now);
    }
    // `key` and `worker` refer into this entry, so their last use has to come before the erase.
    it = registry.workers.erase(it);
  }
}

// Runs after retain_registry_workers, which has erased the exited workers. A key still in the
// registry, even that of a worker about to stop, is not started again, so one connection does not
// get two registered workers.
void start_missing_workers(AgentsState& agents, const records::Inventory& roster,
                           const PairSet& tombstoned, const PairSet& legacy_revoked,
                           std::vector<WorkerKey>& revoked)
    BRACKWEN_REQUIRES(agents.agents_lock()) {
  WorkerRegistry& registry = agents.registry();
  const RemovedConnections& removed = agents.removed();
  for (const records::WorkerEntry& entry : roster.entries) {
    WorkerKey key{entry.base, entry.id};
    // Tested before `runnable`, so a revoked entry is collected even when it would not be started.
    // The caller marks it in the roster after the loop, since the roster is read-only here.
    if (legacy_revoked.contains(key) || removed.has_revocation(entry.base, entry.id)) {
      revoked.push_back(std::move(key));
      continue;
    }
    if (!entry.runnable || tombstoned.contains(key) || removed.contains(entry.base, entry.id) ||
        registry.workers.contains(key)) {
      continue;
    }
    // The clock is read for each entry because earlier starts in this loop may have taken time.
    const SteadyTime now = agents.clock().now_steady();
    if (registry.restarts.holds_back(key, now)) continue;
    auto started = start_worker_run(agents.launcher(), entry.base, entry.id);
    // A failed start leaves no entry behind, so a later pass tries again.
    if (!started.ok()) continue;
    RunningWorker worker{std::move(*started), now, 0};
    // A removal may be recorded while the worker is starting, so the question is asked again. The
    // new worker is still registered, which lets later passes follow its exit.
    if (removed.contains(entry.base, entry.id)) worker.handle.close_stdin();
    registry.workers.emplace(std::move(key), std::move(worker));
  }
}

}  // namespace

// One bad entry rejects the whole answer. If it were merely left out, its connection would look
// not runnable and a healthy worker would be stopped.
Result<records::Inventory, AgentsError> read_worker_roster(const WorkerOutput& output) {
  if (!output.succeeded()) return fail(runtime_unavailable());
  auto roster = records::read_inventory(output.output);
  if (!roster.ok()) return fail(runtime_unavailable());
  if (roster->entries.size() > kRosterEntryLimit) return fail(runtime_unavailable());
  for (records::WorkerEntry& entry : roster->entries) {
    auto origin = ipc::normalize_origin(entry.base);
    if (!origin || !ipc::is_prefixed_hex_id(entry.id, "agtc_")) {
      return fail(runtime_unavailable());
    }
    // Worker keys are built from this text and compared as text, so two spellings of one origin
    // would otherwise count as two connections.
    entry.base = std::move(*origin);
  }
  return std::move(*roster);
}

asio::awaitable<Result<void, AgentsError>> reconcile_agent_workers(
    std::shared_ptr<AgentsState> agents, ReconcileTools tools) {
  AgentsState& state = *agents;
  state.assert_agents_lock_held();
  Result<void, AgentsError> slot{};

  // A failure to save is kept in `slot` but does not end the pass. Later failures overwrite it,
  // and later successes do not clear it.
  slot = co_await on_pool(tools, [&](projection::ProjectionStore& store) {
    return state.removed().persist_pending(store);
  });
  auto rows = co_await on_pool(
      tools, [](projection::ProjectionStore& store) { return read_roster_tombstones(store); });
  // Without the tombstones the pass could start a worker for a removed connection, so it ends
  // here.
  if (!rows.ok()) co_return fail(std::move(rows).error());
  PairSet tombstoned;
  for (const auto& row : *rows) tombstoned.emplace(row.api_base, row.connection_id);
  auto legacy = co_await on_pool(
      tools, [](projection::ProjectionStore& store) { return read_legacy_revocations(store); });
  if (!legacy.ok()) co_return fail(std::move(legacy).error());
  const PairSet& legacy_revoked = *legacy;

  // Done before the roster command, so workers of removed connections are asked to stop even if
  // that command fails or uses up its deadline.
  stop_removed_workers(state, tombstoned, legacy_revoked);

  std::vector<std::string> roster_args = worker_arguments(ipc::WorkerCommand::kRoster);
  auto answered =
      co_await run_worker_command(state.blocking(), state.launcher(), std::move(roster_args),
                                  std::nullopt, tools.command_deadline);
  Result<records::Inventory, AgentsError> roster =
      answered.ok() ? read_worker_roster(*answered)
                    : Result<records::Inventory, AgentsError>(fail(std::move(answered).error()));
  // Without a usable roster no worker is retired or started, and those running carry on. The held
  // roster is cleared, and open removals are still worked on below.
  if (!roster.ok()) {
    slot = fail(std::move(roster).error());
    state.set_roster(std::nullopt);
  } else {
    // Ending a worker's group and starting one both wait on the child.
    std::vector<WorkerKey> revoked;
    auto restarting = ipc::run_blocking(state.blocking(), [&] {
      // The pass holds the Agents lock across this hop.
      state.assert_agents_lock_held();
      retain_registry_workers(state, *roster, legacy_revoked);
      start_missing_workers(state, *roster, tombstoned, legacy_revoked, revoked);
      return true;
    });
    (void)co_await std::move(restarting);
    // The roster is edited only after the hop that reads it. Dropping comes last, so a connection
    // that is both revoked and tombstoned disappears from it.
    for (const WorkerKey& key : revoked) mark_connection_revoked(*roster, key.first, key.second);
    for (const auto& [base, id] : tombstoned) drop_connection_from_status(*roster, base, id);
    state.set_roster(std::move(*roster));
  }

  // Finishing removals. A failed `detach` is tried again at the next pass,
  // then after a growing pause, so that one hanging worker does not hold the
  // Agents lock for its whole deadline on every pass.
  WorkerRegistry& registry = state.registry();
  for (const projection::RosterTombstone& row : *rows) {
    // A detached row needs no further command, but it is still in `tombstoned`, which keeps the
    // connection from being started or shown.
    if (row.detached) continue;
    const WorkerKey key{row.api_base, row.connection_id};
    if (auto worker = registry.workers.find(key); worker != registry.workers.end()) {
      worker->second.handle.close_stdin();
    }
    state.edit_roster([&](std::optional<records::Inventory>& held) {
      if (held) drop_connection_from_status(*held, row.api_base, row.connection_id);
    });
    const TombstoneKey retry_key{row.api_base, row.owner_id, row.connection_id};
    auto retry = registry.detaches.find(retry_key);
    // A removal that is still waiting for its next try also makes the pass report an incomplete
    // removal.
    if (retry != registry.detaches.end() && state.clock().now_steady() < retry->second.not_before) {
      slot = fail(AgentsError(AgentsErrorCode::kAgentRemovalIncomplete));
      continue;
    }
    std::vector<std::string> detach_args =
        worker_arguments(ipc::WorkerCommand::kDetach, {row.api_base, row.connection_id});
    auto detached =
        co_await run_worker_command(state.blocking(), state.launcher(), std::move(detach_args),
                                    std::nullopt, tools.command_deadline);
    // The removal is done only when the command succeeded and the store has recorded it. If the
    // recording fails, `detach` runs again for the same row in a later pass.
    bool done = detached.ok() && detached->succeeded();
    if (done) {
      auto marked = co_await on_pool(
          tools, [&](projection::ProjectionStore& store) -> Result<void, AgentsError> {
            if (!mark_tombstone_detached(store, row)) return fail(cache_error());
            return {};
          });
      done = marked.ok();
    }
    if (done) {
      registry.detaches.erase(retry_key);
      continue;
    }
    // The first failure creates the entry with a count of 1 and no pause, so the next pass may try
    // at once. The second failure in a row asks for the pause of step 1, the third for step 2. The
    // clock is read after the command, so its running time does not use up the pause.
    Backoff& backoff = registry.detaches[retry_key];
    ++backoff.failures;
    backoff.not_before = state.clock().now_steady();
    if (backoff.failures > 1)
      backoff.not_before += doubled_pause(kFirstDetachPause, backoff.failures - 1);
    slot = fail(AgentsError(AgentsErrorCode::kAgentRemovalIncomplete));
  }
  co_return slot;
}

asio::awaitable<Result<void, StopFailure>> stop_all_workers(std::shared_ptr<AgentsState> agents,
                                                            SteadyTime grace, SteadyTime deadline) {
  agents->assert_agents_lock_held();
  auto& workers = agents->registry().workers;
  const Clock& clock = agents->clock();
  // All workers are asked before any is awaited, so they shut down side by side and share one
  // grace time.
  for (auto& [key, worker] : workers) worker.handle.close_stdin();
  std::optional<StopFailure> failure;
  for (auto& [key, worker] : workers) {
    // `grace` is a point in time, not a span for each worker. The first worker that misses it ends
    // the loop, and so does a wait that fails earlier, in which case the kill below comes before
    // `grace`.
    if (!co_await worker.handle.wait_until(clock, grace)) {
      failure = clock.now_steady() >= grace ? StopFailure::kTimedOut : StopFailure::kWaitFailed;
      break;
    }
  }
  if (!failure) co_return Result<void, StopFailure>{};
  auto killing = ipc::run_blocking(agents->blocking(), [&workers] {
    for (auto& [key, worker] : workers) worker.handle.kill();
    return true;
  });
  (void)co_await std::move(killing);
  // This loop does not break, so one stuck worker does not keep the others from being awaited. If
  // all end now, the failure from the first loop remains and is returned.
  for (auto& [key, worker] : workers) {
    if (!co_await worker.handle.wait_until(clock, deadline)) {
      failure = clock.now_steady() >= deadline ? StopFailure::kTimedOut : StopFailure::kWaitFailed;
    }
  }
  co_return fail(*failure);
}

asio::awaitable<void> release_agent_workers(std::shared_ptr<AgentsState> agents) {
  // The lock is tried, not awaited, so a pass still in progress keeps its registry.
  auto hold = agents->agents_lock().try_acquire();
  if (!hold) co_return;
  auto releasing = ipc::run_blocking(agents->blocking(), [&agents] {
    // `hold` keeps the Agents lock until this hop is back.
    agents->assert_agents_lock_held();
    agents->registry().workers.clear();
    return true;
  });
  (void)co_await std::move(releasing);
}

}  // namespace brackwen::agents
