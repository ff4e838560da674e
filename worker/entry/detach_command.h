// `detach`: removes one managed Agent for good. The entry is paused first,
// then removed (and its id retired) once no worker serves it and no turn
// runs.
#pragma once

#include <string_view>

#include "worker/entry/agent_stop_wait.h"
#include "worker/registry/state_root.h"
#include "worker/turn/manage_failure.h"

namespace brackwen::worker {

// Success also when no entry matches. Failures are `unavailable`, `changed`
// (the entry was changed or removed by someone else meanwhile) and
// `rejected` for an origin not in canonical form.
ManageResult<void> detach_agent(const StateRoot& root, std::string_view origin,
                                std::string_view connection_id, const StopWaitOptions& wait = {});

}  // namespace brackwen::worker
