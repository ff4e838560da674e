// The write routes of the Agents API after the remote service confirmed the
// connection's state: new settings through the worker, a hidden revoked
// connection, and the removal of a revoked connection. The caller holds the
// Agents lock for each.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "local-ipc/base/result.h"
#include "runtime/agents/agents_error.h"
#include "runtime/agents/agents_state.h"
#include "runtime/agents/remote_human.h"
#include "runtime/projection/store_gateway.h"

namespace brackwen::agents {

// The remote confirmation under its 6-second deadline, counted from now. A
// 401 resets the Human's cached profile before it is answered.
boost::asio::awaitable<Result<ConfirmedConnection, AgentsError>> confirm_connection(
    std::shared_ptr<AgentsState> agents, projection::StoreGateway store, RemoteContext context,
    ConfirmKind kind, std::string connection_id);

// Runs the worker's `set` with the settings bytes and answers what it
// printed; a revoked or tombstoned connection is "connection_not_found".
boost::asio::awaitable<Result<nlohmann::ordered_json, AgentsError>> apply_agent_settings(
    std::shared_ptr<AgentsState> agents, projection::StoreGateway store,
    ConfirmedConnection connection, std::string settings);

// The worker's `set` outcome as the settings route answers it.
Result<nlohmann::ordered_json, AgentsError> settings_outcome(std::uint32_t exit_code,
                                                             const std::string& output);

// Records the revocation and a tombstone, stops the worker, drops the
// connection from the runtime status and detaches it; a failure after the
// remote revocation is "agent_removal_incomplete" (the reconcile pass
// finishes a detach left undone). The caller holds the Agents lock.
boost::asio::awaitable<Result<void, AgentsError>> remove_confirmed_agent(
    std::shared_ptr<AgentsState> agents, projection::StoreGateway store,
    ConfirmedConnection connection);

}  // namespace brackwen::agents
