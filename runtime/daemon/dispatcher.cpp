#include "runtime/daemon/dispatcher.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "build_config.h"
#include "local-ipc/local_api.h"
#include "local-ipc/origin.h"
#include "local-ipc/try.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/request_checks.h"
#include "runtime/daemon/route_table.h"

namespace brackwen::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Dispatched = Result<LocalResponse, LocalError>;

Dispatched refuse(std::string_view code, std::uint16_t status) {
  return fail(LocalError(std::string(code), status));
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

// A request and the row that serves it, for the steps that may wait.
struct Routed {
  const Route* route;
  TargetParts target;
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

LocalReadRule local_read_of(const LocalRequest& request) {
  if (!request.has_header(ipc::kLocalReadHeader)) return LocalReadRule::kAbsent;
  if (header_text(request, ipc::kLocalReadHeader) == ipc::kLocalReadSnapshot) {
    return LocalReadRule::kSnapshot;
  }
  return LocalReadRule::kPresent;
}

bool body_allowed(const LocalRequest& request, BodyPolicy policy) {
  if (policy != BodyPolicy::kEmpty) return true;
  return request.body_upper && *request.body_upper == 0 && request.body_lower == 0 &&
         !request.body_too_large;
}

// The checks that wait for nothing: they answer at once (a refusal, or a
// row answered at once) or find the row for the steps that may wait.
std::variant<Dispatched, Routed> check_at_once(const DaemonState& state,
                                               const LocalRequest& request) {
  auto target = check_target_and_host(request);
  if (!target) return refuse("invalid_request", 400);
  const Route& route = find_route(RouteKey{method_bit(request.method), target->path,
                                           target->query.has_value(), local_read_of(request)});
  if (!body_allowed(request, route.body)) return refuse("invalid_request", 400);
  if (route.at_once) return Dispatched(route.at_once(state));
  return Routed{&route, std::move(*target)};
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

bool needs_principal(Credential credential) {
  return credential == Credential::kRequired || credential == Credential::kHuman ||
         credential == Credential::kHumanOrNoneForGet;
}

// The row's needs that may wait, in their order, then its handler.
asio::awaitable<Dispatched> serve_routed(std::shared_ptr<DaemonState> state, LocalRequest request,
                                         Routed routed) {
  const Route& route = *routed.route;
  if (route.query == QueryRule::kRefused && routed.target.query) {
    co_return refuse("invalid_request", 400);
  }
  RouteCall call{std::move(state), std::move(request), std::move(routed.target), {}, {},
                 route.body_limit};
  const bool has_credential = call.request.has_header("authorization");
  if (route.credential == Credential::kRefused) {
    if (has_credential) co_return refuse("local_operator_required", 403);
    auto serving = route.handler(std::move(call));
    co_return co_await std::move(serving);
  }
  if (route.credential == Credential::kHumanOrNoneForGet && !has_credential) {
    if (call.request.method != "GET") co_return refuse("unauthorized", 401);
    if (!expected_actor_matches(call.request, std::nullopt))
      co_return refuse("actor_mismatch", 403);
    auto serving = route.handler(std::move(call));
    co_return co_await std::move(serving);
  }

  BRACKWEN_CO_ASSIGN_OR_RETURN(auto caller, identify_caller(call.state->principals, call.request));
  call.origin = std::move(caller.origin);
  call.principal = std::move(caller.principal);
  if (!expected_actor_matches(call.request, call.principal))
    co_return refuse("actor_mismatch", 403);
  if (needs_principal(route.credential) && !call.principal) co_return refuse("unauthorized", 401);
  // A body over the server's limit was never read: it is not an empty one.
  if (route.body == BodyPolicy::kJson && call.request.body_too_large) {
    co_return refuse("invalid_request", 400);
  }
  auto serving = route.handler(std::move(call));
  co_return co_await std::move(serving);
}

}  // namespace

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
  // A row served to its end waits only for hops to the blocking pool, which
  // a stop cannot cut short: raced, it would still be waited for before the
  // race ends.
  auto checked = check_at_once(*state, request);
  if (auto* routed = std::get_if<Routed>(&checked);
      routed && routed->route->stop == StopRace::kServedToEnd) {
    auto serving = serve_routed(state, std::move(request), std::move(*routed));
    Dispatched served = co_await std::move(serving);
    checked = std::move(served);
  } else if (routed) {
    auto raced =
        co_await (serve_routed(state, std::move(request), std::move(*routed)) || stop->wait());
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
