// The Agent API calls made for one event: reply preparation, the triggering
// message, the acknowledgement, and the bodies the worker sends. Each first
// checks that the client speaks for the event's Agent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "worker/inbox/agent_api_client.h"
#include "worker/inbox/inbox_event.h"
#include "worker/types/message_records.h"

namespace brackwen::worker::inbox {

inline constexpr std::chrono::milliseconds kReplyPreparationTimeout = std::chrono::seconds(2);

enum class ReplyPreparationMode { Prepare, Renew, Release };
enum class AckStage { Accepted, Processed };

struct SourceFetch {
  wire::Message message;
  std::string text;  // the reply body as received
  std::shared_ptr<const InboxEvent> event;
};

struct TopicGuard {
  std::string revision;
  std::int64_t message_deletion_revision = 0;
  std::optional<std::string> timeline_cursor;
};

boost::asio::awaitable<Result<void, RemoteError>> prepare_event_reply(
    AgentApiClient client, std::shared_ptr<const InboxEvent> event, ReplyPreparationMode mode);

boost::asio::awaitable<Result<SourceFetch, RemoteError>> fetch_source_message(
    AgentApiClient client, std::shared_ptr<const InboxEvent> event);

boost::asio::awaitable<Result<void, RemoteError>> ack_inbox_event(
    AgentApiClient client, std::shared_ptr<const InboxEvent> event, AckStage stage);

// "/v1/topics/{topic}/messages" or "/v1/dm/{conversation}/messages".
std::string format_message_path(const InboxEvent& event);

std::string serialize_ack_body(AckStage stage);
std::string serialize_reply_body(std::string_view text, std::string_view reply_to,
                                 const std::optional<TopicGuard>& guard,
                                 const std::optional<std::string>& request_reply_from);

}  // namespace brackwen::worker::inbox
