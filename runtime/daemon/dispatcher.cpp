#include "runtime/daemon/dispatcher.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "build_config.h"
#include "local-ipc/dirs.h"
#include "local-ipc/local_api.h"
#include "local-ipc/origin.h"
#include "local-ipc/try.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/cached_read_paths.h"
#include "runtime/daemon/local_server.h"
#include "runtime/daemon/request_checks.h"
#include "runtime/daemon/routes.h"

namespace brackwen::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLocalPrefix = ipc::kLocalApiPrefix;
constexpr std::string_view kInfo = ipc::kInfoPath;
constexpr std::string_view kRuntime = ipc::kRuntimePath;
constexpr std::string_view kBindings = ipc::kBindingsPath;
constexpr std::string_view kModel = ipc::kModelPath;
constexpr std::string_view kModelCheck = ipc::kModelCheckPath;
constexpr std::string_view kModelCatalog = ipc::kModelCatalogPath;
constexpr std::string_view kAgents = ipc::kAgentsPath;
constexpr std::string_view kDispatchAgentsPrefix = ipc::kAgentsPrefix;
constexpr std::string_view kDispatchManagedPrefix = ipc::kManagedAgentsPrefix;
constexpr std::string_view kWake = ipc::kWakePath;
constexpr std::string_view kSync = ipc::kSyncPath;
constexpr std::string_view kUnread = ipc::kUnreadPath;
constexpr std::string_view kRemotePrefix = ipc::kRemoteApiPrefix;
constexpr std::string_view kReadiness = ipc::kReadinessPath;

using Dispatched = Result<LocalResponse, LocalError>;

Dispatched refuse(std::string_view code, std::uint16_t status) {
  return fail(LocalError(std::string(code), status));
}

// Local routes take their body whole; the server has already held its
// announced length to the limit. False when the client broke off.
asio::awaitable<bool> collect_body(LocalRequest& request) {
  // A body over the limit was never read: it is not an empty one.
  if (request.body_too_large) co_return false;
  if (!request.body_stream) co_return true;
  std::shared_ptr<net::BodySource> source = std::move(request.body_stream);
  std::string body;
  for (;;) {
    auto piece = co_await source->next();
    if (!piece.ok()) co_return false;
    if (!*piece) break;
    if (body.size() + (*piece)->size() > kMaxRequestBody) co_return false;
    body += **piece;
  }
  request.body = std::move(body);
  co_return true;
}

using BodyPiece = std::optional<Result<std::optional<std::string>, Error>>;

asio::awaitable<BodyPiece> next_answer_piece(std::shared_ptr<net::BodySource> source) {
  co_return co_await source->next();
}

// An answer body that is already on its way to the client when the
// Daemon's stop signal fires is cut off there: the connection then closes
// with the answer unfinished, and the shutdown never waits on a long body.
class StoppableBody final : public net::BodySource {
 public:
  StoppableBody(std::shared_ptr<net::BodySource> inner, std::shared_ptr<net::StopSignal> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}

  asio::awaitable<Result<std::optional<std::string>, Error>> next() override {
    if (!stop_->fired()) {
      auto race = next_answer_piece(inner_) || stop_->wait();
      auto raced = co_await std::move(race);
      if (raced.index() == 0 && std::get<0>(raced)) co_return std::move(*std::get<0>(raced));
    }
    co_return fail(Error{"daemon_stopping", "the Daemon is stopping"});
  }

 private:
  std::shared_ptr<net::BodySource> inner_;
  std::shared_ptr<net::StopSignal> stop_;
};

}  // namespace

void add_daemon_response_headers(LocalResponse& response) {
  response.set_header(ipc::kDaemonProtocolHeader, ipc::kDaemonProtocol);
  response.set_header("cache-control", "no-store");
}

void set_actor_header(LocalResponse& response, std::string_view value) {
  response.set_header(ipc::kActorHeader, value);
}

