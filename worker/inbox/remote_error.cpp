/*
 * Turns the outcome of an Agent API call into a RemoteError and gives that error its text.
 * classify_api_error first looks in kCodeRows for the status, error code and operation together,
 * and falls back on status ranges when no row fits. It shares is_write with protocol_failure and
 * transport_failure, so that a write with an uncertain outcome becomes UnconfirmedWrite and not a
 * read's kind. The functions keep no state and can be called in any order.
 */
#include "worker/inbox/remote_error.h"

#include <array>

namespace brackwen::worker::inbox {

namespace {

// Indexed by the numeric value of RemoteErrorKind, so the names must stand in the enum's order:
// index 13 is "Rejected". A new kind needs its name at the matching position and a larger array
// size.
constexpr std::array<std::string_view, 17> kKindNames = {
    "InvalidInput",     "IdentityMismatch", "Unauthorized",     "InboxMismatch",
    "InboxChanged",     "CursorExpired",    "EventUnavailable", "PreparationFinished",
    "RouteUnavailable", "StaleGrant",       "TopicSuperseded",  "IdempotencyConflict",
    "DeviceUnbound",    "Rejected",         "InvalidResponse",  "Transport",
    "UnconfirmedWrite",
};

using Op = AgentApiOperation;
using Kind = RemoteErrorKind;

// One row of the mapping: a status and an error code, for the operations in
// its mask.
struct CodeRow {
  int status;
  std::string_view code;
  unsigned operations;
  Kind kind;
};

// Each operation gets the bit of its enum value: DmReply is 7, so its bit is 128.
constexpr unsigned bit(Op op) { return 1u << static_cast<unsigned>(op); }
constexpr unsigned kReads = bit(Op::AgentStatus) | bit(Op::EventsStatus) | bit(Op::EventsPage) |
                            bit(Op::SourceMessage) | bit(Op::TopicRead);
constexpr unsigned kReplies = bit(Op::TopicReply) | bit(Op::DmReply);

// No operation appears in two rows with the same status and code, so row order does not affect the
// result. The two "not_found" rows have disjoint masks, and an operation in neither, such as
// AgentStatus, ends as Rejected(404).
constexpr std::array<CodeRow, 13> kCodeRows = {{
    {400, "invalid_reply_to", kReplies, Kind::RouteUnavailable},
    {404, "not_found", bit(Op::ReplyPreparation) | bit(Op::Acknowledgement),
     Kind::EventUnavailable},
    {404, "not_found", bit(Op::SourceMessage) | bit(Op::TopicRead) | kReplies,
     Kind::RouteUnavailable},
    {409, "inbox_changed", bit(Op::EventsPage), Kind::InboxChanged},
    {409, "inbox_webhook_configured", bit(Op::EventsPage) | bit(Op::Acknowledgement),
     Kind::InboxMismatch},
    {409, "reply_preparation_finished", bit(Op::ReplyPreparation), Kind::PreparationFinished},
    {409, "topic_not_open", bit(Op::TopicReply), Kind::RouteUnavailable},
    {409, "agent_dm_unavailable", bit(Op::DmReply), Kind::RouteUnavailable},
    {409, "stale_runtime_grant", kReplies, Kind::StaleGrant},
    {409, "topic_reply_superseded", bit(Op::TopicReply), Kind::TopicSuperseded},
    {409, "idempotency_conflict", kReplies, Kind::IdempotencyConflict},
    {409, "runtime_not_bound", bit(Op::Heartbeat), Kind::DeviceUnbound},
    {410, "cursor_expired", bit(Op::EventsPage), Kind::CursorExpired},
}};

}  // namespace

std::string remote_error_debug(RemoteError error) {
  const auto index = static_cast<std::size_t>(error.kind);
  // The bounds check keeps a value cast from outside the enum from reading past the table.
  std::string text(index < kKindNames.size() ? kKindNames[index] : "Unknown");
  if (error.kind == Kind::Rejected) text += "(" + std::to_string(error.http_status) + ")";
  return text;
}

std::string remote_error_display(RemoteError error) {
  return "worker remote: " + remote_error_debug(error);
}

bool is_write(AgentApiOperation operation) {
  switch (operation) {
    case Op::ReplyPreparation:
    case Op::TopicReply:
    case Op::DmReply:
    case Op::Acknowledgement:
    case Op::Heartbeat:
      return true;
    default:
      return false;
  }
}

int success_status(AgentApiOperation operation) {
  switch (operation) {
    case Op::ReplyPreparation:
    case Op::Acknowledgement:
      return 204;
    case Op::TopicReply:
    case Op::DmReply:
      return 201;
    default:
      return 200;
  }
}

RemoteError protocol_failure(AgentApiOperation operation) {
  return {is_write(operation) ? Kind::UnconfirmedWrite : Kind::InvalidResponse, 0};
}

RemoteError transport_failure(AgentApiOperation operation) {
  return {is_write(operation) ? Kind::UnconfirmedWrite : Kind::Transport, 0};
}

RemoteError classify_api_error(AgentApiOperation operation, int status,
                               std::optional<std::string_view> error_code) {
  if (error_code) {
    for (const CodeRow& row : kCodeRows) {
      if (row.status == status && row.code == *error_code && (row.operations & bit(operation))) {
        return {row.kind, 0};
      }
    }
  }
  // Must precede the 4xx range, which would otherwise make 429 a Rejected.
  if (status == 429) return transport_failure(operation);
  if (status >= 400 && status <= 499) return {Kind::Rejected, static_cast<std::uint16_t>(status)};
  // Reached only outside 4xx, and before the 5xx test: a 503 gives UnconfirmedWrite for Heartbeat
  // but Transport for TopicRead.
  if (is_write(operation)) return {Kind::UnconfirmedWrite, 0};
  if (status >= 500 && status <= 599) return {Kind::Transport, 0};
  return {Kind::InvalidResponse, 0};
}

}  // namespace brackwen::worker::inbox
