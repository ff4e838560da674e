// The one way to obtain an Agent API client: everything the worker was told
// about the Agent is checked, then the remote service must confirm that the
// credential is this Agent, on this Topic, with the scopes the worker needs.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "local-ipc/base/result.h"
#include "worker/inbox/agent_api_client.h"
#include "worker/inbox/remote_error.h"

namespace brackwen::worker::inbox {

inline constexpr std::array<std::string_view, 5> kRequiredAgentScopes = {
    "topic.read", "conversation.read", "message.send", "event.read", "event.ack"};

inline constexpr std::size_t kMaxCredentialBytes = 512;

// Checks and builds the client on the calling coroutine's executor, then
// sends the status request; nothing is sent when a check fails.
boost::asio::awaitable<Result<AgentApiClient, RemoteError>> check_agent_status(
    std::string_view api_origin, std::string_view credential, std::string_view user_id,
    std::string_view connection_id, std::string_view topic_id);

// The checks before any request, and the client they give.
Result<AgentApiClient, RemoteError> build_agent_api_client(
    boost::asio::any_io_executor executor, std::string_view api_origin, std::string_view credential,
    std::string_view user_id, std::string_view connection_id, std::string_view topic_id);

}  // namespace brackwen::worker::inbox