namespace {

// What the checks that wait for nothing make of a request, for the ones that
// may wait.
struct Classified {
  TargetParts target;
  bool local = false;
  bool local_read = false;
  bool agents = false;
  bool managed = false;
  bool model = false;
};

// Only origin-form targets name a local path; the host is the fixed local
// host name, exactly; and each path has one spelling.
std::optional<TargetParts> check_target_and_host(const LocalRequest& request) {
  auto target = split_origin_form(request.target);
  if (!target) return std::nullopt;
  auto host = header_text(request, "host");
  if (!host || *host != build::kLocalHost) return std::nullopt;
  if (!is_canonical_local_path(target->path)) return std::nullopt;
  return target;
}

Classified classify_route(const LocalRequest& request, TargetParts target) {
  const std::string& path = target.path;
  const std::string& method = request.method;
  Classified c;
  c.local = path.starts_with(kLocalPrefix);
  c.local_read = request.has_header(ipc::kLocalReadHeader);
  c.agents = path == kAgents || path.starts_with(kDispatchAgentsPrefix);
  c.managed = path.starts_with(kDispatchManagedPrefix);
  c.model = (path == kModel && (method == "GET" || method == "PUT")) ||
            (path == kModelCheck && method == "POST") ||
            (path == kModelCatalog && method == "POST");
  c.target = std::move(target);
  return c;
}

// The two cached reads: GET "/local/v1/unread" without query, and a GET of a
// remote path that asks to be answered from the cache.
bool is_unread_read(const LocalRequest& request, const TargetParts& target) {
  return request.method == "GET" && target.path == kUnread && !target.query;
}
bool is_snapshot_read(const LocalRequest& request, const TargetParts& target) {
  return request.method == "GET" && target.path.starts_with(kRemotePrefix) &&
         header_text(request, ipc::kLocalReadHeader) == ipc::kLocalReadSnapshot;
}

// A cached read waits only for hops to the blocking pool, which a stop cannot
// cut short: raced against the stop, it would still be waited for before the
// race ends. Such a request is served without the race, and the stop is
// polled after it as after any other. (It has no body to wait for either:
// body_allowed refused any.)
bool waits_only_for_the_store(const LocalRequest& request, const Classified& c) {
  return is_unread_read(request, c.target) || is_snapshot_read(request, c.target);
}

// Local routes take no body unless they are meant to.
bool body_allowed(const LocalRequest& request, const Classified& c) {
  if (!c.local && !c.local_read) return true;
  const std::string& method = request.method;
  const bool body_by_post = c.managed || (c.target.path == kModelCatalog && method == "POST");
  const bool exempt =
      ((c.agents || c.model) && method == "PUT") || (body_by_post && method == "POST");
  const bool known_empty = request.body_upper && *request.body_upper == 0 &&
                           request.body_lower == 0 && !request.body_too_large;
  return exempt || known_empty;
}

// The checks that wait for nothing: they answer at once (a refusal, or the
// identity, which needs nothing else) or classify the request for the steps
// that may wait.
std::variant<Dispatched, Classified> check_at_once(const DaemonState& state,
                                                   const LocalRequest& request) {
  auto target = check_target_and_host(request);
  if (!target) return refuse("invalid_request", 400);
  Classified c = classify_route(request, std::move(*target));
  if (!body_allowed(request, c)) return refuse("invalid_request", 400);
  if (request.method == "GET" && c.target.path == kInfo && !c.target.query) {
    return Dispatched(json_response(state.identity));
  }
  return c;
}

// The principal of the request's bearer credential: none without an
// authorization header, a refusal when the header names no valid one.
Result<std::optional<auth::Principal>, LocalError> resolve_principal(const LocalRequest& request,
                                                                     const std::string& origin) {
  if (!request.has_header("authorization")) return std::optional<auth::Principal>();
  if (auto text = header_text(request, "authorization")) {
    if (auto pair = split_header_at_space(*text)) {
      if (auto credential = bearer_credential(*pair)) {
        if (auto principal = auth::make_principal(origin, *credential)) {
          return std::optional<auth::Principal>(std::move(*principal));
        }
      }
    }
  }
  return fail(LocalError("unauthorized", 401));
}

// Who calls: the normalised origin the request names and the principal of
// its credential under it. A missing or refused origin is "invalid_config";
// a credential, when there is one, must be valid. A pair of header texts
// accepted before is answered from the memo.
struct Caller {
  std::string origin;
  std::optional<auth::Principal> principal;
};

Result<Caller, LocalError> identify_caller(PrincipalMemo& memo, const LocalRequest& request) {
  auto api_base = header_text(request, ipc::kApiBaseHeader);
  auto authorization = header_text(request, "authorization");
  if (api_base && authorization) {
    if (auto known = memo.find(*api_base, *authorization)) {
      return Caller{std::move(known->origin), std::move(known->principal)};
    }
  }
  std::optional<std::string> origin;
  if (api_base) origin = ipc::normalize_origin(*api_base);
  if (!origin) return fail(LocalError("invalid_config", 400));
  BRACKWEN_ASSIGN_OR_RETURN(auto principal, resolve_principal(request, *origin));
  if (principal && authorization) {
    memo.remember(*api_base, *authorization, {*origin, *principal});
  }
  return Caller{std::move(*origin), std::move(principal)};
}

// The actor the client expects, when it names one, is the principal's kind.
bool expected_actor_matches(const LocalRequest& request,
                            const std::optional<auth::Principal>& principal) {
  if (!request.has_header(ipc::kExpectActorHeader)) return true;
  auto expected = header_text(request, ipc::kExpectActorHeader);
  return expected && principal && *expected == auth::kind_name(*principal);
}

LocalResponse answer_as(LocalResponse response, std::string_view actor) {
  set_actor_header(response, actor);
  return response;
}

// The Agents and managed-Agents routes answer for the Human.
asio::awaitable<Dispatched> serve_agent_routes(std::shared_ptr<DaemonState> state,
                                               const LocalRequest& request, const Classified& c,
                                               const auth::Principal& principal) {
  // No "?:" in this coroutine: g++ 12 destroys class temporaries of a
  // conditional expression in a coroutine twice.
  ValueResult value = nlohmann::ordered_json();
  if (c.agents) {
    value = co_await serve_agents_route(*state, request, principal);
  } else {
    value = co_await serve_managed_agents_route(*state, request, principal, ipc::config_dir());
  }
  if (!value.ok()) co_return fail(std::move(value).error());
  LocalResponse response = LocalResponse::no_content();
  if (!value->is_null()) response = json_response(value->dump());
  co_return answer_as(std::move(response), "human");
}

// Local routes and cached reads: each needs a principal.
asio::awaitable<Dispatched> serve_local_branch(std::shared_ptr<DaemonState> state,
                                               LocalRequest request, Classified c,
                                               std::optional<auth::Principal> principal) {
  const std::string& path = c.target.path;
  const std::optional<std::string>& query = c.target.query;
  const std::string& method = request.method;
  if (!principal) co_return refuse("unauthorized", 401);
  // The model routes read their own bodies, under their own limits.
  if (c.model) co_return co_await serve_model_route(*state, request, principal);
  // A body over the server's limit was never read: it is not an empty one.
  if (request.body_too_large) co_return refuse("invalid_request", 400);
  // The Agents routes, too, read their bodies under their own limits.
  if (c.agents || c.managed) co_return co_await serve_agent_routes(state, request, c, *principal);
  if (!co_await collect_body(request)) co_return refuse("invalid_request", 400);

  const std::string_view kind = auth::kind_name(*principal);
  if (method == "POST" && path == kWake && !query) {
    co_await keep_profile_live(*state, *principal, true);
    co_return answer_as(LocalResponse::no_content(), kind);
  }
  if (method == "POST" && path == kSync && !query) {
    auto report = co_await serve_sync_route(state, *principal);
    if (!report.ok()) co_return fail(std::move(report).error());
    co_return answer_as(json_response(std::move(*report)), kind);
  }
  const bool unread = is_unread_read(request, c.target);
  const bool snapshot = is_snapshot_read(request, c.target);
  if (snapshot && query_has_format_key(query)) co_return refuse("invalid_request", 400);
  if (!unread && !snapshot) co_return refuse("not_found", 404);
  co_await keep_profile_live(*state, *principal, false);
  std::optional<std::string> read_query;  // no "?:", as above
  if (!unread) read_query = query;
  projection::CachedRead read = cached_read_for_path(path);
  auto value =
      co_await serve_cached_read(*state, *principal, std::move(read), std::move(read_query));
  if (!value.ok()) co_return fail(std::move(value).error());
  co_return answer_as(json_response(std::move(*value)), kind);
}

// The checks and routes that may wait on the routes, the store or the remote
// service, in their order.
asio::awaitable<Dispatched> dispatch_classified(std::shared_ptr<DaemonState> state,
                                                LocalRequest request, Classified c) {
  const std::string& path = c.target.path;
  const std::string& method = request.method;

  // Runtime and bindings are for the local operator, never a credential.
  if (method == "GET" && (path == kRuntime || path == kBindings)) {
    if (request.has_header("authorization")) co_return refuse("local_operator_required", 403);
    co_return co_await serve_runtime_bindings_route(
        *state, path, header_text(request, ipc::kApiBaseHeader).value_or(""));
  }
  // Model routes may be read without a credential.
  if (c.model) {
    if (c.target.query) co_return refuse("invalid_request", 400);
    if (!request.has_header("authorization")) {
      if (method != "GET") co_return refuse("unauthorized", 401);
      if (request.has_header(ipc::kExpectActorHeader)) co_return refuse("actor_mismatch", 403);
      co_return co_await serve_model_route(*state, request, std::nullopt);
    }
  }

  BRACKWEN_CO_ASSIGN_OR_RETURN(auto caller, identify_caller(state->principals, request));
  const std::string& origin = caller.origin;
  std::optional<auth::Principal>& principal = caller.principal;
  if (!expected_actor_matches(request, principal)) co_return refuse("actor_mismatch", 403);

  if (c.local || c.local_read) {
    co_return co_await serve_local_branch(std::move(state), std::move(request), std::move(c),
                                          std::move(principal));
  }
  // Everything else under /v1/ goes to the remote service.
  if (path.starts_with(kRemotePrefix) || (method == "GET" && path == kReadiness)) {
    co_return co_await proxy_remote_request(state, std::move(request), origin, principal);
  }
  co_return refuse("not_found", 404);
}

}  // namespace

