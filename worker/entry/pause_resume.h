// The `manage` actions "pause" and "resume": the `paused` flag of one managed
// Agent. A pause also waits until the Agent has stopped.
#pragma once

#include <string>
#include <string_view>

#include "worker/entry/agent_stop_wait.h"
#include "worker/registry/state_root.h"
#include "worker/turn/manage_failure.h"
#include "worker/types/manage_request.h"

namespace brackwen::worker {

struct PauseResumeRequest {
  management::ManageAction action;
  std::string id;
};

// The strict read of a pause or resume request: at most 16,384 bytes, an
// object, no member of the request or its options set but `options.id`,
// which must be an Agent id. Anything else: rejected.
ManageResult<PauseResumeRequest> read_manage_request(std::string_view bytes);

// The first entry with this exact `apiOrigin`, `senderId` and `id`.
std::optional<std::size_t> find_owned_entry(const std::vector<ManagedEntry>& entries,
                                            std::string_view origin, std::string_view owner_id,
                                            std::string_view id);

// Whether a legacy job record of the Agent still holds session state that a
// resume would strand: unavailable when it does or cannot be read.
ManageResult<void> check_legacy_workspace(const StateRoot& root, std::string_view id,
                                          const ManagedConfig& entry);

// Returns JSON null on success.
ManageResult<StateJson> pause_resume_agent(const StateRoot& root, std::string_view origin,
                                           std::string_view owner_id, std::string_view bytes,
                                           const StopWaitOptions& wait = {});

}  // namespace brackwen::worker
