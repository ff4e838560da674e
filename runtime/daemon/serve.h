// The serve lifecycle: everything between the Daemon's start and its exit.
//
// Threads. The Daemon runs one main io_context on several threads; the
// lifecycle, the accept loop, the background sync, the reconcile loop and
// every call to the remote service run there. Each local connection is served
// on one of ConnectionThreads' single-threaded loops, which it never leaves:
// reading the request, the dispatcher and writing the answer run on one
// thread, which is what keeps a local round trip close to the cost of the
// socket. Neither kind of loop may block: every SQLite call and store lock
// goes through the store gateway onto the blocking pool (kBlockingThreads
// threads), and so does every other wait on a disk or a child: the saved
// session's reads and lock, the model files, and the start and the end of
// every worker process. Debug builds assert it in each platform operation
// that waits. Child processes are forked by the one spawner thread of the
// platform layer, at the pool's request.
#pragma once

#include <chrono>
#include <filesystem>

#include "local-ipc/base/result.h"

namespace brackwen::daemon {

inline constexpr auto kReconcilePeriod = std::chrono::seconds(3);

// Builds the multi-threaded runtime, runs the lifecycle on it until SIGINT or
// SIGTERM (or the server's end), shuts down under the deadline and returns
// the outcome.
Result<void> run_daemon(const std::filesystem::path& state_dir);

}  // namespace brackwen::daemon
