// What a run hands over to the Agent Inbox once the Agent's entry checked
// out: the identity check with the service, the inbox loop and the closing
// step. The inbox module fills them; whatever the check obtains (the Agent
// API client) the three keep among themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "local-ipc/clock.h"
#include "local-ipc/net/stop_signal.h"
#include "worker/turn/run_context.h"

namespace brackwen::worker {

// Passed from the loop to the closing step.
struct RunLoopState {
  // When presence is next published. It starts at the clock's zero, which
  // every clock has passed, so the loop publishes at once on whichever clock
  // its host runs, and the run itself never reads the time.
  Clock::SteadyTime presence_due{};
  // The raw text of the event whose reply preparation is held.
  std::optional<std::string> pending_preparation;
};

struct RunSeams {
  // Proves the Agent's identity and scopes with the service.
  std::function<boost::asio::awaitable<RunResult<void>>(const RunContext&)> check_status;
  // Serves the Agent until `stop` fires (success) or a pass fails for good.
  std::function<boost::asio::awaitable<RunResult<void>>(const RunContext&, const RunIdentifiers&,
                                                        net::StopSignal& stop, RunLoopState&)>
      loop;
  // Releases a held preparation and writes the offline view. The run bounds
  // it and ignores how it ends.
  std::function<boost::asio::awaitable<void>(const RunContext&, RunLoopState&)> finish;
};

}  // namespace brackwen::worker
