// The Agent's presence: the runtime heartbeat to the service and the view
// file the roster reads, published together.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "worker/inbox/agent_api_client.h"
#include "worker/inbox/run_host.h"

namespace brackwen::worker::inbox {

inline constexpr std::chrono::milliseconds kHeartbeatDeadline = std::chrono::seconds(2);
inline constexpr std::size_t kMaxHeartbeatWorkspaces = 64;

struct HeartbeatWorkspace {
  std::string id;
  std::string name;
  bool active = false;
};

bool is_valid_heartbeat_workspace(const HeartbeatWorkspace& workspace);
std::string serialize_heartbeat_body(std::string_view device_id,
                                     const std::vector<HeartbeatWorkspace>& workspaces,
                                     bool active);

// The caller bounds it in time.
boost::asio::awaitable<Result<void, RemoteError>> send_runtime_heartbeat(
    std::string device_id, std::vector<HeartbeatWorkspace> workspaces, bool active, bool features,
    AgentApiClient client);

// Active: "ready" once the service confirmed the heartbeat (or when there is
// no device to confirm), else "connecting". Inactive: "connecting" written
// first, then the inactive heartbeat. Heartbeat failures never fail it.
boost::asio::awaitable<ServeResult<void>> publish_presence(RunHost& host, AgentApiClient client,
                                                           bool active);

}  // namespace brackwen::worker::inbox
