// The Daemon's shutdown: what follows a stop signal (or the local server's
// own end), every wait under its deadline on the Daemon's clock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "local-ipc/net/stop_signal.h"
#include "runtime/daemon/daemon_state.h"
#include "runtime/daemon/task.h"

namespace brackwen::daemon {

// The whole shutdown, from the stop to the last task's end.
inline constexpr auto kShutdownDeadline = std::chrono::seconds(8);
// How long requests still running may take before they are answered 503.
inline constexpr auto kDrainGrace = std::chrono::seconds(3);
// Workers still running this long before the shutdown deadline are killed.
inline constexpr auto kWorkerStopGrace = std::chrono::seconds(2);

inline constexpr char kShutdownNotDrained[] = "Daemon shutdown did not drain safely";
inline constexpr char kServerExited[] = "Daemon server exited before shutdown";
inline constexpr char kDeadlineElapsed[] = "Daemon shutdown deadline elapsed";
inline constexpr char kWorkerWaitFailed[] = "Daemon shutdown could not await an Agent worker";
inline constexpr char kRevocationsUnconfirmed[] =
    "Daemon shutdown could not confirm that revocations were persisted";

// The long-lived tasks of a running Daemon and the signals that stop them.
struct LifecycleTasks {
  std::shared_ptr<Task> server;
  std::shared_ptr<Task> sync;
  std::shared_ptr<Task> reconcile;
  // Answers every request still running with 503 at once.
  std::shared_ptr<net::StopSignal> stop;
  // Closes the listener and idle connections; running requests finish.
  std::shared_ptr<net::StopSignal> server_stop;
  std::shared_ptr<net::StopSignal> sync_stop;
};

// Signals every task to stop, waits for all of them under kShutdownDeadline
// counted from now on `clock`, and decides the outcome: the first failing
// wait, then unconfirmed revocations, then a deadline that passed meanwhile.
// `server_ended` tells that the server ended before any stop signal.
boost::asio::awaitable<Result<void>> shut_down_tasks(LifecycleTasks tasks,
                                                     std::shared_ptr<DaemonState> state,
                                                     bool server_ended, const Clock& clock);

}  // namespace brackwen::daemon
