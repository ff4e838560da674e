/*
 * Decides whether an admitted message becomes a prompt, and with what text. Identity and
 * authorship are checked first for both kinds of route; then a direct message must match the
 * membership window, and a topic message must carry an open reply request for this Agent.
 * Credential-shaped text drops a direct message entirely but is only replaced in a topic message.
 */
#include "worker/inbox/prompt_text.h"

#include "local-ipc/credential_shape.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/unicode_class.h"

namespace brackwen::worker::inbox {

std::string redact_credentials(std::string_view text) {
  return ipc::replace_credential_shaped_runs(text, kCredentialOmitted);
}

bool contains_credential_token(std::string_view text) {
  return ipc::contains_credential_shaped_run(text);
}

PromptDecision format_inbox_prompt(const AdmittedRoute& route, const wire::SourceMessage& message,
                                   ReplyMode mode) {
  const StrictEvent& event = route.event;
  // The fetched message must be the one the event announced.
  if (message.conversation_id != event.conversation_id || message.message_id != event.message_id ||
      message.sequence < 1) {
    return Refused{5};
  }
  // Only a human's own words are answered: a message another Agent wrote, or
  // one whose authorship is not "human_authored", is not for a turn.
  if (mode == ReplyMode::kNone || message.actor_type == wire::ActorKind::kAgent ||
      message.actor_id == route.identity.connection_id || !message.authorship ||
      *message.authorship != wire::Authorship::kHumanAuthored) {
    return NotAddressed{};
  }
  if (!ipc::is_prefixed_hex_id(message.actor_id, ipc::kUserPrefix) ||
      message.actor_id != message.principal_user_id) {
    return Refused{6};
  }
  const std::string_view text = ipc::trim_white_space(message.payload.text);
  if (!event.topic) {
    if (message.actor_id != event.peer_user_id) return Refused{6};
    const auto& start = route.second;
    // Both sides must have a membership start or neither; when both have one, a differing value
    // means another window.
    if (!message.membership_since && start) return Refused{0};
    if (message.membership_since && !start) return Refused{7};
    if (message.membership_since && *message.membership_since != *start) return OutsideWindow{};
    if (text.empty() || contains_credential_token(text)) return NotAddressed{};
    return Prompt{std::string(text), message.sequence};
  }
  if (!event.reply_requested_from) return NotAddressed{};
  const auto& request = message.reply_request;
  if (!request || request->id != *event.reply_requested_from ||
      request->type != wire::ActorKind::kAgent) {
    return NotAddressed{};
  }
  // A request already answered is not answered twice.
  if (request->answered_by) return OutsideWindow{};
  std::string joined(ipc::trim_white_space(message.payload.title.value_or("")));
  joined += '\n';
  joined += text;
  // Trimmed again because an empty title leaves a leading newline: "" and "hi" join to "\nhi" and
  // give "hi".
  const std::string_view trimmed = ipc::trim_white_space(joined);
  if (trimmed.empty()) return Prompt{std::string(kEmptyRequestPlaceholder), message.sequence};
  return Prompt{redact_credentials(trimmed), message.sequence};
}

}  // namespace brackwen::worker::inbox
