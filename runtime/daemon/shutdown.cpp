/*
 * Stops the Daemon's tasks and turns how they ended into one outcome. shut_down_tasks fixes a stop
 * instant and a deadline, sends the stop signals, then runs the server's drain, the sync wait and
 * the workers' stop side by side, racing all three against the deadline. A failing outcome is
 * returned as a value, not thrown, so one failed wait does not cut the other two short. If the
 * deadline wins, the tasks are abandoned and their outcomes are lost.
 */
#include "runtime/daemon/shutdown.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "local-ipc/net/clock_timer.h"
#include "runtime/agents/reconcile.h"
#include "runtime/daemon/permit.h"
#include "runtime/daemon/daemon_main.h"

namespace brackwen::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Outcome = Result<void>;

namespace {

Outcome task_failure(const Task& task) { return fail(daemon_failure(task.panic_description())); }

// Signals only; nothing waits here.
void signal_tasks_to_stop(const LifecycleTasks& tasks) {
  // The server gets server_stop and not yet stop, so requests in progress may still finish. The
  // reconcile task is cancelled outright.
  tasks.sync_stop->fire();
  tasks.reconcile->cancel();
  tasks.server_stop->fire();
}

asio::awaitable<Outcome> drain_local_server(LifecycleTasks tasks, Clock::SteadyTime stop_instant,
                                            bool ended_before_stop, const Clock& clock) {
  // The reference stays valid across the suspensions because this coroutine holds its own copy of
  // the tasks.
  Task& server = *tasks.server;
  // A server that ended by itself is a failure even without a panic, so this branch never returns
  // success.
  if (ended_before_stop) {
    tasks.stop->fire();
    if (server.panic()) co_return task_failure(server);
    co_return fail(daemon_failure(kServerExited));
  }
  auto waited = co_await (server.wait() || net::sleep_until(clock, stop_instant + kDrainGrace));
  if (waited.index() == 0) {
    if (server.panic()) {
      tasks.stop->fire();
      co_return task_failure(server);
    }
    co_return Outcome{};
  }
  // Requests still running are answered 503 at once so the server can end.
  tasks.stop->fire();
  // This wait has no limit of its own; the deadline race in shut_down_tasks bounds it.
  co_await server.wait();
  co_return fail(daemon_failure(kShutdownNotDrained));
}

asio::awaitable<Outcome> wait_sync_task(std::shared_ptr<Task> sync) {
  co_await sync->wait();
  if (sync->panic()) co_return task_failure(*sync);
  co_return Outcome{};
}

// Waits for the cancelled reconcile task, then stops the Agents' workers:
// end of file first, a kill through their groups at kWorkerStopGrace before
// the deadline for those still running. A stop that needed a kill is no
// clean stop.
asio::awaitable<Outcome> shut_down_agents_supervisor(std::shared_ptr<Task> reconcile,
                                                     std::shared_ptr<DaemonState> state,
                                                     Clock::SteadyTime deadline,
                                                     const Clock& clock) {
  co_await reconcile->wait();
  std::optional<Error> joined;
  // A panic is kept for later instead of returned here, since the workers must be stopped even
  // when the reconcile task failed. A failure to stop them is then reported in its place.
  if (reconcile->panic()) joined = daemon_failure(reconcile->panic_description());
  // With the stop at 0 s, the deadline is at 8 s and the kill at 6 s; the drain grace, ending at 3
  // s, runs alongside.
  const Clock::SteadyTime grace = deadline - kWorkerStopGrace;
  auto hold = co_await acquire_before(state->agents->agents_lock(), deadline, clock);
  if (!hold) co_return fail(daemon_failure(kDeadlineElapsed));
  auto stopped = co_await agents::stop_all_workers(state->agents, grace, deadline);
  if (!stopped.ok()) {
    co_return fail(daemon_failure(
        stopped.error() == agents::StopFailure::kTimedOut ? kDeadlineElapsed : kWorkerWaitFailed));
  }
  if (joined) co_return fail(std::move(*joined));
  co_return Outcome{};
}

// When the deadline comes first, whatever still runs is cut off.
void abandon_tasks(const LifecycleTasks& tasks) {
  // The reconcile task is missing here because signal_tasks_to_stop has already cancelled it.
  tasks.stop->fire();
  tasks.server->cancel();
  tasks.sync->cancel();
}

}  // namespace

asio::awaitable<Outcome> shut_down_tasks(LifecycleTasks tasks, std::shared_ptr<DaemonState> state,
                                         bool server_ended, const Clock& clock) {
  const Clock::SteadyTime stop_instant = clock.now_steady();
  const Clock::SteadyTime deadline = stop_instant + kShutdownDeadline;
  signal_tasks_to_stop(tasks);

  // The inner parentheses matter: index 0 means that all three waits finished, index 1 that the
  // deadline came first.
  auto joined = co_await ((drain_local_server(tasks, stop_instant, server_ended, clock) &&
                           wait_sync_task(tasks.sync) &&
                           shut_down_agents_supervisor(tasks.reconcile, state, deadline, clock)) ||
                          net::sleep_until(clock, deadline));
  if (joined.index() == 1) {
    abandon_tasks(tasks);
    co_return fail(daemon_failure(kDeadlineElapsed));
  }
  auto& [drained, synced, supervised] = std::get<0>(joined);
  if (!drained.ok()) co_return drained;
  if (!synced.ok()) co_return synced;
  if (!supervised.ok()) co_return supervised;
  if (state->agents->revocations_unconfirmed()) {
    co_return fail(daemon_failure(kRevocationsUnconfirmed));
  }
  // The waits can win the race and the clock still reach the deadline before this point, so the
  // time is read once more.
  if (clock.now_steady() >= deadline) co_return fail(daemon_failure(kDeadlineElapsed));
  co_return Outcome{};
}

}  // namespace brackwen::daemon
