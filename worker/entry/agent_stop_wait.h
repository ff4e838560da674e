// Waiting, after an entry was paused, until no worker serves the Agent and no
// turn runs: its worker lock and turn lock both free. Each round takes
// "status.lock" and checks that the entry is still the one it paused; the
// lock is never held across the pause between rounds, so other commands and
// the roster can run meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "local-ipc/clock.h"
#include "worker/registry/lock_file.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/state_root.h"
#include "worker/turn/manage_failure.h"

namespace brackwen::worker {

inline constexpr std::chrono::seconds kAgentStopDeadline{10};
inline constexpr std::chrono::milliseconds kAgentStopRound{25};

struct StopWaitOptions {
  std::chrono::nanoseconds deadline = kAgentStopDeadline;
  std::chrono::nanoseconds round = kAgentStopRound;
  const Clock* clock = &SystemClock::instance();
};

// Called under "status.lock" each round with the entries: ok(true) when the
// Agent's locks may be tried, or the failure that ends the wait.
using StopWaitCheck = std::function<ManageResult<void>(const std::vector<ManagedEntry>& entries)>;

// Both locks taken: `on_stopped` runs under "status.lock" with the entries
// and the two locks held (detach writes there), then everything is released.
using StopWaitFinish = std::function<ManageResult<void>(std::vector<ManagedEntry>& entries)>;

ManageResult<void> wait_agent_stopped(const StateRoot& root, const std::string& id,
                                      const StopWaitCheck& check, const StopWaitFinish& on_stopped,
                                      const StopWaitOptions& options = {});

}  // namespace brackwen::worker
