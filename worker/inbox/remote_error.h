// The outcome kinds of every call to the remote Agent API, and the one table
// that turns an unexpected reply status into a kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::worker::inbox {

// Numbered as the peers and the logs know them; the order is fixed.
enum class RemoteErrorKind : std::uint16_t {
  InvalidInput = 0,
  IdentityMismatch = 1,
  Unauthorized = 2,
  InboxMismatch = 3,
  InboxChanged = 4,
  CursorExpired = 5,
  EventUnavailable = 6,
  PreparationFinished = 7,
  RouteUnavailable = 8,
  StaleGrant = 9,
  TopicSuperseded = 10,
  IdempotencyConflict = 11,
  DeviceUnbound = 12,
  Rejected = 13,
  InvalidResponse = 14,
  Transport = 15,
  UnconfirmedWrite = 16,
};

struct RemoteError {
  RemoteErrorKind kind = RemoteErrorKind::Transport;
  // Meaningful for Rejected only: the refused reply's status.
  std::uint16_t http_status = 0;

  bool operator==(const RemoteError&) const = default;
};

// The kind's name; Rejected adds its status in parentheses ("Rejected(404)").
std::string remote_error_debug(RemoteError error);
// "worker remote: " and the debug text.
std::string remote_error_display(RemoteError error);

// The tag every call carries: it decides the expected status, whether the
// call is a write, and how error replies map.
enum class AgentApiOperation : std::uint8_t {
  AgentStatus = 0,
  EventsStatus = 1,
  EventsPage = 2,
  ReplyPreparation = 3,
  SourceMessage = 4,
  TopicRead = 5,
  TopicReply = 6,
  DmReply = 7,
  Acknowledgement = 8,
  Heartbeat = 9,
};

// Writes may have changed remote state even when their outcome is unknown.
bool is_write(AgentApiOperation operation);
int success_status(AgentApiOperation operation);

// For a read, "the outcome broke the protocol"; for a write, "unknown
// whether it took effect".
RemoteError protocol_failure(AgentApiOperation operation);
// For a read, a failed transport; for a write, an unknown outcome.
RemoteError transport_failure(AgentApiOperation operation);

// Maps a status other than the operation's success status (401 and 403 are
// decided before this). Pure.
RemoteError classify_api_error(AgentApiOperation operation, int status,
                               std::optional<std::string_view> error_code);

}  // namespace brackwen::worker::inbox
