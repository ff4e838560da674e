// The gate in front of the projection's cached reads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "local-ipc/base/result.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/local_error.h"
#include "runtime/projection/store.h"

namespace brackwen::daemon {

// Marks a Human's cached "/v1/agent/connections" page with the Daemon's own
// "hidden" and "revoked_at" for each Agent connection.
Result<void, LocalError> annotate_agent_connection_items(projection::ProjectionStore& store,
                                                         const auth::Principal& principal,
                                                         const std::string& owner_id,
                                                         nlohmann::json& page);

}  // namespace brackwen::daemon
