// `set`: the six user-editable settings of one managed Agent.
#pragma once

#include <string_view>

#include "worker/registry/state_root.h"
#include "worker/turn/manage_failure.h"

namespace brackwen::worker {

// Checks the update, finds the entry under "status.lock", refuses a change
// made against settings that are no longer stored (`changed`), and rewrites
// the file with the new settings and a raised revision under the Agent's
// reply lock. Settings equal to the stored ones are returned without a write.
ManageResult<StateJson> set_agent_settings(const StateRoot& root, std::string_view origin,
                                           std::string_view connection_id,
                                           std::string_view request);

}  // namespace brackwen::worker
