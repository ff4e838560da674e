// `run`: serves one managed Agent until the Daemon closes the worker's
// standard input. The run loads and checks the Agent's entry, proves its
// identity with the service (raced against the stop) and hands over to the
// inbox loop. The identity check and the loop come in as a pair of seams, so
// that the run can be exercised and shipped before the loop exists.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "worker/entry/run_context.h"

namespace brackwen::worker {

// The stop of a run: fired once, from any thread, when standard input ends.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Safe from any thread; later calls do nothing.
  void fire();
  bool fired() const;
  // Completes once the signal has fired (at once when it already has); may
  // be cancelled by the awaitable operators that race it.
  boost::asio::awaitable<void> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct RunSeams {
  // Proves the Agent's identity and scopes with the service.
  std::function<boost::asio::awaitable<RunResult<void>>(const RunContext&)> check_status;
  // Serves the Agent until `stop` fires or the loop fails.
  std::function<boost::asio::awaitable<RunResult<void>>(const RunContext&, const RunIdentifiers&,
                                                        StopSignal& stop)>
      loop;
};

// The pair that ships until the inbox loop lands: the check passes and the
// loop only waits for the stop.
RunSeams idle_run_seams();

// The run body on the calling thread's io_context; `stop` is fired by the
// standard-input watcher (or a test).
boost::asio::awaitable<RunResult<void>> run_managed_agent(std::string root_path, std::string origin,
                                                          std::string connection_id,
                                                          StopSignal& stop, RunSeams seams);

// Checks the origin, runs one io_context on this thread with a detached
// watcher thread that reads standard input to its end and then fires the
// stop, and returns the run body's result.
RunResult<void> run_worker(const std::string& root_path, std::string_view origin,
                           std::string_view connection_id, const RunSeams& seams);

// Reads `fd` to its end, discarding the bytes; a read error counts as the
// end.
void drain_until_closed(int fd);

}  // namespace brackwen::worker
