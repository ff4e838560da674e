// The proofs the managed-Agent routes need before the worker changes an
// existing managed Agent: its binding in "managed-agents.json", its grant at
// the remote service and, for workspace access, the Human session, all
// still what the Human saw.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/json/timestamp.h"
#include "runtime/agents/agents_error.h"
#include "runtime/agents/agents_state.h"
#include "runtime/agents/remote_human.h"
#include "runtime/agents/session_guard.h"
#include "runtime/projection/store_gateway.h"
#include "runtime/records/access.h"
#include "runtime/records/managed_agents.h"

namespace brackwen::agents {

struct GrantProof {
  std::string owner;
  records::ManagedBinding binding;
  json::Timestamp publish_before;  // the earlier of the session's and the grant's expiry
};

// The proof behind workspace access to an Agent named by `target`.
boost::asio::awaitable<Result<GrantProof, AgentsError>> check_enrollment_grant(
    std::shared_ptr<AgentsState> agents, projection::StoreGateway store, RemoteContext context,
    SessionGuard guard, records::AccessTarget target);

struct GrantState {
  std::string owner;
  std::optional<std::string> connection_id;  // for "resume" only
};

// The owner for any action; for "resume" also a binding whose grant is
// neither revoked, removed, without expiry nor expired.
boost::asio::awaitable<Result<GrantState, AgentsError>> check_enrollment_grant_state(
    std::shared_ptr<AgentsState> agents, projection::StoreGateway store, RemoteContext context,
    std::string action, std::string agent_id);

}  // namespace brackwen::agents
