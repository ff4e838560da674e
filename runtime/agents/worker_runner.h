// Short worker commands (`roster`, `set`, `detach`, `manage`): start, feed
// at most one document on standard input, collect standard output and the
// exit code, all under one deadline counted from the start. Starting the
// worker and ending its group wait on the child, so they run on the blocking
// pool; the feeding and the wait for its exit run on the caller's loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_value.h"
#include "local-ipc/platform/child_process.h"
#include "local-ipc/worker_protocol.h"
#include "runtime/agents/agents_error.h"
#include "runtime/agents/worker_launcher.h"

namespace brackwen::agents {

inline constexpr std::chrono::seconds kWorkerCommandDeadline{15};
// The worker's largest answer is its roster, which it caps at this size; a
// child that writes more is not the worker and is killed at once.
inline constexpr std::size_t kWorkerOutputLimit = ipc::kWorkerOutputLimit;

struct WorkerOutput {
  std::uint32_t exit_code = 0;
  std::string output;  // all of standard output, in order

  bool succeeded() const {
    return ipc::worker_exit_from_status(exit_code) == ipc::WorkerExit::kSuccess;
  }
};

// Writes `input` (when present) to the child's standard input and closes it,
// then reads standard output to its end and waits for the exit; after the
// exit whatever the child left in its group is killed (on `blocking`). It
// gives no output, but "runtime_unavailable", when writing, reading or
// waiting fails, the deadline passes, more than kWorkerOutputLimit bytes
// arrive, or a signal ends the child; the child's whole group is then killed
// before this returns.
boost::asio::awaitable<Result<WorkerOutput, AgentsError>> feed_worker_and_wait(
    boost::asio::thread_pool& blocking, ipc::ChildInJob& child, std::optional<std::string> input,
    std::chrono::steady_clock::duration deadline);

// Any exit code is a result; every failure to build, start, feed or await
// the worker is "runtime_unavailable".
boost::asio::awaitable<Result<WorkerOutput, AgentsError>> run_worker_command(
    boost::asio::thread_pool& blocking, const WorkerLauncher& launcher,
    std::vector<std::string> args, std::optional<std::string> input,
    std::chrono::steady_clock::duration deadline = kWorkerCommandDeadline);

// `manage <api_origin> <owner_id>` with `request` on standard input; the
// worker's answer as a JSON value, or the local error its exit code names.
// A run that fails, times out or cannot be awaited is
// "agent_management_unconfirmed": the worker may have acted.
boost::asio::awaitable<Result<json::JsonValue, AgentsError>> run_worker_manage(
    boost::asio::thread_pool& blocking, const WorkerLauncher& launcher, std::string api_origin,
    std::string owner_id, std::string request,
    std::chrono::steady_clock::duration deadline = kWorkerCommandDeadline);

// The local error of `manage`'s exit code and standard output (the exit-code
// and error-name table); none for exit 0.
std::optional<AgentsError> manage_exit_error(std::uint32_t exit_code, std::string_view output);

}  // namespace brackwen::agents
