/*
 * Reads one event from its JSON text into either of two records. Each parser builds a table of
 * fields bound to a local record, and `read_struct` fills the record through it; the nested
 * `recipient` and `data` members go through the helper readers here. The parsers differ mainly in
 * `data`: one reads a single flat record with optional ids, the other has to settle on a topic or
 * a direct event. On failure the caller gets an error, not a partial record.
 */
#include "worker/types/event_envelope.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"
#include "worker/types/inbox_records.h"

namespace brackwen::worker::wire {
namespace {

using json::Field;
using json::Json;
using json::Presence;
using json::StructShape;

Result<json::Timestamp, Error> wire_utc(const Json& value) {
  return json::timestamp_value(value, json::kWireUtcTimestamp, kUtcRfc3339Message);
}

// Takes the same timestamp form as `wire_utc` and differs just in the error message.
Result<json::Timestamp, Error> event_utc(const Json& value) {
  return json::timestamp_value(value, json::kWireUtcTimestamp, kEventUtcMessage);
}

Field text(std::string_view name, std::string& out) {
  return {name, Presence::kRequired, json::into(out, json::string_value)};
}

// Optional members of these records are left out, never null.
Field optional_text(std::string_view name, std::optional<std::string>& out) {
  return {name, Presence::kDefaulted, json::into(out, json::string_value)};
}

Result<Recipient, Error> recipient(const Json& value) {
  Recipient r;
  const Field fields[] = {text("user_id", r.user_id)};
  BRACKWEN_TRY(json::read_struct(value, StructShape{"Recipient", true}, fields));
  return r;
}

// Accepts topic and direct members side by side, because all but the conversation and message ids
// are optional. Data with both `topic_id` and `target_agent_id` passes here but fails in
// `inbox_event_data`.
Result<EventEnvelopeData, Error> event_data(const Json& value) {
  EventEnvelopeData d;
  const Field fields[] = {
      text("conversation_id", d.conversation_id),
      text("message_id", d.message_id),
      optional_text("topic_id", d.topic_id),
      optional_text("reply_requested_from", d.reply_requested_from),
      optional_text("target_agent_id", d.target_agent_id),
      optional_text("peer_user_id", d.peer_user_id),
      {"membership_since", Presence::kDefaulted, json::into(d.membership_since, wire_utc)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"EventData", true}, fields));
  return d;
}

// Tries the topic shape, then the direct one. Being strict keeps them apart: `target_agent_id` is
// unknown to the first and `topic_id` to the second, so an object with both fits neither.
Result<EventData, Error> inbox_event_data(const Json& value) {
  TopicEvent topic;
  const Field topic_fields[] = {
      text("topic_id", topic.topic_id),
      text("conversation_id", topic.conversation_id),
      text("message_id", topic.message_id),
      optional_text("reply_requested_from", topic.reply_requested_from),
  };
  // A failed trial is not an error yet, so its result is dropped. The second trial fills a fresh
  // record, so nothing half-read from `topic` reaches it.
  if (json::read_struct(value, StructShape{"TopicEvent", true}, topic_fields).ok()) {
    return EventData(std::move(topic));
  }
  DirectEvent direct;
  const Field direct_fields[] = {
      text("conversation_id", direct.conversation_id),
      text("message_id", direct.message_id),
      text("target_agent_id", direct.target_agent_id),
      optional_text("peer_user_id", direct.peer_user_id),
      {"membership_since", Presence::kDefaulted, json::into(direct.membership_since, event_utc)},
  };
  if (json::read_struct(value, StructShape{"DirectEvent", true}, direct_fields).ok()) {
    return EventData(std::move(direct));
  }
  // Both trial errors are gone by now, so the caller learns that neither shape fitted, not which
  // member was wrong.
  return fail(json::custom_fault("data did not match any variant of untagged enum EventData"));
}

}  // namespace

// The parameter is `text_in` because `text` is the row helper called in the body.
Result<EventEnvelope, Error> parse_event_envelope(std::string_view text_in) {
  return json::read_text_document(text_in, [](const Json& value) -> Result<EventEnvelope, Error> {
    EventEnvelope e;
    const Field fields[] = {
        text("event_id", e.event_id),
        {"sequence", Presence::kRequired, json::into(e.sequence, json::i64_value)},
        text("version", e.version),
        {"created_at", Presence::kRequired, json::into(e.created_at, wire_utc)},
        text("type", e.type),
        {"recipient", Presence::kRequired, json::into(e.recipient, recipient)},
        optional_text("topic_id", e.topic_id),
        {"data", Presence::kRequired, json::into(e.data, event_data)},
    };
    BRACKWEN_TRY(json::read_struct(value, StructShape{"EventEnvelope", true}, fields));
    return e;
  });
}

Result<Envelope, Error> parse_inbox_envelope(std::string_view text_in) {
  return json::read_text_document(text_in, [](const Json& value) -> Result<Envelope, Error> {
    Envelope e;
    const Field fields[] = {
        text("event_id", e.event_id),
        {"sequence", Presence::kRequired, json::into(e.sequence, json::i64_value)},
        text("version", e.version),
        {"created_at", Presence::kRequired, json::into(e.created_at, event_utc)},
        {"recipient", Presence::kRequired, json::into(e.recipient, recipient)},
        text("type", e.type),
        optional_text("topic_id", e.topic_id),
        {"data", Presence::kRequired, json::into(e.data, inbox_event_data)},
    };
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Envelope", true}, fields));
    return e;
  });
}

}  // namespace brackwen::worker::wire
