// `run`: serves one managed Agent until the Daemon closes the worker's
// standard input. The run loads and checks the Agent's entry, proves its
// identity with the service (raced against the stop) and hands over to the
// inbox loop. The identity check, the loop and the closing step come in as
// seams, which the program's main fills with the inbox's, so that the run
// is tested without them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "worker/turn/run_seams.h"

namespace brackwen::worker {

// How long the closing step of a run may take once the loop has ended.
inline constexpr std::chrono::milliseconds kFinishRunDeadline{750};

// The run body on the calling thread's io_context; `stop` is fired by the
// standard-input watcher (or a test).
boost::asio::awaitable<RunResult<void>> run_managed_agent(std::string root_path, std::string origin,
                                                          std::string connection_id,
                                                          net::StopSignal& stop, RunSeams seams);

// Checks the origin, runs one io_context on this thread with a detached
// watcher thread that reads standard input to its end and then fires the
// stop, and returns the run body's result.
RunResult<void> run_worker(const std::string& root_path, std::string_view origin,
                           std::string_view connection_id, const RunSeams& seams);

}  // namespace brackwen::worker
