// What tests of worker/entry reach for beyond its interface.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "local-ipc/net/stop_signal.h"
#include "worker/turn/run_seams.h"

namespace brackwen::worker {

// Seams of a run with nothing behind them: the check passes, the loop only
// waits for the stop and the closing step does nothing.
inline RunSeams idle_run_seams() {
  RunSeams seams;
  seams.check_status = [](const RunContext&) -> boost::asio::awaitable<RunResult<void>> {
    co_return RunResult<void>{};
  };
  seams.loop = [](const RunContext&, const RunIdentifiers&, net::StopSignal& stop,
                  RunLoopState&) -> boost::asio::awaitable<RunResult<void>> {
    co_await stop.wait();
    co_return RunResult<void>{};
  };
  seams.finish = [](const RunContext&, RunLoopState&) -> boost::asio::awaitable<void> {
    co_return;
  };
  return seams;
}

}  // namespace brackwen::worker
