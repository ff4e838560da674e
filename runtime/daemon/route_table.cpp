#include "runtime/daemon/route_table.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "local-ipc/dirs.h"
#include "local-ipc/local_api.h"
#include "runtime/daemon/cached_read_paths.h"
#include "runtime/daemon/dispatcher.h"
#include "runtime/daemon/routes.h"

namespace brackwen::daemon {

namespace {

namespace asio = boost::asio;

RouteResult route_refusal(std::string_view code, std::uint16_t status) {
  return fail(LocalError(std::string(code), status));
}

LocalResponse with_actor(LocalResponse response, std::string_view actor) {
  set_actor_header(response, actor);
  return response;
}

// The Agents routes answer for the Human; null is an answer without content.
RouteResult human_route_answer(ValueResult value) {
  if (!value.ok()) return fail(std::move(value).error());
  LocalResponse response = LocalResponse::no_content();
  if (!value->is_null()) response = json_response(value->dump());
  return with_actor(std::move(response), "human");
}

// ---- The handlers, each handing the call to the route it serves ----

LocalResponse route_identity(const DaemonState& state) { return json_response(state.identity); }

asio::awaitable<RouteResult> route_runtime_bindings(RouteCall call) {
  std::string api_base = header_text(call.request, ipc::kApiBaseHeader).value_or("");
  auto serving = serve_runtime_bindings_route(*call.state, call.target.path, std::move(api_base));
  co_return co_await std::move(serving);
}

asio::awaitable<RouteResult> route_model(RouteCall call) {
  auto serving =
      serve_model_route(*call.state, call.request, std::move(call.principal), call.body_limit);
  co_return co_await std::move(serving);
}

asio::awaitable<RouteResult> route_agents(RouteCall call) {
  auto serving = serve_agents_route(*call.state, call.request, *call.principal, call.body_limit);
  ValueResult value = co_await std::move(serving);
  co_return human_route_answer(std::move(value));
}

asio::awaitable<RouteResult> route_managed_agents(RouteCall call) {
  auto serving = serve_managed_agents_route(*call.state, call.request, *call.principal,
                                            ipc::config_dir(), call.body_limit);
  ValueResult value = co_await std::move(serving);
  co_return human_route_answer(std::move(value));
}

asio::awaitable<RouteResult> route_wake(RouteCall call) {
  const auth::Principal& principal = *call.principal;
  co_await keep_profile_live(*call.state, principal, true);
  co_return with_actor(LocalResponse::no_content(), auth::kind_name(principal));
}

asio::awaitable<RouteResult> route_sync(RouteCall call) {
  const auth::Principal& principal = *call.principal;
  auto syncing = serve_sync_route(call.state, principal, call.request.client);
  auto report = co_await std::move(syncing);
  if (!report.ok()) co_return fail(std::move(report).error());
  co_return with_actor(json_response(std::move(*report)), auth::kind_name(principal));
}

// The unread total and the snapshot reads of the remote service's routes.
asio::awaitable<RouteResult> route_cached_read(RouteCall call) {
  const auth::Principal& principal = *call.principal;
  if (query_has_format_key(call.target.query)) co_return route_refusal("invalid_request", 400);
  co_await keep_profile_live(*call.state, principal, false);
  auto reading = serve_cached_read(*call.state, principal, cached_read_for_path(call.target.path),
                                   std::move(call.target.query), call.request.client);
  auto value = co_await std::move(reading);
  if (!value.ok()) co_return fail(std::move(value).error());
  co_return with_actor(json_response(std::move(*value)), auth::kind_name(principal));
}

asio::awaitable<RouteResult> route_remote(RouteCall call) {
  auto proxying =
      proxy_remote_request(std::move(call.state), std::move(call.request), std::move(call.origin),
                           std::move(call.principal), call.body_limit);
  co_return co_await std::move(proxying);
}

asio::awaitable<RouteResult> route_not_found(RouteCall) {
  co_return route_refusal("not_found", 404);
}

// ---- The table ----

constexpr auto kRoutes = [] {
  using C = Credential;
  using E = ExpectedActor;
  using B = BodyPolicy;
  using S = StopRace;
  using Q = QueryRule;
  using L = LocalReadRule;
  using PathMatch::kExact;
  using PathMatch::kExactOrUnder;
  using PathMatch::kPrefix;
  constexpr std::uint8_t kGet = method_bits::kGet;
  constexpr std::uint8_t kPut = method_bits::kPut;
  constexpr std::uint8_t kPost = method_bits::kPost;
  constexpr std::uint8_t kAny = method_bits::kAny;
  constexpr std::uint8_t kAnyButPut = method_bits::kAny & ~method_bits::kPut;
  constexpr std::uint8_t kAnyButPost = method_bits::kAny & ~method_bits::kPost;
  // A body a handler reads whole is a small document (settings, a model
  // connection, an Agent action); one passed on may be as large as the local
  // API allows.
  constexpr std::uint64_t kModelLimit = 16384;
  constexpr std::uint64_t kAgentLimit = 16384;
  constexpr std::uint64_t kRemoteLimit = ipc::kRequestBodyLimit;
  return std::to_array<Route>({
      // methods, match, path, query, local read,
      // credential, expected actor, body, body limit, stop, handler, answered at once

      // The Daemon's identity, for anyone on the socket: what a client checks first.
      {kGet, kExact, ipc::kInfoPath, Q::kAbsent, L::kAny,  //
       C::kNotRead, E::kNotRead, B::kEmpty, 0, S::kAtOnce, nullptr, route_identity},
      // The local operator's views of the Agents this device runs.
      {kGet, kExact, ipc::kRuntimePath, Q::kAny, L::kAny,  //
       C::kRefused, E::kNotRead, B::kEmpty, 0, S::kRaced, route_runtime_bindings, nullptr},
      {kGet, kExact, ipc::kBindingsPath, Q::kAny, L::kAny,  //
       C::kRefused, E::kNotRead, B::kEmpty, 0, S::kRaced, route_runtime_bindings, nullptr},
      // The model settings: viewed, changed, tested and listed.
      {kGet, kExact, ipc::kModelPath, Q::kRefused, L::kAny,  //
       C::kHumanOrNoneForGet, E::kMatches, B::kEmpty, 0, S::kRaced, route_model, nullptr},
      {kPut, kExact, ipc::kModelPath, Q::kRefused, L::kAny,  //
       C::kHumanOrNoneForGet, E::kMatches, B::kJsonSizedByHandler, kModelLimit, S::kRaced,
       route_model, nullptr},
      {kPost, kExact, ipc::kModelCheckPath, Q::kRefused, L::kAny,  //
       C::kHumanOrNoneForGet, E::kMatches, B::kEmpty, 0, S::kRaced, route_model, nullptr},
      {kPost, kExact, ipc::kModelCatalogPath, Q::kRefused, L::kAny,  //
       C::kHumanOrNoneForGet, E::kMatches, B::kJsonSizedByHandler, kModelLimit, S::kRaced,
       route_model, nullptr},
      // The Agents' settings, hiding and removal; the handler tells them apart.
      {kPut, kExactOrUnder, ipc::kAgentsPath, Q::kAny, L::kAny,  //
       C::kHuman, E::kMatchesThenHuman, B::kJson, kAgentLimit, S::kRaced, route_agents, nullptr},
      {kAnyButPut, kExactOrUnder, ipc::kAgentsPath, Q::kAny, L::kAny,  //
       C::kHuman, E::kMatchesThenHuman, B::kEmpty, 0, S::kRaced, route_agents, nullptr},
      // The managed Agents' actions; the handler tells them apart.
      {kPost, kPrefix, ipc::kManagedAgentsPrefix, Q::kAny, L::kAny,  //
       C::kHuman, E::kMatchesThenHuman, B::kJson, kAgentLimit, S::kRaced, route_managed_agents,
       nullptr},
      {kAnyButPost, kPrefix, ipc::kManagedAgentsPrefix, Q::kAny, L::kAny,  //
       C::kHuman, E::kMatchesThenHuman, B::kEmpty, 0, S::kRaced, route_managed_agents, nullptr},
      // A profile kept live, and synced now.
      {kPost, kExact, ipc::kWakePath, Q::kAbsent, L::kAny,  //
       C::kRequired, E::kMatches, B::kEmpty, 0, S::kRaced, route_wake, nullptr},
      {kPost, kExact, ipc::kSyncPath, Q::kAbsent, L::kAny,  //
       C::kRequired, E::kMatches, B::kEmpty, 0, S::kRaced, route_sync, nullptr},
      // The cached reads: served to their end, since they wait only for the
      // blocking pool.
      {kGet, kExact, ipc::kUnreadPath, Q::kAbsent, L::kAny,  //
       C::kRequired, E::kMatches, B::kEmpty, 0, S::kServedToEnd, route_cached_read, nullptr},
      {kGet, kPrefix, ipc::kRemoteApiPrefix, Q::kAny, L::kSnapshot,  //
       C::kRequired, E::kMatches, B::kEmpty, 0, S::kServedToEnd, route_cached_read, nullptr},
      // Any other path of the Daemon's own, or any other request for the
      // cache.
      {kAny, kPrefix, ipc::kLocalApiPrefix, Q::kAny, L::kAny,  //
       C::kRequired, E::kMatches, B::kEmpty, 0, S::kRaced, route_not_found, nullptr},
      {kAny, kPrefix, "/", Q::kAny, L::kPresent,  //
       C::kRequired, E::kMatches, B::kEmpty, 0, S::kRaced, route_not_found, nullptr},
      // The remote service's routes and its readiness, passed on.
      {kAny, kPrefix, ipc::kRemoteApiPrefix, Q::kAny, L::kAbsent,  //
       C::kOptional, E::kMatches, B::kPassedOn, kRemoteLimit, S::kRaced, route_remote, nullptr},
      {kGet, kExact, ipc::kReadinessPath, Q::kAny, L::kAbsent,  //
       C::kOptional, E::kMatches, B::kPassedOn, kRemoteLimit, S::kRaced, route_remote, nullptr},
      // Everything else.
      {kAny, kPrefix, "/", Q::kAny, L::kAny,  //
       C::kOptional, E::kMatches, B::kUnread, 0, S::kRaced, route_not_found, nullptr},
  });
}();

// What each row declares must fit together, and the last row must serve
// every request, so that a lookup always ends in a row.
constexpr bool route_row_fits(const Route& r) {
  const bool at_once = r.stop == StopRace::kAtOnce;
  const bool reads_body = r.body == BodyPolicy::kJson ||
                          r.body == BodyPolicy::kJsonSizedByHandler ||
                          r.body == BodyPolicy::kPassedOn;
  const bool reads_nothing =
      r.credential == Credential::kNotRead || r.credential == Credential::kRefused;
  return r.methods != 0 && at_once == (r.at_once != nullptr) && at_once == (r.handler == nullptr) &&
         at_once == (r.credential == Credential::kNotRead) &&
         // A route that waits only for the pool has nothing a stop could cut
         // short, not even a body.
         (r.stop != StopRace::kServedToEnd || r.body == BodyPolicy::kEmpty) &&
         reads_nothing == (r.actor == ExpectedActor::kNotRead) &&
         (r.actor == ExpectedActor::kMatchesThenHuman) == (r.credential == Credential::kHuman) &&
         // The server reads no body past the local API's limit.
         reads_body == (r.body_limit > 0) && r.body_limit <= ipc::kRequestBodyLimit;
}

constexpr bool route_table_fits() {
  for (const Route& r : kRoutes) {
    if (!route_row_fits(r)) return false;
  }
  const Route& last = kRoutes.back();
  return last.methods == method_bits::kAny && last.match == PathMatch::kPrefix &&
         last.path == "/" && last.query == QueryRule::kAny &&
         last.local_read == LocalReadRule::kAny;
}
static_assert(route_table_fits());

bool route_path_serves(const Route& route, std::string_view path) {
  switch (route.match) {
    case PathMatch::kExact:
      return path == route.path;
    case PathMatch::kPrefix:
      return path.starts_with(route.path);
    case PathMatch::kExactOrUnder:
      return path.starts_with(route.path) &&
             (path.size() == route.path.size() || path[route.path.size()] == '/');
  }
  return false;
}

bool route_local_read_serves(LocalReadRule rule, LocalReadRule request) {
  switch (rule) {
    case LocalReadRule::kAny:
      return true;
    case LocalReadRule::kPresent:
      return request != LocalReadRule::kAbsent;
    default:
      return request == rule;
  }
}

}  // namespace

std::uint8_t method_bit(std::string_view name) {
  if (name == "GET") return method_bits::kGet;
  if (name == "POST") return method_bits::kPost;
  if (name == "PUT") return method_bits::kPut;
  if (name == "DELETE") return method_bits::kDelete;
  if (name == "HEAD") return method_bits::kHead;
  return method_bits::kOther;
}

const Route& find_route(const RouteKey& key) {
  for (const Route& route : kRoutes) {
    if ((route.methods & key.method) == 0) continue;
    if (route.query == QueryRule::kAbsent && key.has_query) continue;
    if (!route_local_read_serves(route.local_read, key.local_read)) continue;
    if (route_path_serves(route, key.path)) return route;
  }
  return kRoutes.back();  // not reached: the last row serves every request
}

}  // namespace brackwen::daemon
