// The handlers that the route table (route_table.h) hands a checked request
// to. A `body_limit` is the route row's: the handler reads, or passes on, no
// more of the request's body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/result.h"
#include "runtime/daemon/client_presence.h"
#include "runtime/daemon/daemon_state.h"
#include "runtime/daemon/local_error.h"
#include "runtime/daemon/local_request.h"
#include "runtime/daemon/local_response.h"
#include "runtime/projection/snapshot.h"

namespace brackwen::daemon {

using RouteResult = Result<LocalResponse, LocalError>;
// A JSON value, where null means an answer without content.
using ValueResult = Result<nlohmann::ordered_json, LocalError>;
// Compact JSON text.
using JsonTextResult = Result<std::string, LocalError>;

LocalResponse json_response(std::string body);

// Registers the principal as a live profile; a new one is first checked
// against the store through its gateway. Never fails.
boost::asio::awaitable<void> keep_profile_live(DaemonState& state, auth::Principal principal,
                                               bool wake);

boost::asio::awaitable<RouteResult> serve_runtime_bindings_route(DaemonState& state,
                                                                 std::string_view path,
                                                                 std::string api_base);
boost::asio::awaitable<RouteResult> serve_model_route(DaemonState& state,
                                                      const LocalRequest& request,
                                                      std::optional<auth::Principal> principal,
                                                      std::uint64_t body_limit);
boost::asio::awaitable<ValueResult> serve_agents_route(DaemonState& state,
                                                       const LocalRequest& request,
                                                       const auth::Principal& principal,
                                                       std::uint64_t body_limit);
boost::asio::awaitable<ValueResult> serve_managed_agents_route(
    DaemonState& state, const LocalRequest& request, const auth::Principal& principal,
    std::optional<std::filesystem::path> config_dir, std::uint64_t body_limit);
// The sync route and the cached reads drop work not yet begun once the
// request's `client` is gone (client_presence.h).
boost::asio::awaitable<JsonTextResult> serve_sync_route(
    std::shared_ptr<DaemonState> state, const auth::Principal& principal,
    std::shared_ptr<const ClientPresence> client);
boost::asio::awaitable<JsonTextResult> serve_cached_read(
    DaemonState& state, const auth::Principal& principal, projection::CachedRead read,
    std::optional<std::string> query, std::shared_ptr<const ClientPresence> client);
boost::asio::awaitable<RouteResult> proxy_remote_request(std::shared_ptr<DaemonState> state,
                                                         LocalRequest request, std::string origin,
                                                         std::optional<auth::Principal> principal,
                                                         std::uint64_t body_limit);

}  // namespace brackwen::daemon
