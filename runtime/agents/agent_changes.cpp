/*
 * Changes an Agent connection in coroutines that move between the remote service, blocking store
 * work run through the gateway, and a worker process. Confirmation yields a ConfirmedConnection,
 * whose origin, owner and connection id name the target of the settings and removal paths. The
 * settings path reads the removal records that the removal path writes, so a connection once
 * recorded as revoked gets no further `set`. Removal runs in a fixed order: the records first,
 * then the running worker, the roster, the `detach` command, and last the detached mark.
 */
#include "runtime/agents/agent_changes.h"

#include <nlohmann/json.hpp>

#include "local-ipc/worker_protocol.h"
#include "runtime/agents/agent_store.h"
#include "runtime/agents/deadline.h"
#include "runtime/agents/held_roster.h"
#include "runtime/agents/removed_connections.h"
#include "runtime/agents/worker_runner.h"
#include "runtime/projection/reset.h"
#include "runtime/projection/store.h"

namespace brackwen::agents {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using projection::ProjectionStore;

namespace {

// The only output of `set` that names a lost race: the word and one newline.
constexpr std::string_view kSettingsChanged = "settings_changed\n";

}  // namespace

asio::awaitable<Result<ConfirmedConnection, AgentsError>> confirm_connection(
    std::shared_ptr<AgentsState> agents, projection::StoreGateway store, RemoteContext context,
    ConfirmKind kind, std::string connection_id) {
  const Clock& clock = agents->clock();
  // The limit is one point on the steady clock, fixed before the await, so it covers the
  // confirmation as a whole and not each step of it.
  auto confirming =
      within_deadline(confirm_connection_revoked(context, kind, std::move(connection_id), clock),
                      clock, clock.now_steady() + kRemoteDeadline);
  auto confirmed = co_await std::move(confirming);
  if (!confirmed.ok() && confirmed.error().code == AgentsErrorCode::kUnauthorized) {
    // The Human's credential is no longer good: its cached profile goes.
    auto resetting = store.run([&](ProjectionStore& db) -> Result<void, AgentsError> {
      (void)projection::reset_profile_target(db, context.principal, std::nullopt);
      // Success is reported even when the reset failed, and the await below drops its result too,
      // so a store failure does not replace the remote kUnauthorized answer.
      return {};
    });
    (void)co_await std::move(resetting);
  }
  co_return confirmed;
}

// Turns an exit status and its output into one answer, falling back to unconfirmed: status 9 lies
// above the last known status, 7, so it has no meaning and ends there.
Result<Json, AgentsError> settings_outcome(std::uint32_t exit_code, const std::string& output) {
  const AgentsError unconfirmed(AgentsErrorCode::kAgentSettingsUnconfirmed);
  const auto meaning = ipc::worker_exit_from_status(exit_code);
  if (!meaning) return fail(unconfirmed);
  switch (*meaning) {
    case ipc::WorkerExit::kSuccess: {
      // With exceptions switched off, malformed text comes back as a discarded value. The worker
      // reported success but its answer cannot be read, so the result is unconfirmed.
      Json value = Json::parse(output, nullptr, false);
      if (value.is_discarded()) return fail(unconfirmed);
      return value;
    }
    case ipc::WorkerExit::kFailure:
      // The match is exact, newline included; any other output with status 1 leaves open whether
      // the worker acted.
      if (output == kSettingsChanged) return fail(AgentsError(AgentsErrorCode::kSettingsChanged));
      return fail(unconfirmed);
    case ipc::WorkerExit::kRejected:
      return fail(AgentsError(AgentsErrorCode::kInvalidAgentSettings));
    case ipc::WorkerExit::kConnectionNotFound:
      return fail(AgentsError(AgentsErrorCode::kAgentNotManaged));
    default:  // statuses only `manage` gives
      return fail(unconfirmed);
  }
}

asio::awaitable<Result<Json, AgentsError>> apply_agent_settings(std::shared_ptr<AgentsState> agents,
                                                                projection::StoreGateway store,
                                                                ConfirmedConnection connection,
                                                                std::string settings) {
  const AgentsError not_found(AgentsErrorCode::kConnectionNotFound);
  // This check takes no database handle, so a known revocation is answered without a gateway hop.
  if (agents->removed().has_revocation(connection.api_origin, connection.connection_id)) {
    co_return fail(not_found);
  }
  auto looking = store.run([&](ProjectionStore& db) {
    return connection_tombstoned(db, connection.api_origin, connection.connection_id);
  });
  auto tombstoned = co_await std::move(looking);
  if (!tombstoned.ok()) co_return fail(std::move(tombstoned).error());
  if (*tombstoned) co_return fail(not_found);
  std::vector<std::string> args =
      worker_arguments(ipc::WorkerCommand::kSet, {connection.api_origin, connection.connection_id});
  auto ran = co_await run_worker_command(agents->blocking(), agents->launcher(), std::move(args),
                                         std::move(settings));
  // A run that failed does not tell whether `set` took effect, so the answer is unconfirmed and
  // not a refusal.
  if (!ran.ok()) co_return fail(AgentsError(AgentsErrorCode::kAgentSettingsUnconfirmed));
  co_return settings_outcome(ran->exit_code, ran->output);
}

asio::awaitable<Result<void, AgentsError>> remove_confirmed_agent(
    std::shared_ptr<AgentsState> agents, projection::StoreGateway store,
    ConfirmedConnection connection) {
  agents->assert_agents_lock_held();
  const AgentsError incomplete(AgentsErrorCode::kAgentRemovalIncomplete);
  // These refer into `connection`, which the coroutine frame owns, so they stay valid across the
  // awaits and inside the lambdas below.
  const std::string& origin = connection.api_origin;
  const std::string& id = connection.connection_id;
  auto recording = store.run([&](ProjectionStore& db) -> Result<void, AgentsError> {
    // The caller's hold of the Agents lock lasts across this hop.
    agents->assert_agents_lock_held();
    // Both records are attempted before either result is looked at; if one fails, the call ends
    // with the worker's handle still in the registry.
    auto revoked = agents->removed().record(db, RemovalKey::revocation(origin, id));
    auto removed =
        agents->removed().record(db, RemovalKey::removal(origin, connection.owner_id, id));
    if (!revoked.ok() || !removed.ok()) return fail(incomplete);
    // Dropping the handle closes the worker's input and kills its group,
    // which waits on the children: here on the pool, in the same hop.
    agents->registry().workers.erase({origin, id});
    return {};
  });
  auto recorded = co_await std::move(recording);
  if (!recorded.ok()) co_return fail(std::move(recorded).error());

  // Reached only after both records succeeded; without a held roster there is nothing to drop.
  agents->edit_roster([&](std::optional<records::Inventory>& roster) {
    if (roster) drop_connection_from_status(*roster, origin, id);
  });

  std::vector<std::string> args = worker_arguments(ipc::WorkerCommand::kDetach, {origin, id});
  auto detached = co_await run_worker_command(agents->blocking(), agents->launcher(),
                                              std::move(args), std::nullopt);
  // The records made above stay in place on this path, and the tombstone is not marked detached.
  if (!detached.ok() || !detached->succeeded()) co_return fail(incomplete);
  auto marking = store.run([&](ProjectionStore& db) {
    return mark_removal_detached(db, origin, connection.owner_id, id);
  });
  auto marked = co_await std::move(marking);
  co_return marked;
}

}  // namespace brackwen::agents
