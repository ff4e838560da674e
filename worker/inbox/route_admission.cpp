/*
 * Reads an inbox event strictly and decides whether one Agent may answer on its route.
 * parse_inbox_event_kind turns the event text into a StrictEvent, filling either the DM or the
 * Topic fields. admit_inbox_route then compares that event with the Agent's identity and with what
 * is known of the route. Its checks run from recipient to addressee to route data to start
 * instants, and the first that fails decides the outcome.
 */
#include "worker/inbox/route_admission.h"

#include "local-ipc/identifiers.h"
#include "worker/inbox/inbox_event.h"
#include "worker/inbox/subscription_check.h"
#include "worker/types/event_envelope.h"

namespace brackwen::worker::inbox {

std::optional<StrictEvent> parse_inbox_event_kind(std::string_view text) {
  using ipc::is_prefixed_hex_id;
  // Bounds the input before any parsing work is done on it.
  if (text.size() > kMaxEventTextBytes) return std::nullopt;
  auto envelope = wire::parse_inbox_envelope(text);
  if (!envelope) return std::nullopt;
  if (envelope->version != "1.0" || !is_prefixed_hex_id(envelope->event_id, kEventPrefix) ||
      envelope->sequence < 1 ||
      !is_prefixed_hex_id(envelope->recipient.user_id, ipc::kUserPrefix)) {
    return std::nullopt;
  }
  StrictEvent event;
  event.event_id = envelope->event_id;
  event.sequence = envelope->sequence;
  event.recipient = envelope->recipient.user_id;
  event.created_at = envelope->created_at;
  if (envelope->type == kDmEventType) {
    const auto* dm = std::get_if<wire::DirectEvent>(&envelope->data);
    if (dm == nullptr || envelope->topic_id ||
        !is_prefixed_hex_id(dm->conversation_id, ipc::kConversationPrefix) ||
        !is_prefixed_hex_id(dm->message_id, ipc::kMessagePrefix) ||
        !is_prefixed_hex_id(dm->target_agent_id, ipc::kAgentConnectionPrefix)) {
      return std::nullopt;
    }
    // An absent peer means the recipient's own DM.
    event.peer_user_id = dm->peer_user_id.value_or(event.recipient);
    // A membership start must be present exactly when the peer is someone else. A foreign peer
    // without one gives true != false and is refused, and so is the recipient's own DM with one.
    if (!is_prefixed_hex_id(event.peer_user_id, ipc::kUserPrefix) ||
        (event.peer_user_id != event.recipient) != dm->membership_since.has_value()) {
      return std::nullopt;
    }
    event.conversation_id = dm->conversation_id;
    event.message_id = dm->message_id;
    event.target_agent_id = dm->target_agent_id;
    event.membership_since = dm->membership_since;
    return event;
  }
  if (envelope->type == kTopicEventType) {
    const auto* topic = std::get_if<wire::TopicEvent>(&envelope->data);
    if (topic == nullptr || !is_prefixed_hex_id(topic->topic_id, ipc::kTopicPrefix) ||
        !is_prefixed_hex_id(topic->conversation_id, ipc::kConversationPrefix) ||
        !is_prefixed_hex_id(topic->message_id, ipc::kMessagePrefix) ||
        (topic->reply_requested_from &&
         !is_prefixed_hex_id(*topic->reply_requested_from, ipc::kAgentConnectionPrefix)) ||
        (envelope->topic_id && *envelope->topic_id != topic->topic_id)) {
      return std::nullopt;
    }
    event.topic = true;
    event.topic_id = topic->topic_id;
    event.conversation_id = topic->conversation_id;
    event.message_id = topic->message_id;
    event.reply_requested_from = topic->reply_requested_from;
    return event;
  }
  return std::nullopt;
}

RouteDecision admit_inbox_route(const AgentIdentity& identity, const StrictEvent& event,
                                const std::optional<RouteData>& data) {
  if (event.recipient != identity.user_id) return Refused{3};
  const bool addressed = event.topic ? (!event.reply_requested_from ||
                                        *event.reply_requested_from == identity.connection_id)
                                     : event.target_agent_id == identity.connection_id;
  if (!addressed) return Refused{4};
  // The recipient and addressee checks need no route data, so a caller without any still gets
  // their refusals first; NoTopicData means that both passed.
  if (!data) return NoTopicData{};
  if (data->connection_id != identity.connection_id || data->topic != event.topic ||
      data->conversation_id != event.conversation_id ||
      (event.topic && data->topic_id != event.topic_id)) {
    return Refused{5};
  }
  if (!data->active) return OutsideWindow{};
  if (event.topic) {
    if (!data->first) return Refused{5};
    // A Topic other than the identity's own needs the second instant, and its absence puts the
    // event outside the window. The identity's own Topic must not have one.
    if (event.topic_id != identity.topic_id) {
      if (!data->second) return OutsideWindow{};
    } else if (data->second) {
      return Refused{7};
    }
    // The event must not be older than either start; one created at exactly that instant is
    // admitted.
    if (event.created_at < *data->first || (data->second && event.created_at < *data->second)) {
      return OutsideWindow{};
    }
  } else {
    if (data->first) return Refused{5};
    if (event.membership_since) {
      if (!data->second) return Refused{7};
      // Compared for equality, not order: any other membership start, earlier or later, means the
      // event belongs to a different membership.
      if (*data->second != *event.membership_since) return OutsideWindow{};
    } else if (data->second) {
      return Refused{7};
    }
  }
  return AdmittedRoute{identity, event, data->first, data->second};
}

}  // namespace brackwen::worker::inbox