asio::awaitable<Dispatched> dispatch_local_request(std::shared_ptr<DaemonState> state,
                                                   LocalRequest request) {
  auto checked = check_at_once(*state, request);
  if (auto* answer = std::get_if<Dispatched>(&checked)) co_return std::move(*answer);
  co_return co_await dispatch_classified(std::move(state), std::move(request),
                                         std::get<Classified>(std::move(checked)));
}

asio::awaitable<LocalResponse> handle_local_request(std::shared_ptr<DaemonState> state,
                                                    std::shared_ptr<net::StopSignal> stop,
                                                    LocalRequest request) {
  const bool get_or_head = request.method == "GET" || request.method == "HEAD";
  auto stopped_answer = [&] {
    LocalResponse response =
        error_response(LocalError(get_or_head ? "daemon_stopping" : "request_unconfirmed", 503));
    set_actor_header(response, "anonymous");
    add_daemon_response_headers(response);
    return response;
  };
  // The stop signal is polled first, before and after the work.
  if (stop->fired()) co_return stopped_answer();
  // An answer given at once has nothing to race the stop against, so only
  // the steps that may wait pay for the race (a timer and two coroutines).
  auto checked = check_at_once(*state, request);
  if (auto* classified = std::get_if<Classified>(&checked);
      classified && waits_only_for_the_store(request, *classified)) {
    auto serving = dispatch_classified(state, std::move(request), std::move(*classified));
    Dispatched served = co_await std::move(serving);
    checked = std::move(served);
  } else if (classified) {
    auto raced = co_await (dispatch_classified(state, std::move(request), std::move(*classified)) ||
                           stop->wait());
    if (raced.index() == 1) co_return stopped_answer();
    checked = std::move(std::get<0>(raced));
  }
  if (stop->fired()) co_return stopped_answer();

  Dispatched& dispatched = std::get<Dispatched>(checked);
  LocalResponse response;
  if (dispatched.ok()) {
    response = std::move(*dispatched);
    if (response.body_stream) {
      response.body_stream = std::make_shared<StoppableBody>(std::move(response.body_stream), stop);
    }
  } else {
    response = error_response(dispatched.error());
    set_actor_header(response, "anonymous");
  }
  add_daemon_response_headers(response);
  co_return response;
}

}  // namespace brackwen::daemon
