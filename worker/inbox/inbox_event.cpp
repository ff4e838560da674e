/*
 * Decides whether an inbox event's text may be acted on, and turns it into a shared, read-only
 * event bound to the client's identity. The text passes a size cap, then the envelope parser, then
 * checks that hold for both kinds of event, then the rules of its own kind, which also build the
 * route. The order of the checks decides which error is reported when several would apply. The
 * identity stored here is what a later client is compared with.
 */
#include "worker/inbox/inbox_event.h"

#include "local-ipc/identifiers.h"
#include "worker/inbox/event_cursor.h"
#include "worker/inbox/subscription_check.h"
#include "worker/types/event_envelope.h"

namespace brackwen::worker::inbox {

namespace {

constexpr RemoteError kInvalidEvent{RemoteErrorKind::InvalidResponse, 0};
constexpr RemoteError kNotOurs{RemoteErrorKind::IdentityMismatch, 0};

}  // namespace

Result<ValidatedEvent, RemoteError> validate_inbox_event(const AgentApiClient& client,
                                                         std::string text) {
  // Checked before parsing, so an oversized text costs no parse; exactly 65535 bytes still passes.
  if (text.size() > kMaxEventTextBytes) return fail(kInvalidEvent);
  auto parsed = wire::parse_event_envelope(text);
  if (!parsed) return fail(kInvalidEvent);
  wire::EventEnvelope& envelope = *parsed;
  wire::EventEnvelopeData& data = envelope.data;
  const AgentIdentity& identity = client.identity();
  if (!ipc::is_prefixed_hex_id(envelope.event_id, kEventPrefix) || envelope.sequence < 1 ||
      envelope.version != "1.0" || !ipc::is_prefixed_hex_id(data.message_id, ipc::kMessagePrefix) ||
      !ipc::is_prefixed_hex_id(data.conversation_id, ipc::kConversationPrefix)) {
    return fail(kInvalidEvent);
  }
  // Comes before the type is looked at, so an event for another user is an identity mismatch even
  // when its type is unknown.
  if (envelope.recipient.user_id != identity.user_id) return fail(kNotOurs);
  EventRoute route;
  if (envelope.type == kTopicEventType) {
    auto topic_id = keep_topic_id(data.topic_id);
    // The envelope may omit its topic, but if it names one it must equal the topic in the data.
    // DM-only members make a topic event invalid.
    if (!topic_id || (envelope.topic_id && *envelope.topic_id != *topic_id) || data.peer_user_id ||
        data.target_agent_id || data.membership_since) {
      return fail(kInvalidEvent);
    }
    if (data.reply_requested_from && *data.reply_requested_from != identity.connection_id) {
      return fail(kNotOurs);
    }
    route = TopicRoute{std::move(*topic_id), data.reply_requested_from.has_value()};
  } else if (envelope.type == kDmEventType) {
    // An absent target also differs from the engaged optional, so a DM that names no agent is
    // refused here too.
    if (data.target_agent_id != std::optional<std::string>(identity.connection_id)) {
      return fail(kNotOurs);
    }
    // No peer means the owner wrote the DM. The owner must then have no membership time, while any
    // other peer must have one, no later than the event: equal times pass, one second later fails.
    std::string peer = data.peer_user_id.value_or(envelope.recipient.user_id);
    if (envelope.topic_id || data.topic_id || data.reply_requested_from ||
        !ipc::is_prefixed_hex_id(peer, ipc::kUserPrefix) ||
        (peer != identity.user_id) != data.membership_since.has_value() ||
        (data.membership_since && envelope.created_at < *data.membership_since)) {
      return fail(kInvalidEvent);
    }
    route = DmRoute{std::move(peer), data.membership_since};
  } else {
    return fail(RemoteError{RemoteErrorKind::InboxMismatch, 0});
  }
  auto event = std::make_shared<InboxEvent>(InboxEvent{
      std::move(envelope.event_id), std::move(data.conversation_id), std::move(data.message_id),
      std::move(route), client.shared_identity(), envelope.sequence, envelope.created_at});
  return ValidatedEvent{std::move(event), std::move(text)};
}

Result<void, RemoteError> check_client_identity(const AgentApiClient& client,
                                                const InboxEvent& event) {
  // The pointer comparison settles the usual case of a shared identity; the comparison by value
  // accepts a separately built client with equal fields.
  if (event.identity == client.shared_identity()) return {};
  if (event.identity && *event.identity == client.identity()) return {};
  return fail(kNotOurs);
}

}  // namespace brackwen::worker::inbox
