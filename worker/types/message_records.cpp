/*
 * Reads one message body into either of two records, `Message` or `SourceMessage`. Both parsers
 * fill a local record through a table of rows, pass over members they don't list, and return the
 * record only if `read_struct` succeeds. They differ in what they require, so one body can pass
 * one and fail the other: without `authorship`, `parse_message` fails while `parse_source_message`
 * leaves it unset.
 */
#include "worker/types/message_records.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"
#include "worker/types/event_envelope.h"
#include "worker/types/inbox_records.h"

namespace brackwen::worker::wire {
namespace {

using json::Field;
using json::Json;
using json::Presence;
using json::StructShape;

// The order must match `ActorKind`, since `read_actor_kind` casts the index.
constexpr std::string_view kActorKinds[] = {"human", "agent"};
constexpr std::string_view kAuthorships[] = {"human_authored"};

// The row writes into `out`, so the record must stay alive until `read_struct` has run; this holds
// for `optional_text` too.
Field text(std::string_view name, std::string& out) {
  return {name, Presence::kRequired, json::into(out, json::string_value)};
}

// Absent or null gives none; the element is still needed in the array form.
Field optional_text(std::string_view name, std::optional<std::string>& out) {
  return {name, Presence::kOptional, json::into(out, json::string_value)};
}

Result<ActorKind, Error> read_actor_kind(const Json& value) {
  auto index = json::one_key_enum(value, "ActorKind", kActorKinds, /*closed=*/false);
  if (!index.ok()) return fail(std::move(index).error());
  // Index 1, `agent`, becomes `kAgent`; index 2, one past the table, becomes `kOther`. A new named
  // kind therefore needs the same place in both lists, before `kOther`.
  return static_cast<ActorKind>(*index);
}

Result<Authorship, Error> read_authorship(const Json& value) {
  // The set is open, so an authorship outside the table reads as `kOther` instead of failing the
  // message.
  auto index = json::one_key_enum(value, "Authorship", kAuthorships, /*closed=*/false);
  if (!index.ok()) return fail(std::move(index).error());
  return *index == 0 ? Authorship::kHumanAuthored : Authorship::kOther;
}

Result<MessagePayload, Error> message_payload(const Json& value) {
  MessagePayload p;
  const Field fields[] = {text("text", p.text)};
  BRACKWEN_TRY(json::read_struct(value, StructShape{"MessagePayload"}, fields));
  return p;
}

// Unlike `message_payload`, keeps the title, which may be absent or null.
Result<Payload, Error> payload(const Json& value) {
  Payload p;
  const Field fields[] = {text("text", p.text), optional_text("title", p.title)};
  BRACKWEN_TRY(json::read_struct(value, StructShape{"Payload"}, fields));
  return p;
}

Result<ReplyRequest, Error> reply_request(const Json& value) {
  ReplyRequest r;
  // Once a request is given, `id` and `type` must be in it; an error here fails the whole message.
  const Field fields[] = {
      text("id", r.id),
      {"type", Presence::kRequired, json::into(r.type, read_actor_kind)},
      optional_text("answered_by", r.answered_by),
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"ReplyRequest"}, fields));
  return r;
}

}  // namespace

Result<Message, Error> parse_message(std::string_view body) {
  return json::read_text_document(body, [](const Json& value) -> Result<Message, Error> {
    Message m;
    // Same wire format as in `parse_source_message`, but with its own error message.
    const auto membership_since = [](const Json& v) {
      return json::timestamp_value(v, json::kWireUtcTimestamp, kUtcRfc3339Message);
    };
    // `actor_type` and `authorship` stay plain text here, so a kind unknown to the enumerations is
    // kept as sent.
    const Field fields[] = {
        text("message_id", m.message_id),
        text("conversation_id", m.conversation_id),
        {"sequence", Presence::kRequired, json::into(m.sequence, json::i64_value)},
        text("actor_type", m.actor_type),
        text("actor_id", m.actor_id),
        text("principal_user_id", m.principal_user_id),
        text("authorship", m.authorship),
        optional_text("reply_to", m.reply_to),
        // Absent gives none; null is refused.
        {"membership_since", Presence::kDefaulted,
         json::into(m.membership_since, membership_since)},
        {"payload", Presence::kRequired, json::into(m.payload, message_payload)},
    };
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Message"}, fields));
    return m;
  });
}

Result<SourceMessage, Error> parse_source_message(std::string_view body) {
  return json::read_text_document(body, [](const Json& value) -> Result<SourceMessage, Error> {
    SourceMessage m;
    const auto membership_since = [](const Json& v) {
      return json::timestamp_value(v, json::kWireUtcTimestamp, kEventUtcMessage);
    };
    // Here a null `membership_since` gives none, where `parse_message` refuses it; `reply_to` has
    // no row and is not kept.
    const Field fields[] = {
        text("message_id", m.message_id),
        text("conversation_id", m.conversation_id),
        {"sequence", Presence::kRequired, json::into(m.sequence, json::i64_value)},
        {"actor_type", Presence::kRequired, json::into(m.actor_type, read_actor_kind)},
        text("actor_id", m.actor_id),
        text("principal_user_id", m.principal_user_id),
        {"authorship", Presence::kOptional, json::into(m.authorship, read_authorship)},
        {"membership_since", Presence::kOptional, json::into(m.membership_since, membership_since)},
        {"reply_request", Presence::kOptional, json::into(m.reply_request, reply_request)},
        {"payload", Presence::kRequired, json::into(m.payload, payload)},
    };
    BRACKWEN_TRY(json::read_struct(value, StructShape{"SourceMessage"}, fields));
    return m;
  });
}

}  // namespace brackwen::worker::wire
