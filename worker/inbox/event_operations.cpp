/*
 * Turns one validated inbox event into HTTP requests and checks what comes back. Each coroutine
 * compares the client's identity with the event's before building a request, takes its path from
 * the event's ids, and returns the first failure it meets. The source-message fetch goes on to
 * read the reply under a size cap, parse it and match it against the event, so a caller gets a
 * message only when it agrees with the event that named it. Client and event are taken by value,
 * which keeps both alive while a coroutine is suspended.
 */
#include "worker/inbox/event_operations.h"

#include <nlohmann/json.hpp>

#include "local-ipc/identifiers.h"

namespace brackwen::worker::inbox {

namespace {

using Json = nlohmann::ordered_json;

constexpr RemoteError kInvalid{RemoteErrorKind::InvalidResponse, 0};

Json guard_json(const TopicGuard& guard) {
  Json json = {{"revision", guard.revision},
               {"message_deletion_revision", guard.message_deletion_revision}};
  // Without a cursor the key is left out altogether, not sent as null, so the guard then has just
  // its two revision members.
  if (guard.timeline_cursor) json["timeline_cursor"] = *guard.timeline_cursor;
  return json;
}

// The checks a fetched message must pass against the event that named it.
Result<void, RemoteError> check_source(const wire::Message& message, const InboxEvent& event) {
  // Both ids must equal the event's, so a well-formed message from another conversation is refused
  // as well. Sequences start at 1.
  if (message.message_id != event.message_id || message.conversation_id != event.conversation_id ||
      message.sequence <= 0 ||
      !ipc::is_prefixed_hex_id(message.principal_user_id, ipc::kUserPrefix)) {
    return fail(kInvalid);
  }
  if (message.actor_type == "human") {
    // A human acts under their own user id, so actor and principal must be the same; an agent's
    // actor id is a connection id and only its form is checked.
    if (message.actor_id != message.principal_user_id) return fail(kInvalid);
  } else if (message.actor_type == "agent") {
    if (!ipc::is_prefixed_hex_id(message.actor_id, ipc::kAgentConnectionPrefix)) {
      return fail(kInvalid);
    }
  } else {
    return fail(kInvalid);
  }
  if (event.topic()) {
    // A membership time has no place in a topic message, so its mere presence makes the reply
    // invalid.
    if (message.membership_since) return fail(kInvalid);
  } else if (message.membership_since != event.dm()->membership_since) {
    // The optionals are compared whole: both absent is a match, as for the owner's own DM, while
    // one absent or two different times means the grant changed. That gets its own error kind,
    // apart from malformed replies.
    return fail(RemoteError{RemoteErrorKind::StaleGrant, 0});
  }
  return {};
}

}  // namespace

std::string format_message_path(const InboxEvent& event) {
  if (const TopicRoute* topic = event.topic()) return "/v1/topics/" + topic->topic_id + "/messages";
  return "/v1/dm/" + event.conversation_id + "/messages";
}

std::string serialize_ack_body(AckStage stage) {
  return Json{{"stage", stage == AckStage::Accepted ? "accepted" : "processed"}}.dump();
}

std::string serialize_reply_body(std::string_view text, std::string_view reply_to,
                                 const std::optional<TopicGuard>& guard,
                                 const std::optional<std::string>& request_reply_from) {
  Json json = {{"text", text}, {"reply_to", reply_to}};
  // Absent options add no key, so a plain reply carries just text and reply_to.
  if (guard) json["reply_policy_guard"] = guard_json(*guard);
  if (request_reply_from) json["request_reply_from"] = *request_reply_from;
  // Replacing invalid UTF-8 keeps the dump from throwing; the handler checks
  // the text before it gets here.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

boost::asio::awaitable<Result<void, RemoteError>> prepare_event_reply(
    AgentApiClient client, std::shared_ptr<const InboxEvent> event, ReplyPreparationMode mode) {
  auto same = check_client_identity(client, *event);
  if (!same) co_return fail(same.error());
  auto request =
      build_agent_api_request(client, mode == ReplyPreparationMode::Release ? "DELETE" : "PUT",
                              "/v1/agent/events/" + event->event_id + "/reply-preparation");
  // Prepare and Renew are both PUT requests; this query parameter is all that tells them apart.
  // Release is the DELETE.
  if (mode == ReplyPreparationMode::Renew) request.query("renew", "true");
  request.timeout(kReplyPreparationTimeout);
  co_return co_await send_agent_api_write(std::move(request), AgentApiOperation::ReplyPreparation);
}

boost::asio::awaitable<Result<SourceFetch, RemoteError>> fetch_source_message(
    AgentApiClient client, std::shared_ptr<const InboxEvent> event) {
  constexpr auto kOperation = AgentApiOperation::SourceMessage;
  auto same = check_client_identity(client, *event);
  if (!same) co_return fail(same.error());
  auto request =
      build_agent_api_request(client, "GET", format_message_path(*event) + "/" + event->message_id);
  auto reply = co_await send_agent_api_request(std::move(request), kOperation);
  if (!reply) co_return fail(reply.error());
  auto text = co_await read_json_reply_text(std::move(*reply), kOperation, kJsonReplyCap);
  if (!text) co_return fail(text.error());
  auto message = wire::parse_message(*text);
  if (!message) co_return fail(kInvalid);
  // Runs before the moves below, since it still reads the message and the event that they empty.
  auto checked = check_source(*message, *event);
  if (!checked) co_return fail(checked.error());
  SourceFetch fetched{std::move(*message), std::move(*text), std::move(event)};
  co_return fetched;
}

boost::asio::awaitable<Result<void, RemoteError>> ack_inbox_event(
    AgentApiClient client, std::shared_ptr<const InboxEvent> event, AckStage stage) {
  auto same = check_client_identity(client, *event);
  if (!same) co_return fail(same.error());
  auto request =
      build_agent_api_request(client, "POST", "/v1/agent/events/" + event->event_id + "/ack");
  request.query("pull_only", "true").json_body(serialize_ack_body(stage));
  co_return co_await send_agent_api_write(std::move(request), AgentApiOperation::Acknowledgement);
}

}  // namespace brackwen::worker::inbox
