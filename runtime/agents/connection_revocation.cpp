/*
 * Applies one revocation synchronously and reports the result of the store write last, after the
 * local effects.
 */
#include "runtime/agents/connection_revocation.h"

#include "local-ipc/identifiers.h"
#include "runtime/agents/held_roster.h"

namespace brackwen::agents {

Result<void, AgentsError> record_connection_revocation(AgentsState& agents,
                                                       projection::ProjectionStore& store,
                                                       const auth::Principal& principal,
                                                       const std::string& connection_id) {
  if (principal.kind != ipc::TokenKind::kHuman) {
    return fail(AgentsError(AgentsErrorCode::kActorMismatch));
  }
  if (!ipc::is_prefixed_hex_id(connection_id, "agtc_")) {
    return fail(AgentsError(AgentsErrorCode::kConnectionNotFound));
  }
  // The outcome is kept rather than checked here, so a failed store write still lets the roster
  // and worker steps run.
  auto recorded =
      agents.removed().record(store, RemovalKey::revocation(principal.origin, connection_id));
  agents.edit_roster([&](std::optional<records::Inventory>& roster) {
    if (roster) mark_connection_revoked(*roster, principal.origin, connection_id);
  });
  // A single try, never a wait: a flow may hold this lock across long waits, and this thread would
  // be stuck behind it.
  if (auto hold = agents.agents_lock().try_acquire()) {
    agents.assert_agents_lock_held();
    auto& workers = agents.registry().workers;
    if (auto it = workers.find({principal.origin, connection_id}); it != workers.end()) {
      it->second.handle.close_stdin();
    }
  }
  return recorded;
}

}  // namespace brackwen::agents
