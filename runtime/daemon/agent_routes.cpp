// The Agents routes and the managed-Agents routes of the local API: the
// caller checks and the request bodies here, the work in runtime/agents.
#include <nlohmann/json.hpp>

#include "runtime/agents/agent_changes.h"
#include "runtime/agents/agent_list.h"
#include "runtime/agents/agent_store.h"
#include "runtime/daemon/json_body.h"
#include "runtime/daemon/permit.h"
#include "runtime/records/settings_update.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/agent_route_classes.h"
#include "runtime/daemon/request_checks.h"
#include "runtime/daemon/routes.h"

namespace brackwen::daemon {

namespace asio = boost::asio;

namespace {

inline constexpr std::size_t kAgentBodyLimit = 16384;
inline constexpr std::chrono::seconds kAgentBodyDeadline{3};

LocalError to_local(agents::AgentsError error) {
  return LocalError(std::move(error.code), error.status, std::move(error.connection_id));
}

ValueResult to_value(Result<nlohmann::ordered_json, agents::AgentsError> result) {
  if (!result.ok()) return fail(to_local(std::move(result).error()));
  return std::move(result).value();
}

// The expected actor, when named, must be a single "human"; the inspector
// requires it.
bool expects_human(const LocalRequest& request, bool required) {
  if (!request.has_header("x-brackwen-expect-actor")) return !required;
  return header_text(request, "x-brackwen-expect-actor") == "human";
}

// The settings body, read and written again in the one form the worker
// reads.
asio::awaitable<Result<std::string, LocalError>> settings_input(const LocalRequest& request) {
  auto body = co_await read_json_body(request, kAgentBodyLimit, kAgentBodyDeadline);
  if (!body.ok()) co_return fail(std::move(body).error());
  auto update = records::read_settings_update(*body);
  if (!update.ok()) co_return fail(LocalError("invalid_json", 400));
  auto written = records::write_agent_settings(*update);
  if (!written.ok()) co_return fail(LocalError("cache_error", 500));
  co_return std::move(*written);
}

// The three write routes, under the Agents lock from after the body until
// the answer.
asio::awaitable<ValueResult> serve_agent_change(DaemonState& state, const LocalRequest& request,
                                                const Principal& principal,
                                                const AgentsRouteMatch& route) {
  std::string settings;
  if (route.kind == AgentsRoute::kSettings) {
    auto input = co_await settings_input(request);
    if (!input.ok()) co_return fail(std::move(input).error());
    settings = std::move(*input);
  }
  auto hold = co_await acquire_permit(state.agents->agents_lock());
  if (!hold) co_return fail(LocalError("agent_management_unconfirmed", 502));
  agents::ConfirmKind kind = agents::ConfirmKind::kSettings;
  if (route.kind == AgentsRoute::kHide) kind = agents::ConfirmKind::kHide;
  if (route.kind == AgentsRoute::kRemove) kind = agents::ConfirmKind::kRemove;
  agents::RemoteContext context{state.http, principal};
  auto confirmed =
      co_await agents::confirm_connection(state.agents, state.store, context, kind, route.connection_id);
  if (!confirmed.ok()) co_return fail(to_local(std::move(confirmed).error()));
  switch (route.kind) {
    case AgentsRoute::kSettings: {
      auto applied = co_await agents::apply_agent_settings(state.agents, state.store,
                                                           std::move(*confirmed), std::move(settings));
      co_return to_value(std::move(applied));
    }
    case AgentsRoute::kHide: {
      const agents::ConfirmedConnection& c = *confirmed;
      auto hiding = state.store.run([&](projection::ProjectionStore& db) {
        return agents::hide_agent_connection(db, c.api_origin, c.owner_id, c.connection_id);
      });
      auto hidden = co_await std::move(hiding);
      if (!hidden.ok()) co_return fail(to_local(std::move(hidden).error()));
      co_return nlohmann::ordered_json();
    }
    default: {
      auto removed =
          co_await agents::remove_confirmed_agent(state.agents, state.store, std::move(*confirmed));
      if (!removed.ok()) co_return fail(to_local(std::move(removed).error()));
      co_return nlohmann::ordered_json();
    }
  }
}

}  // namespace

asio::awaitable<ValueResult> serve_agents_route(DaemonState& state, const LocalRequest& request,
                                                const Principal& principal) {
  auto route = classify_agents_route(request);
  if (!route) co_return fail(LocalError("not_found", 404));
  const bool inspector = route->kind == AgentsRoute::kInspector;
  if (!auth::is_human(principal) || !expects_human(request, inspector)) {
    co_return fail(LocalError("actor_mismatch", 403));
  }
  if (route->kind == AgentsRoute::kList || inspector) {
    auto listed = co_await agents::serve_agent_list(state.agents, state.store, principal, inspector);
    co_return to_value(std::move(listed));
  }
  co_return co_await serve_agent_change(state, request, principal, *route);
}

asio::awaitable<ValueResult> serve_managed_agents_route(DaemonState&, const LocalRequest&,
                                                        const Principal&,
                                                        std::optional<std::filesystem::path>) {
  co_return fail(LocalError("agent_management_unsupported", 501));
}

}  // namespace brackwen::daemon
