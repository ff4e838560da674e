// One Agent Inbox event, read from its source text in the two shapes the
// worker uses: `EventEnvelope` when the inbox loop checks an event,
// `Envelope` when the handler takes it up. Both are strict and refuse null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "local-ipc/base/result.h"
#include "local-ipc/json/timestamp.h"

namespace brackwen::worker::wire {

struct Recipient {
  std::string user_id;

  bool operator==(const Recipient&) const = default;
};

// Data as read for an `EventEnvelope`: just the conversation and message ids are required, and an
// empty optional means the member was absent, since null is refused.
struct EventEnvelopeData {
  std::string conversation_id;
  std::string message_id;
  std::optional<std::string> topic_id;
  std::optional<std::string> reply_requested_from;
  std::optional<std::string> target_agent_id;
  std::optional<std::string> peer_user_id;
  std::optional<json::Timestamp> membership_since;

  bool operator==(const EventEnvelopeData&) const = default;
};

struct EventEnvelope {
  std::string event_id;
  std::int64_t sequence = 0;
  std::string version;
  json::Timestamp created_at;
  std::string type;
  Recipient recipient;
  std::optional<std::string> topic_id;
  EventEnvelopeData data;

  bool operator==(const EventEnvelope&) const = default;
};

// Tried before `DirectEvent`; its `topic_id` is required, so data without one can't become a topic
// event.
struct TopicEvent {
  std::string topic_id;
  std::string conversation_id;
  std::string message_id;
  std::optional<std::string> reply_requested_from;

  bool operator==(const TopicEvent&) const = default;
};

// Needs `target_agent_id` and has no place for a topic, so data that carries a `topic_id` is
// refused in this shape.
struct DirectEvent {
  std::string conversation_id;
  std::string message_id;
  std::string target_agent_id;
  std::optional<std::string> peer_user_id;
  std::optional<json::Timestamp> membership_since;

  bool operator==(const DirectEvent&) const = default;
};

using EventData = std::variant<TopicEvent, DirectEvent>;

// Has the same outer members as `EventEnvelope`, but its `data` is already sorted into a topic or
// a direct event. A default-built value holds an empty `TopicEvent`, the first alternative, so
// that alternative alone doesn't prove that an event was read.
struct Envelope {
  std::string event_id;
  std::int64_t sequence = 0;
  std::string version;
  json::Timestamp created_at;
  Recipient recipient;
  std::string type;
  std::optional<std::string> topic_id;
  EventData data;

  bool operator==(const Envelope&) const = default;
};

inline constexpr std::string_view kEventUtcMessage = "expected a UTC RFC3339 timestamp";

Result<EventEnvelope, Error> parse_event_envelope(std::string_view text);
Result<Envelope, Error> parse_inbox_envelope(std::string_view text);

}  // namespace brackwen::worker::wire
