// The Topic state a Topic event is answered under: the Topic itself, the
// Agent's reply policy in it and, outside the Agent's own Topic, the grant
// that lets the Agent speak there. The three reads share one deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "local-ipc/json/timestamp.h"
#include "worker/inbox/agent_api_client.h"
#include "worker/inbox/inbox_event.h"

namespace brackwen::worker::inbox {

inline constexpr std::chrono::milliseconds kTopicReadDeadline = std::chrono::seconds(8);
inline constexpr std::size_t kMaxTopicGrants = 8;

struct TopicRead {
  std::string topic_id;
  std::string conversation_id;
  std::int64_t message_deletion_revision = 0;
  json::Timestamp participation_updated_at;
  std::optional<std::string> policy_revision;       // when the policy is configured
  std::optional<json::Timestamp> grant_started_at;  // outside the Agent's own Topic

  bool operator==(const TopicRead&) const = default;
};

// Running past the deadline, whatever each request took, is Transport.
boost::asio::awaitable<Result<TopicRead, RemoteError>> fetch_event_topic(
    AgentApiClient client, std::shared_ptr<const InboxEvent> event,
    const Clock& clock = SystemClock::instance());

}  // namespace brackwen::worker::inbox
