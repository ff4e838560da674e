/*
 * Matches a request to a registered route, checks the caller's credential against the route's
 * access and runs the handler. add() fills routes_, and dispatch() does the rest for each request,
 * turning every outcome, refusals included, into a Response with a request id. Outside the control
 * routes, responses also name the kind of caller in a header.
 */
#include "testing/fake_remote/router.h"

#include <algorithm>

namespace brackwen::fake_remote {

namespace {

// "/v1/topics/{id}" gives "v1", "topics" and "{id}". A trailing slash yields an empty last
// segment, so it counts when matching.
std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> segments;
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  while (true) {
    const auto slash = pattern.find('/');
    segments.emplace_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return segments;
}

// Needs at least one character between the braces; "{}" is compared as literal text.
bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// May leave some params filled in even when it returns false, so the caller passes a fresh map for
// each route.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
             std::map<std::string, std::string>& params) {
  if (pattern.size() != segments.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_param(pattern[i])) {
      if (segments[i].empty()) return false;
      params[pattern[i].substr(1, pattern[i].size() - 2)] = segments[i];
    } else if (pattern[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

// Only the human and agent levels restrict the kind; the remaining ones pass here.
bool kind_allowed(Access access, PrincipalKind kind) {
  if (access == Access::human) return kind == PrincipalKind::human;
  if (access == Access::agent) return kind == PrincipalKind::agent;
  return true;
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Access access, Handler handler) {
  routes_.push_back(Route{std::move(method), split_pattern(pattern), access, std::move(handler)});
}

// Has three outcomes: none when there is no authorization header, a principal with an empty id
// when the credential is not recognised, and the real principal otherwise. dispatch() relies on
// the empty id to refuse bad credentials.
std::optional<Principal> Router::principal_of(const Request& request) const {
  const auto authorization = request.header("authorization");
  if (!authorization) return std::nullopt;
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization->starts_with(kBearer)) return Principal{PrincipalKind::human, ""};
  const std::string token = authorization->substr(kBearer.size());
  if (auto principal = state_.principal_for_token(token)) return principal;
  return Principal{PrincipalKind::human, ""};
}

// Missing and unrecognised credentials are both called anonymous.
std::string Router::actor_of(const Request& request) const {
  const auto principal = principal_of(request);
  if (!principal || principal->id.empty()) return "anonymous";
  return std::string(kind_word(principal->kind));
}

// Sets the actor header itself, which dispatch() then leaves as it is.
Response Router::error(const Request& request, int status, std::string_view code,
                       std::string_view message) const {
  Response response = error_reply(status, code, message);
  response.set_header("x-brackwen-actor", actor_of(request));
  return response;
}

Response Router::dispatch(const Request& request) {
  // Points into routes_, so a handler must not add routes while it runs.
  const Route* found = nullptr;
  bool path_known = false;
  std::map<std::string, std::string> params;
  // The first route that fits both path and method wins, so a literal path has to be added before
  // a pattern with a parameter in the same place. A path that fits with another method is
  // remembered, to answer 405 instead of 404.
  for (const auto& route : routes_) {
    std::map<std::string, std::string> candidate;
    if (!matches(route.pattern, request.segments, candidate)) continue;
    path_known = true;
    if (route.method == request.method) {
      found = &route;
      params = std::move(candidate);
      break;
    }
  }
  const bool control = found && found->access == Access::control;
  // Control routes ignore credentials altogether, so a bad one does not block them.
  const auto principal = control ? std::nullopt : principal_of(request);
  // Who asked, as the request arrived: a sign-out that ends the credential
  // still answers for the Human who sent it.
  const std::string actor = control ? std::string() : actor_of(request);

  Response response;
  // The order of these checks decides the status: a bad credential gets 401 even on an unknown
  // path, and a missing one gets 401 only after the route was found.
  if (principal && principal->id.empty()) {
    // A credential the service does not know is refused on every route.
    response = error_reply(401, "unauthorized", "An authorized credential is required.");
  } else if (!found) {
    response = path_known ? error_reply(405, "method_not_allowed", "Method not allowed.")
                          : error_reply(404, "not_found", "Not found.");
  } else if (found->access != Access::anyone && !control && !principal) {
    response = error_reply(401, "unauthorized", "An authorized credential is required.");
  } else if (principal && !kind_allowed(found->access, principal->kind)) {
    response = error_reply(403, "forbidden", "This credential may not use this route.");
  } else {
    // The context holds references and a pointer to the local principal, so a handler must not
    // keep it after returning.
    RouteContext context{state_,           faults_, log_,
                         realtime_,        request, principal ? &*principal : nullptr,
                         std::move(params)};
    response = found->handler(context);
  }
  // A route that answers for another actor than the caller (a sign-in that
  // hands out a Human credential) names it itself.
  const bool own_actor =
      std::any_of(response.headers.begin(), response.headers.end(),
                  [](const auto& h) { return iequals(h.first, "x-brackwen-actor"); });
  if (!control && !own_actor) response.set_header("x-brackwen-actor", actor);
  // Replaces the body after the handler has run, so its side effects still happen. Errors keep
  // their JSON form.
  if (!control && request.method == "GET" && request.query_value("format") == "prompt" &&
      response.status >= 200 && response.status <= 299) {
    // The text form a read route gives an assistant: short, and the same
    // for every route.
    response.body = "Prompt form of " + request.path + "\n";
    response.set_header("content-type", "text/plain; charset=utf-8");
  }
  // Added to every response, control routes and refusals included, with a number that rises by one
  // each time.
  response.headers.emplace_back("x-request-id", "req_" + std::to_string(next_request_++));
  return response;
}

}  // namespace brackwen::fake_remote
