// A running `run` worker: one per runnable Agent connection. Its standard
// input is a pipe the Daemon never writes; closing it asks the worker to
// stop. Destroying the handle kills the worker's whole group.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "local-ipc/platform/child_process.h"
#include "local-ipc/platform/process_id.h"
#include "local-ipc/platform/unique_fd.h"
#include "runtime/agents/agents_error.h"
#include "runtime/agents/worker_launcher.h"

namespace brackwen::agents {

class WorkerHandle {
 public:
  explicit WorkerHandle(ipc::ChildInJob child);

  ipc::ProcessId pid() const { return child_.pid(); }
  // False once the Daemon asked the worker to stop.
  bool running() const { return static_cast<bool>(stdin_); }
  // Closes the standard-input pipe; a pipe already closed stays closed.
  void close_stdin() { stdin_.reset(); }
  // Whether the process has ended; none when that cannot be asked.
  std::optional<bool> has_exited();
  // Ends every process of the worker's group.
  void kill() { (void)ipc::kill_job_processes(child_); }
  // Waits (without holding a thread) until the process has ended or
  // `deadline` passed on `clock`; false on a deadline or a failed wait.
  boost::asio::awaitable<bool> wait_until(const Clock& clock, Clock::SteadyTime deadline);

 private:
  ipc::ChildInJob child_;
  ipc::UniqueFd stdin_;
};

// Starts `run <api_origin> <connection_id>`: standard input a fresh pipe kept
// open, standard output and error the null device, no deadline.
Result<WorkerHandle, AgentsError> start_worker_run(const WorkerLauncher& launcher,
                                                   const std::string& api_origin,
                                                   const std::string& connection_id);

}  // namespace brackwen::agents
