// An Agent Inbox event the worker may act on: well formed, addressed to this
// Agent and consistent for its kind. Shared read-only by the loop, the
// handler and the closing step; its source text travels beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "local-ipc/base/result.h"
#include "local-ipc/json/timestamp.h"
#include "worker/inbox/agent_api_client.h"

namespace brackwen::worker::inbox {

inline constexpr std::size_t kMaxEventTextBytes = 65535;
inline constexpr std::string_view kEventPrefix = "evt_";

struct TopicRoute {
  std::string topic_id;
  bool reply_requested = false;  // the event named this Agent's connection

  bool operator==(const TopicRoute&) const = default;
};

struct DmRoute {
  std::string peer_user_id;
  std::optional<json::Timestamp> membership_since;

  bool operator==(const DmRoute&) const = default;
};

using EventRoute = std::variant<TopicRoute, DmRoute>;

struct InboxEvent {
  std::string event_id;
  std::string conversation_id;
  std::string message_id;
  EventRoute route;
  std::shared_ptr<const AgentIdentity> identity;
  std::int64_t sequence = 0;
  json::Timestamp created_at;

  const TopicRoute* topic() const { return std::get_if<TopicRoute>(&route); }
  const DmRoute* dm() const { return std::get_if<DmRoute>(&route); }
};

struct ValidatedEvent {
  std::shared_ptr<const InboxEvent> event;
  std::string text;
};

// No I/O; refusals are IdentityMismatch, InboxMismatch or InvalidResponse.
Result<ValidatedEvent, RemoteError> validate_inbox_event(const AgentApiClient& client,
                                                         std::string text);

// The client and the event speak for the same Agent: the same shared
// identity, or four equal texts.
Result<void, RemoteError> check_client_identity(const AgentApiClient& client,
                                                const InboxEvent& event);

}  // namespace brackwen::worker::inbox
