/*
 * Proves that a managed Agent's local binding and its remote grant still agree, fully for
 * workspace access and more lightly for manage actions. Both checks first ask the remote service
 * for the owner, because the binding is looked up by origin, owner and Agent id. The binding then
 * gives the connection id with which the grant is found and local removals are searched. The steps
 * depend on each other in that order, and the first one that fails ends the check with its own
 * error.
 */
#include "runtime/agents/managed_checks.h"

#include <variant>

#include "local-ipc/identifiers.h"
#include "local-ipc/worker_protocol.h"
#include "runtime/agents/agent_store.h"
#include "runtime/agents/enrollment_files.h"
#include "runtime/agents/grant_checks.h"
#include "runtime/agents/removed_connections.h"
#include "runtime/projection/store.h"

namespace brackwen::agents {

namespace asio = boost::asio;
using projection::ProjectionStore;

namespace {

json::Timestamp now_of(const Clock& clock) {
  return json::Timestamp::from_sys_time(clock.now_utc());
}

using FoundBinding = Result<std::optional<records::ManagedBinding>, AgentsError>;

// The worker's file is read in the same hop as the store, on the pool.
asio::awaitable<FoundBinding> binding_of(const projection::StoreGateway& store,
                                         const std::string& origin, const std::string& owner,
                                         const std::string& agent_id) {
  // The lambda and this coroutine hold only references, so the store and the strings must outlive
  // the await. Both callers await the call in the same expression, which keeps their locals alive.
  auto finding = store.run([&](ProjectionStore& db) -> FoundBinding {
    auto state_dir = store_state_dir(db);
    if (!state_dir.ok()) return fail(std::move(state_dir).error());
    return read_managed_binding(*state_dir, origin, owner, agent_id);
  });
  auto found = co_await std::move(finding);
  co_return found;
}

asio::awaitable<Result<bool, AgentsError>> removed_in(const std::shared_ptr<AgentsState>& agents,
                                                      const projection::StoreGateway& store,
                                                      const std::string& origin,
                                                      const std::string& connection_id) {
  // The answer draws on the removals held in memory as well as on the store, so both are handed
  // over.
  auto asking = store.run([&](ProjectionStore& db) {
    return is_connection_removed(agents->removed(), db, origin, connection_id);
  });
  auto removed = co_await std::move(asking);
  co_return removed;
}

}  // namespace

asio::awaitable<Result<GrantProof, AgentsError>> check_enrollment_grant(
    std::shared_ptr<AgentsState> agents, projection::StoreGateway store, RemoteContext context,
    SessionGuard guard, records::AccessTarget target) {
  // `context` is a by-value parameter and lives in the coroutine frame, so this reference stays
  // valid across every suspension below.
  const std::string& origin = context.principal.origin;
  auto owner = co_await fetch_agent_status(context);
  if (!owner.ok()) co_return fail(std::move(owner).error());
  const std::string* id = nullptr;
  const records::AccessTarget::Expected* expected = nullptr;
  // A `Current` target gives just the Agent id and accepts whatever binding exists. An `Expected`
  // target also carries the connection and revision the caller relies on, and `expected` stays
  // null for the first form.
  if (auto* current = std::get_if<records::AccessTarget::Current>(&target.form)) {
    id = &current->id;
  } else {
    expected = &std::get<records::AccessTarget::Expected>(target.form);
    id = &expected->id;
  }
  auto binding = co_await binding_of(store, origin, *owner, *id);
  if (!binding.ok()) co_return fail(std::move(binding).error());
  // For an `Expected` target a missing binding is also a change of settings, not a missing
  // connection. A caller that expects revision 4 while the file holds 5 gets kSettingsChanged,
  // even if the connection is the same.
  if (expected) {
    if (!*binding || (*binding)->connection_id != expected->connection_id ||
        (*binding)->revision != expected->expected_revision) {
      co_return fail(AgentsError(AgentsErrorCode::kSettingsChanged));
    }
  } else if (!*binding) {
    co_return fail(AgentsError(AgentsErrorCode::kConnectionNotFound));
  }
  const records::ManagedBinding& bound = **binding;
  auto grant = co_await find_connection_grant(context, bound.connection_id);
  if (!grant.ok()) co_return fail(std::move(grant).error());
  if (!*grant) co_return fail(AgentsError(AgentsErrorCode::kConnectionNotFound));
  const AgentsError revoked(AgentsErrorCode::kAgentGrantRevoked);
  if ((*grant)->revoked_at) co_return fail(revoked);
  // The remote grant can still look live after a removal was recorded locally, so the local record
  // is asked too and gives the same error as a revoked grant.
  auto removed = co_await removed_in(agents, store, origin, bound.connection_id);
  if (!removed.ok()) co_return fail(std::move(removed).error());
  if (*removed) co_return fail(revoked);
  // The session is checked after the remote calls and store reads, so a change during those awaits
  // still stops the proof. The expiry it returns is needed for the deadline below.
  auto expiry = co_await check_session_unchanged(agents->blocking(), guard, agents->clock());
  if (!expiry.ok()) co_return fail(std::move(expiry).error());
  const json::Timestamp session_expiry = json::Timestamp::from_sys_time(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(*expiry));
  auto until = publish_deadline(**grant, session_expiry, now_of(agents->clock()));
  if (!until.ok()) co_return fail(std::move(until).error());
  const AgentsError mismatch(AgentsErrorCode::kAgentGrantMismatch);
  // The binding's ids are checked for their form before they are compared. A malformed id gives
  // the same mismatch error as one that differs from the grant.
  if (!ipc::is_prefixed_hex_id(bound.device_id, "dev_") ||
      !ipc::is_prefixed_hex_id(bound.topic_id, "topic_")) {
    co_return fail(mismatch);
  }
  // A grant without a device cannot match. That test must stay ahead of the comparison that reads
  // the device's id.
  if ((*grant)->topic_id != bound.topic_id || !(*grant)->device ||
      (*grant)->device->id != bound.device_id) {
    co_return fail(mismatch);
  }
  // `bound` refers into the local `binding`, so the proof takes a copy that outlives this frame.
  co_return GrantProof{std::move(*owner), bound, *until};
}

asio::awaitable<Result<GrantState, AgentsError>> check_enrollment_grant_state(
    std::shared_ptr<AgentsState> agents, projection::StoreGateway store, RemoteContext context,
    std::string action, std::string agent_id) {
  const std::string& origin = context.principal.origin;
  auto owner = co_await fetch_agent_status(context);
  if (!owner.ok()) co_return fail(std::move(owner).error());
  // Other actions need only the owner and leave here before any binding or grant is read, so a
  // revoked or expired grant does not block them at this point.
  if (action != ipc::manage_action_name(ipc::ManageAction::kResume)) {
    co_return GrantState{std::move(*owner), std::nullopt};
  }
  auto binding = co_await binding_of(store, origin, *owner, agent_id);
  if (!binding.ok()) co_return fail(std::move(binding).error());
  const AgentsError not_found(AgentsErrorCode::kConnectionNotFound);
  if (!*binding) co_return fail(not_found);
  const std::string connection_id = (*binding)->connection_id;
  auto grant = co_await find_connection_grant(context, connection_id);
  if (!grant.ok()) co_return fail(std::move(grant).error());
  if (!*grant) co_return fail(not_found);
  const AgentsError revoked(AgentsErrorCode::kAgentGrantRevoked);
  if ((*grant)->revoked_at) co_return fail(revoked);
  auto removed = co_await removed_in(agents, store, origin, connection_id);
  if (!removed.ok()) co_return fail(std::move(removed).error());
  if (*removed) co_return fail(revoked);
  // Revocation and removal are tested before this, so a grant that is both revoked and expired is
  // reported as revoked. Unlike check_enrollment_grant, this path compares neither device nor
  // topic and does not look at the session.
  if (auto usable = check_grant_for_agent(**grant, now_of(agents->clock())); !usable.ok()) {
    co_return fail(std::move(usable).error());
  }
  co_return GrantState{std::move(*owner), connection_id};
}

}  // namespace brackwen::agents
