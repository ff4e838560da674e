// The handler's own strict reading of an event and the decision whether its
// route (the DM or Topic it happened in) is one this Agent may answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "local-ipc/base/result.h"
#include "local-ipc/json/timestamp.h"
#include "worker/inbox/agent_api_client.h"

namespace brackwen::worker::inbox {

struct StrictEvent {
  std::string event_id;
  std::int64_t sequence = 0;
  std::string recipient;
  json::Timestamp created_at;
  bool topic = false;
  std::string conversation_id;
  std::string message_id;
  // Topic
  std::string topic_id;
  std::optional<std::string> reply_requested_from;
  // DM
  std::string target_agent_id;
  std::string peer_user_id;
  std::optional<json::Timestamp> membership_since;
};

// Fails on anything the strict records or the identifier rules refuse.
std::optional<StrictEvent> parse_inbox_event_kind(std::string_view text);

// What the handler learned about the route before the second admission.
struct RouteData {
  bool topic = false;
  std::string conversation_id;
  std::string topic_id;
  std::string connection_id;  // the managed entry's
  bool active = true;
  std::optional<json::Timestamp> first;
  std::optional<json::Timestamp> second;
};

struct AdmittedRoute {
  AgentIdentity identity;
  StrictEvent event;
  std::optional<json::Timestamp> first;
  std::optional<json::Timestamp> second;
};

struct NoTopicData {};
struct OutsideWindow {};
struct Refused {
  int reason = 0;  // 3 recipient, 4 addressee, 5 route data, 7 start instants; 0 none
};
using RouteDecision = std::variant<AdmittedRoute, NoTopicData, OutsideWindow, Refused>;

RouteDecision admit_inbox_route(const AgentIdentity& identity, const StrictEvent& event,
                                const std::optional<RouteData>& data);

}  // namespace brackwen::worker::inbox
