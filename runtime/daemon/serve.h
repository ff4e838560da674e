// The serve lifecycle: everything between the Daemon's start and its exit.
#pragma once

#include <chrono>
#include <filesystem>

#include "local-ipc/result.h"
#include "runtime/daemon/daemon_main.h"

namespace brackwen::daemon {

inline constexpr auto kShutdownDeadline = std::chrono::seconds(8);
inline constexpr auto kDrainGrace = std::chrono::seconds(3);
inline constexpr auto kReconcilePeriod = std::chrono::seconds(3);
// Workers still running this long before the shutdown deadline are killed.
inline constexpr auto kWorkerStopGrace = std::chrono::seconds(2);

inline constexpr char kShutdownNotDrained[] = "Daemon shutdown did not drain safely";
inline constexpr char kServerExited[] = "Daemon server exited before shutdown";
inline constexpr char kDeadlineElapsed[] = "Daemon shutdown deadline elapsed";
inline constexpr char kWorkerWaitFailed[] = "Daemon shutdown could not await an Agent worker";
inline constexpr char kRevocationsUnconfirmed[] =
    "Daemon shutdown could not confirm that revocations were persisted";

// Builds the multi-threaded runtime, runs the lifecycle on it until SIGINT or
// SIGTERM (or the server's end), shuts down under the deadline and returns
// the outcome.
Result<void, DaemonFailure> run_daemon(const std::filesystem::path& state_dir);

}  // namespace brackwen::daemon
