// The two read routes of the Agents API: the list of the Human's Agents
// with their settings, and the inspector, which adds each Agent's workspace.
// They read the Human's identity and grants from the cache and the roster
// from the worker; they take no Agents lock and send no remote request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "local-ipc/base/result.h"
#include "runtime/agents/agents_error.h"
#include "runtime/agents/agents_state.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/store_gateway.h"

namespace brackwen::agents {

// The list answer: {connection id: settings}; the inspector answer:
// {"settings": …, "workspaces": {connection id: inspector entry}}.
boost::asio::awaitable<Result<nlohmann::ordered_json, AgentsError>> serve_agent_list(
    std::shared_ptr<AgentsState> agents, projection::StoreGateway store, auth::Principal principal,
    bool inspector);

}  // namespace brackwen::agents
