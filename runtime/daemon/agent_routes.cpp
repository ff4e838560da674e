// The Agents routes and the managed-Agents routes of the local API: the
// caller checks and the request bodies here, the work in runtime/agents.
#include <nlohmann/json.hpp>

#include "local-ipc/identifiers.h"
#include "local-ipc/json/timestamp.h"
#include "local-ipc/local_api.h"
#include "local-ipc/session.h"
#include "local-ipc/run_blocking.h"
#include "local-ipc/worker_protocol.h"
#include "runtime/agents/agent_changes.h"
#include "runtime/agents/agent_list.h"
#include "runtime/agents/agent_store.h"
#include "runtime/agents/deadline.h"
#include "runtime/agents/enrollment.h"
#include "runtime/agents/grant_checks.h"
#include "runtime/agents/held_roster.h"
#include "runtime/agents/managed_checks.h"
#include "runtime/agents/session_guard.h"
#include "runtime/agents/worker_runner.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/agent_route_classes.h"
#include "runtime/daemon/error_status.h"
#include "runtime/daemon/json_body.h"
#include "runtime/daemon/permit.h"
#include "runtime/daemon/request_checks.h"
#include "runtime/daemon/routes.h"
#include "runtime/projection/reset.h"
#include "runtime/projection/store.h"
#include "runtime/records/access.h"
#include "runtime/records/enrollment_request.h"
#include "runtime/records/settings_update.h"

