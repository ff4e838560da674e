// One message of the remote Agent API, read twice from the same reply: as
// `Message` (checked against the event that named it) and as `SourceMessage`
// (kinds as enumerations, title and reply request kept). Lenient records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/result.h"
#include "local-ipc/json/timestamp.h"

namespace brackwen::worker::wire {

enum class ActorKind { kHuman, kAgent, kOther };
enum class Authorship { kHumanAuthored, kOther };

struct MessagePayload {
  std::string text;

  bool operator==(const MessagePayload&) const = default;
};

struct Message {
  std::string message_id;
  std::string conversation_id;
  std::int64_t sequence = 0;
  std::string actor_type;
  std::string actor_id;
  std::string principal_user_id;
  std::string authorship;
  std::optional<std::string> reply_to;
  std::optional<json::Timestamp> membership_since;
  MessagePayload payload;

  bool operator==(const Message&) const = default;
};

struct Payload {
  std::string text;
  std::optional<std::string> title;

  bool operator==(const Payload&) const = default;
};

struct ReplyRequest {
  std::string id;
  ActorKind type = ActorKind::kOther;
  std::optional<std::string> answered_by;

  bool operator==(const ReplyRequest&) const = default;
};

struct SourceMessage {
  std::string message_id;
  std::string conversation_id;
  std::int64_t sequence = 0;
  ActorKind actor_type = ActorKind::kOther;
  std::string actor_id;
  std::string principal_user_id;
  std::optional<Authorship> authorship;
  std::optional<json::Timestamp> membership_since;
  std::optional<ReplyRequest> reply_request;
  Payload payload;

  bool operator==(const SourceMessage&) const = default;
};

Result<Message, Error> parse_message(std::string_view body);
Result<SourceMessage, Error> parse_source_message(std::string_view body);

}  // namespace brackwen::worker::wire
