// Which Agents route a local request is, decided before any work is done.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/local_error.h"
#include "runtime/daemon/local_request.h"

namespace brackwen::daemon {

// A body of the Agents and managed-Agents routes must arrive whole this
// soon; its size is held to the route row's limit (route_table.cpp).
inline constexpr std::chrono::seconds kAgentBodyDeadline{3};

enum class AgentsRoute { kList, kInspector, kSettings, kHide, kRemove };

struct AgentsRouteMatch {
  AgentsRoute kind;
  std::string connection_id;  // empty for the list and the inspector
};

// GET "/local/v1/agents" (list) and ".../inspector"; PUT (settings), POST
// ".../hide" (hide) and DELETE (remove) on "/local/v1/agents/" followed by
// an "agtc_" identifier, the last three only without the local-read header.
// A target with a query, even a bare "?", matches nothing.
std::optional<AgentsRouteMatch> classify_agents_route(const LocalRequest& request);

// The action word of POST "/local/v1/managed-agents/<action>", or the
// refusal: 404 "not_found" for another path, method or a query; 403
// "actor_mismatch" unless a Human calls expecting "human" without a local
// read; 400 "agent_management_rejected" for an API origin with a path.
Result<std::string, LocalError> classify_managed_agents_route(const LocalRequest& request,
                                                              const auth::Principal& principal);

// The JSON media type in a "content-type" that occurs once and is visible
// text; else 415 "invalid_content_type".
Result<void, LocalError> require_json_content_type(const LocalRequest& request);

}  // namespace brackwen::daemon