namespace brackwen::daemon {

namespace asio = boost::asio;

namespace {

LocalError to_local(agents::AgentsError error) { return agents_error_to_local(std::move(error)); }

// Closes a route that answers with JSON: the value is moved out unchanged, and an Agents error is
// mapped to its local form.
ValueResult to_value(Result<nlohmann::ordered_json, agents::AgentsError> result) {
  if (!result.ok()) return fail(to_local(std::move(result).error()));
  return std::move(result).value();
}

// The expected actor, when named, must be a single "human"; the inspector
// requires it.
bool expects_human(const LocalRequest& request, bool required) {
  // An absent header passes only where it is optional. Once present it must be right, so a wrong
  // value is refused on the optional routes too.
  if (!request.has_header(ipc::kExpectActorHeader)) return !required;
  return header_text(request, ipc::kExpectActorHeader) == "human";
}

LocalError rejected() { return LocalError("agent_management_rejected", 400); }
// Answers both a lock that was not obtained and a worker answer that does not match the request.
LocalError unconfirmed() { return LocalError("agent_management_unconfirmed", 502); }

// The enrollment flow behind its Agents lock, all of it under the flow's
// deadline.
asio::awaitable<Result<nlohmann::ordered_json, agents::AgentsError>> enroll_locked(
    std::shared_ptr<agents::AgentsState> state, projection::StoreGateway store,
    agents::RemoteContext context, agents::EnrollmentStart start) {
  // The hold is a local of this coroutine, so the lock stays taken until the enrollment has
  // finished. The wait for it happens inside this coroutine and therefore uses up the caller's
  // deadline as well.
  auto hold = co_await acquire_permit(state->agents_lock());
  if (!hold) co_return fail(agents::management_unconfirmed());
  auto enrolled = co_await agents::run_agent_enrollment(state, std::move(store), std::move(context),
                                                        std::move(start));
  co_return enrolled;
}

// The settings body, read and written again in the one form the worker
// reads.
asio::awaitable<Result<std::string, LocalError>> settings_input(const LocalRequest& request,
                                                                std::uint64_t body_limit) {
  auto body = co_await read_json_body(request, body_limit, kAgentBodyDeadline);
  if (!body.ok()) co_return fail(std::move(body).error());
  auto update = records::read_settings_update(*body);
  // A body that parses as JSON but is not a valid settings update gets this same code. Failing to
  // write the accepted update back is answered as a 500 below, since the caller's input was
  // already found good.
  if (!update.ok()) co_return fail(LocalError("invalid_json", 400));
  auto written = records::write_agent_settings(*update);
  if (!written.ok()) co_return fail(LocalError("cache_error", 500));
  co_return std::move(*written);
}

// The three write routes, under the Agents lock from after the body until
// the answer.
asio::awaitable<ValueResult> serve_agent_change(DaemonState& state, const LocalRequest& request,
                                                const auth::Principal& principal,
                                                const AgentsRouteMatch& route,
                                                std::uint64_t body_limit) {
  std::string settings;
  // Only settings carries a body. It is read before the lock is taken, because it may take up to
  // three seconds to arrive and would hold up the other changes meanwhile.
  if (route.kind == AgentsRoute::kSettings) {
    auto input = co_await settings_input(request, body_limit);
    if (!input.ok()) co_return fail(std::move(input).error());
    settings = std::move(*input);
  }
  auto hold = co_await acquire_permit(state.agents->agents_lock());
  if (!hold) co_return fail(LocalError("agent_management_unconfirmed", 502));
  // The list and the inspector were answered before this function is called, so a route that is
  // neither hide nor remove is settings.
  agents::ConfirmKind kind = agents::ConfirmKind::kSettings;
  if (route.kind == AgentsRoute::kHide) kind = agents::ConfirmKind::kHide;
  if (route.kind == AgentsRoute::kRemove) kind = agents::ConfirmKind::kRemove;
  agents::RemoteContext context{state.http, principal};
  // Confirmed while the lock is held. Each case below then acts on the confirmed connection and
  // not on the bare id from the path.
  auto confirmed = co_await agents::confirm_connection(state.agents, state.store, context, kind,
                                                       route.connection_id);
  if (!confirmed.ok()) co_return fail(to_local(std::move(confirmed).error()));
  switch (route.kind) {
    case AgentsRoute::kSettings: {
      auto applied = co_await agents::apply_agent_settings(
          state.agents, state.store, std::move(*confirmed), std::move(settings));
      co_return to_value(std::move(applied));
    }
    case AgentsRoute::kHide: {
      // The lambda borrows this connection by reference. That holds because confirmed lives in the
      // coroutine's frame, which outlasts the wait for the store.
      const agents::ConfirmedConnection& c = *confirmed;
      auto hiding = state.store.run([&](projection::ProjectionStore& db) {
        return agents::hide_agent_connection(db, c.api_origin, c.owner_id, c.connection_id);
      });
      auto hidden = co_await std::move(hiding);
      if (!hidden.ok()) co_return fail(to_local(std::move(hidden).error()));
      // A default-constructed value is JSON null: hiding has nothing to report beyond success.
      co_return nlohmann::ordered_json();
    }
    // Stands for remove. A new changing route needs its own case here and its own ConfirmKind
    // above, or it would remove the agent.
    default: {
      auto removed =
          co_await agents::remove_confirmed_agent(state.agents, state.store, std::move(*confirmed));
      if (!removed.ok()) co_return fail(to_local(std::move(removed).error()));
      co_return nlohmann::ordered_json();
    }
  }
}

// Workspace access, under the Agents lock (waited for at most 6 seconds)
// and the Human session's lock.
asio::awaitable<ValueResult> serve_access(DaemonState& state, const auth::Principal& principal,
                                          std::optional<std::filesystem::path> config_dir,
                                          records::AccessRequest access) {
  // Null when the request has the Current form. Otherwise it points into access, which this
  // coroutine owns, so access must not be moved from while expected is still in use further down.
  const auto* expected = std::get_if<records::AccessTarget::Expected>(&access.options.form);
  if (expected && !ipc::is_prefixed_hex_id(expected->connection_id, "agtc_")) {
    co_return fail(rejected());
  }
  if (access.mode != agents::kReadOnlyAccess) co_return fail(rejected());
  // Without a config directory there is no session to capture, so this is answered as a changed
  // session.
  if (!config_dir) co_return fail(LocalError("session_changed", 409));
  const Clock& clock = state.agents->clock();
  asio::thread_pool& blocking = state.agents->blocking();
  // Captured before the wait for the Agents lock and passed to lock_unchanged_session after it, so
  // that a session replaced during the wait is noticed. The same guard also goes into the grant
  // check.
  auto guard = co_await agents::capture_session_guard(blocking, *config_dir, principal, clock);
  if (!guard.ok()) co_return fail(to_local(std::move(guard).error()));
  auto hold = co_await acquire_before(state.agents->agents_lock(),
                                      clock.now_steady() + agents::kRemoteDeadline, clock);
  if (!hold) co_return fail(unconfirmed());
  // Taken after the Agents lock and held with it until the return; as locals, the two are released
  // in reverse order. Other code that needs both must take them in this order, or the two could
  // wait on each other.
  auto session_lock = co_await agents::lock_unchanged_session(blocking, *guard, clock);
  if (!session_lock.ok()) co_return fail(to_local(std::move(session_lock).error()));
  agents::RemoteContext context{state.http, principal};
  // The time limit starts afresh here: after a lock wait of 5 seconds, the grant check still has
  // its full 6.
  auto proving = agents::within_deadline(
      agents::check_enrollment_grant(state.agents, state.store, context, *guard, access.options),
      clock, clock.now_steady() + agents::kRemoteDeadline);
  auto proof = co_await std::move(proving);
  if (!proof.ok()) co_return fail(to_local(std::move(proof).error()));

  std::string id =
      expected ? expected->id : std::get<records::AccessTarget::Current>(access.options.form).id;
  // The connection id and the revision come from the proof, not from the request, so the worker
  // acts on what was just checked.
  auto worker_request =
      records::write_manage_access({id, proof->binding.connection_id, proof->binding.revision},
                                   access.mode, proof->publish_before);
  if (!worker_request.ok()) co_return fail(rejected());
  auto answer =
      co_await agents::run_worker_manage(state.agents->blocking(), state.agents->launcher(),
                                         principal.origin, proof->owner, std::move(*worker_request));
  if (!answer.ok()) {
    // The caller named a particular connection, so a worker that finds nothing there means the
    // caller's picture is out of date. That is a conflict, not a missing route. With the Current
    // form the 404 passes through.
    if (expected && agents_error_status(answer.error().code) == 404)
      co_return fail(LocalError("settings_changed", 409));
    co_return fail(to_local(std::move(answer).error()));
  }
  nlohmann::ordered_json wanted = nlohmann::ordered_json::object();
  wanted["id"] = id;
  wanted["workspace_access"] = access.mode;
  const nlohmann::ordered_json& given = answer->get();
  // Both sides are converted because ordered_json compares members in order, while json sorts them
  // by key. An answer with "workspace_access" before "id" is therefore accepted, but one with an
  // extra member or another value is not.
  if (!given.is_object() || nlohmann::json(given) != nlohmann::json(wanted)) {
    co_return fail(unconfirmed());
  }
  co_return given;
}

// Resume (under the Agents lock), pause and migrate: the worker does the
// change once the owner, and for resume the grant, are confirmed.
asio::awaitable<ValueResult> serve_worker_action(DaemonState& state,
                                                 const auth::Principal& principal,
                                                 std::string action,
                                                 records::EnrollmentRequest request) {
  const records::EnrollmentOptions& options = request.options;
  // A device id is accepted only together with a connection id: a device alone is refused, while a
  // connection alone, or neither, passes. Full workspace access is refused for all of these
  // actions.
  if (options.workspace_full || (options.connection_id.empty() && !options.device_id.empty())) {
    co_return fail(rejected());
  }
  // Declared outside the branch so that for resume the lock lasts until the function returns. For
  // pause and migrate it stays empty.
  std::optional<PermitHold> hold;
  if (action == ipc::manage_action_name(ipc::ManageAction::kResume)) {
    hold = co_await acquire_permit(state.agents->agents_lock());
    if (!hold) co_return fail(unconfirmed());
  }
  const Clock& clock = state.agents->clock();
  agents::RemoteContext context{state.http, principal};
  auto checking = agents::within_deadline(
      agents::check_enrollment_grant_state(state.agents, state.store, context, action, options.id),
      clock, clock.now_steady() + agents::kRemoteDeadline);
  auto checked = co_await std::move(checking);
  if (!checked.ok()) co_return fail(to_local(std::move(checked).error()));
  // Options is a reference into request, so request is passed on here without being moved.
  auto body = records::write_manage_request(request, action, std::nullopt);
  if (!body.ok()) co_return fail(rejected());
  auto answer =
      co_await agents::run_worker_manage(state.agents->blocking(), state.agents->launcher(),
                                         principal.origin, checked->owner, std::move(*body));
  if (!answer.ok()) co_return fail(to_local(std::move(answer).error()));
  // Looked up after the worker has run, so that a removal recorded in the meantime turns the
  // answer into a refusal. Pause and migrate need this most, as they hold no Agents lock to keep a
  // removal out. Without a connection id there is nothing to look up.
  if (checked->connection_id &&
      state.agents->removed_connection_set_contains(principal.origin, *checked->connection_id)) {
    co_return fail(LocalError("agent_grant_revoked", 403));
  }
  co_return answer->get();
}

asio::awaitable<ValueResult> serve_create(DaemonState& state, const auth::Principal& principal,
                                          std::optional<std::filesystem::path> config_dir,
                                          records::EnrollmentRequest request) {
  const Clock& clock = state.agents->clock();
  // Fixed before the session file is read, so that the reading, the wait for the Agents lock and
  // the enrollment share one budget. If the reading takes a second, the enrollment has a second
  // less.
  const Clock::SteadyTime deadline = clock.now_steady() + agents::kEnrollmentDeadline;
  // It reads the session file.
  auto starting = ipc::run_blocking(state.agents->blocking(), [&] {
    // Runs on the blocking pool and borrows this coroutine's variables, which stay alive because
    // the coroutine waits for the result before going on. The request is moved from here and must
    // not be used afterwards.
    return agents::start_enrollment(std::move(request), principal, config_dir, clock);
  });
  auto start = co_await std::move(starting);
  if (!start.ok()) co_return fail(to_local(std::move(start).error()));
  auto enrolling = agents::within_deadline(
      enroll_locked(state.agents, state.store, agents::RemoteContext{state.http, principal},
                    std::move(*start)),
      clock, deadline);
  auto enrolled = co_await std::move(enrolling);
  co_return to_value(std::move(enrolled));
}

// Reads the body once and parses it by action: access has a form of its own, and the others share
// the enrollment request. In both branches the agent id is checked before any lock is taken or any
// worker is run.
asio::awaitable<ValueResult> serve_managed_action(DaemonState& state, const LocalRequest& request,
                                                  const auth::Principal& principal,
                                                  std::optional<std::filesystem::path> config_dir,
                                                  std::string action, std::uint64_t body_limit) {
  auto body = co_await read_json_body(request, body_limit, kAgentBodyDeadline);
  if (!body.ok()) co_return fail(std::move(body).error());
  const LocalError invalid_json("invalid_json", 400);
  if (action == ipc::manage_action_name(ipc::ManageAction::kAccess)) {
    auto access = records::read_access_request(*body);
    if (!access.ok()) co_return fail(invalid_json);
    const auto& form = access->options.form;
    // A reference into access, so it must not be used once access has been moved into
    // serve_access.
    const std::string& id = std::holds_alternative<records::AccessTarget::Current>(form)
                                ? std::get<records::AccessTarget::Current>(form).id
                                : std::get<records::AccessTarget::Expected>(form).id;
    if (!agents::is_agent_id(id)) co_return fail(rejected());
    co_return co_await serve_access(state, principal, std::move(config_dir), std::move(*access));
  }
  auto enrollment = records::read_enrollment_request(*body);
  if (!enrollment.ok()) co_return fail(invalid_json);
  if (!agents::is_agent_id(enrollment->options.id)) {
    // Only create names the bad id in its error; the other actions give the general rejection.
    if (action == "create") co_return fail(LocalError("invalid_agent_id", 400));
    co_return fail(rejected());
  }
  if (action == "create") {
    co_return co_await serve_create(state, principal, std::move(config_dir),
                                    std::move(*enrollment));
  }
  co_return co_await serve_worker_action(state, principal, std::move(action),
                                         std::move(*enrollment));
}

}  // namespace

// Judges the target before the caller, so an agent asking for an unknown route gets 404 and not
// 403. The list and the inspector are answered without reading a body or taking the Agents lock
// here; the rest go on to serve_agent_change.
asio::awaitable<ValueResult> serve_agents_route(DaemonState& state, const LocalRequest& request,
                                                const auth::Principal& principal,
                                                std::uint64_t body_limit) {
  auto route = classify_agents_route(request);
  if (!route) co_return fail(LocalError("not_found", 404));
  const bool inspector = route->kind == AgentsRoute::kInspector;
  if (!auth::is_human(principal) || !expects_human(request, inspector)) {
    co_return fail(LocalError("actor_mismatch", 403));
  }
  if (route->kind == AgentsRoute::kList || inspector) {
    auto listed =
        co_await agents::serve_agent_list(state.agents, state.store, principal, inspector);
    co_return to_value(std::move(listed));
  }
  co_return co_await serve_agent_change(state, request, principal, *route, body_limit);
}

asio::awaitable<ValueResult> serve_managed_agents_route(
    DaemonState& state, const LocalRequest& request, const auth::Principal& principal,
    std::optional<std::filesystem::path> config_dir, std::uint64_t body_limit) {
  // This also checks the caller and the API origin, so nothing past this point tests again whether
  // the principal is Human. A refusal here returns before the reset below.
  auto action = classify_managed_agents_route(request, principal);
  if (!action.ok()) co_return fail(std::move(action).error());
  auto answer = co_await serve_managed_action(state, request, principal, std::move(config_dir),
                                              std::move(*action), body_limit);
  if (!answer.ok() && answer.error().status == 401) {
    // The Human's credential is no longer good: its cached profile goes.
    auto resetting = state.store.run(
        [&](projection::ProjectionStore& db) -> Result<void, projection::StoreError> {
          (void)projection::reset_profile_target(db, principal, std::nullopt);
          // Success is returned whatever the reset gave, and the outcome of the store run is
          // dropped too, so the caller still receives the 401. The wait keeps principal, which the
          // lambda borrows, alive until the reset is done.
          return {};
        });
    (void)co_await std::move(resetting);
  }
  co_return answer;
}

}  // namespace brackwen::daemon
