// What follows a Human's revocation of an Agent connection that the remote
// service accepted: the revocation is recorded (in memory at once, then in
// the store), the held roster shows it, and the connection's worker is asked
// to stop when the Agents lock is free (else the next reconcile pass does).
#pragma once

#include <string>

#include "local-ipc/base/result.h"
#include "runtime/agents/agents_error.h"
#include "runtime/agents/agents_state.h"
#include "runtime/auth/principal.h"

namespace brackwen::agents {

// Blocking (store writes): run it on the blocking pool. The outcome is that
// of the store write; a principal that is not a Human is "actor_mismatch"
// and a malformed identifier "connection_not_found", recording nothing.
Result<void, AgentsError> record_connection_revocation(AgentsState& agents,
                                                       projection::ProjectionStore& store,
                                                       const auth::Principal& principal,
                                                       const std::string& connection_id);

}  // namespace brackwen::agents
