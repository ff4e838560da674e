#include "worker/inbox/subscription_check.h"

#include "worker/inbox/event_cursor.h"
#include "worker/types/inbox_records.h"

namespace brackwen::worker::inbox {

namespace {

// Whether the list is one the worker serves, and whether it has DMs.
std::optional<bool> accepted_types(const std::vector<std::string>& types) {
  if (types.size() == 1 && types[0] == kTopicEventType) return false;
  if (types.size() == 2 && ((types[0] == kTopicEventType && types[1] == kDmEventType) ||
                            (types[0] == kDmEventType && types[1] == kTopicEventType))) {
    return true;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Result<InboxCheckpoint, RemoteError>> check_event_subscription(
    AgentApiClient client) {
  constexpr auto kOperation = AgentApiOperation::EventsStatus;
  auto request = build_agent_api_request(client, "GET", "/v1/agent/events/status");
  auto status =
      co_await fetch_json(std::move(request), kOperation, kJsonReplyCap, wire::parse_events_status);
  if (!status) co_return fail(status.error());
  const auto direct_messages = accepted_types(status->types);
  if (!direct_messages || !status->subscribed || status->webhook_configured) {
    co_return fail(RemoteError{RemoteErrorKind::InboxMismatch, 0});
  }
  // The reader keeps both numbers as signed 64-bit values; anything past
  // that range never reaches here as a non-negative number.
  if (status->expired_through < 0 || status->checkpoint_sequence < 0) {
    co_return fail(RemoteError{RemoteErrorKind::InvalidResponse, 0});
  }
  const auto sequence = decode_event_cursor(status->checkpoint, client.identity().connection_id);
  if (!sequence || *sequence != status->checkpoint_sequence) {
    co_return fail(RemoteError{RemoteErrorKind::InvalidResponse, 0});
  }
  InboxCheckpoint checkpoint{std::move(status->checkpoint), status->checkpoint_sequence,
                             status->expired_through, *direct_messages};
  co_return checkpoint;
}

}  // namespace brackwen::worker::inbox
