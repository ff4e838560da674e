/*
 * Sorts local requests by target, method and headers, without touching the body. The Agents
 * classifier yields a route with its connection id, or nothing. The managed one yields an action
 * word or a specific error, and its checks run in a fixed order: route first, then caller, then
 * API origin.
 */
#include "runtime/daemon/agent_route_classes.h"

#include <string_view>

#include "llm/provider_client.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/local_api.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/request_checks.h"

namespace brackwen::daemon {

namespace {

using ipc::kAgentsPath;
using ipc::kAgentsPrefix;
constexpr std::string_view kInspectorPath = ipc::kAgentsInspectorPath;
constexpr std::string_view kManagedPrefix = ipc::kManagedAgentsPrefix;
constexpr std::string_view kHideSuffix = "/hide";

// The path of the API origin: empty or "/" for an origin proper.
std::string_view origin_path(std::string_view origin) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto slash = origin.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view() : origin.substr(slash);
}

}  // namespace

std::optional<AgentsRouteMatch> classify_agents_route(const LocalRequest& request) {
  const std::string_view target = request.target;
  if (target.find('?') != std::string_view::npos) return std::nullopt;
  const std::string_view path = target;
  const std::string& method = request.method;
  if (method == "GET" && path == kInspectorPath)
    return AgentsRouteMatch{AgentsRoute::kInspector, {}};
  if (method == "GET" && path == kAgentsPath) return AgentsRouteMatch{AgentsRoute::kList, {}};
  // Tested after the two GET routes, so the list and the inspector still match when this header is
  // present, while the three changing routes do not.
  if (request.has_header(ipc::kLocalReadHeader)) return std::nullopt;
  if (!path.starts_with(kAgentsPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kAgentsPrefix.size());
  AgentsRoute kind;
  if (method == "DELETE") {
    kind = AgentsRoute::kRemove;
  } else if (method == "PUT") {
    kind = AgentsRoute::kSettings;
  } else if (method == "POST" && rest.ends_with(kHideSuffix)) {
    kind = AgentsRoute::kHide;
    rest.remove_suffix(kHideSuffix.size());
  } else {
    return std::nullopt;
  }
  // Catches what the method branches let through: a DELETE keeps a trailing "/hide" in rest, and a
  // hide without an identifier leaves rest empty.
  if (!ipc::is_prefixed_hex_id(rest, "agtc_")) return std::nullopt;
  return AgentsRouteMatch{kind, std::string(rest)};
}

Result<std::string, LocalError> classify_managed_agents_route(const LocalRequest& request,
                                                              const auth::Principal& principal) {
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  bool known = false;
  std::string action;
  for (std::string_view candidate : ipc::kManagedActionPaths) {
    if (path == candidate) {
      known = true;
      action = std::string(path.substr(kManagedPrefix.size()));
    }
  }
  if (!known || request.method != "POST" || target.find('?') != std::string_view::npos) {
    return fail(LocalError("not_found", 404));
  }
  // The header must equal "human" as a whole, so an absent or repeated one is refused like a wrong
  // one.
  if (!auth::is_human(principal) || header_text(request, ipc::kExpectActorHeader) != "human" ||
      request.has_header(ipc::kLocalReadHeader)) {
    return fail(LocalError("actor_mismatch", 403));
  }
  const std::string_view origin_tail = origin_path(principal.origin);
  if (!origin_tail.empty() && origin_tail != "/") {
    return fail(LocalError("agent_management_rejected", 400));
  }
  return action;
}

Result<void, LocalError> require_json_content_type(const LocalRequest& request) {
  const auto type = header_text(request, "content-type");
  if (!type || !llm::is_media_type(*type, "application/json")) {
    return fail(LocalError("invalid_content_type", 415));
  }
  return {};
}

}  // namespace brackwen::daemon
