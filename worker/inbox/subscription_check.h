// The Agent Inbox's set-up and position, accepted only when the worker can
// drain it by pulling.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "local-ipc/base/result.h"
#include "worker/inbox/agent_api_client.h"

namespace brackwen::worker::inbox {

inline constexpr std::string_view kTopicEventType = "topic.message.created";
inline constexpr std::string_view kDmEventType = "dm.agent.message.created";

struct InboxCheckpoint {
  std::string checkpoint;  // an event cursor of this connection
  std::int64_t checkpoint_sequence = 0;
  std::int64_t expired_through = 0;  // events up to here are no longer kept
  bool direct_messages = false;

  bool operator==(const InboxCheckpoint&) const = default;
};

boost::asio::awaitable<Result<InboxCheckpoint, RemoteError>> check_event_subscription(
    AgentApiClient client);

}  // namespace brackwen::worker::inbox
