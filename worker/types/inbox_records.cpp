/*
 * Reads the JSON bodies about inbox events, topics and reply policy into typed records. Each
 * parser takes the whole body, binds local variables to named fields and lets `read_struct` fill
 * them, so the caller gets either a finished record or an error. Most do this through
 * `read_text_document`; `parse_event_page` parses for itself, since it needs the source text of
 * its items and not just their values. The parsers share no changing state and don't depend on
 * each other's order.
 */
#include "worker/types/inbox_records.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/source_spans.h"
#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker::wire {
namespace {

using json::Field;
using json::Json;
using json::Presence;
using json::StructShape;

// Shared by the two string lists, `scopes` and `types`; an empty array passes, null does not.
const auto kTexts = json::sequence_of(json::string_value);

Result<AgentStatus, Error> agent_status(const Json& value) {
  AgentStatus actor;
  const Field fields[] = {
      {"type", Presence::kRequired, json::into(actor.type, json::string_value)},
      {"id", Presence::kRequired, json::into(actor.id, json::string_value)},
      {"topic_id", Presence::kRequired, json::into(actor.topic_id, json::string_value)},
      {"scopes", Presence::kRequired, json::into(actor.scopes, kTexts)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"AgentStatus"}, fields));
  return actor;
}

Result<Grant, Error> grant(const Json& value) {
  Grant g;
  // Differs from `utc_timestamp` in the accepted form, `kWireTimestamp`, as well as in the
  // message.
  const auto started_at = [](const Json& v) {
    return json::timestamp_value(v, json::kWireTimestamp, kRfc3339Message);
  };
  const Field fields[] = {
      {"topic_id", Presence::kRequired, json::into(g.topic_id, json::string_value)},
      {"started_at", Presence::kRequired, json::into(g.started_at, started_at)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"Grant"}, fields));
  return g;
}

Result<json::Timestamp, Error> utc_timestamp(const Json& value) {
  return json::timestamp_value(value, json::kWireUtcTimestamp, kUtcRfc3339Message);
}

}  // namespace

// All six members have to be present and not null, so no part of a status is made up from a
// default. The two sequence numbers are signed 64-bit, and no order between them is checked.
Result<Status, Error> parse_events_status(std::string_view body) {
  return json::read_text_document(body, [](const Json& value) -> Result<Status, Error> {
    Status s;
    const Field fields[] = {
        {"subscribed", Presence::kRequired, json::into(s.subscribed, json::bool_value)},
        {"types", Presence::kRequired, json::into(s.types, kTexts)},
        {"checkpoint", Presence::kRequired, json::into(s.checkpoint, json::string_value)},
        {"checkpoint_sequence", Presence::kRequired,
         json::into(s.checkpoint_sequence, json::i64_value)},
        {"expired_through", Presence::kRequired, json::into(s.expired_through, json::i64_value)},
        {"webhook_configured", Presence::kRequired,
         json::into(s.webhook_configured, json::bool_value)},
    };
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Status"}, fields));
    return s;
  });
}

// The record sits under `actor`, so `agent_status` does the inner read and its error becomes that
// of the whole receipt.
Result<StatusReceipt, Error> parse_agent_status_receipt(std::string_view body) {
  return json::read_text_document(body, [](const Json& value) -> Result<StatusReceipt, Error> {
    StatusReceipt r;
    const Field fields[] = {{"actor", Presence::kRequired, json::into(r.actor, agent_status)}};
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Receipt"}, fields));
    return r;
  });
}

Result<HeartbeatReceipt, Error> parse_heartbeat_receipt(std::string_view body) {
  return json::read_text_document(body, [](const Json& value) -> Result<HeartbeatReceipt, Error> {
    HeartbeatReceipt r;
    const Field fields[] = {
        {"status", Presence::kRequired, json::into(r.status, json::string_value)}};
    // Error messages can name the struct, and `parse_agent_status_receipt` uses the same name, so
    // `Receipt` in a message doesn't tell the two apart.
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Receipt"}, fields));
    return r;
  });
}

// Keeps each event as its exact source text and checks just that the body is valid JSON and the
// page's own members fit. An event with wrong members therefore doesn't fail the page; that shows
// when its text is parsed on its own.
Result<Page, Error> parse_event_page(std::string_view body) {
  auto document = json::parse_document(body, json::kTextParse);
  if (!document.ok()) return fail(std::move(document).error());
  const Json& root = document->root();
  Page page;
  // Captures by reference because it needs `root` and `body` to find the text of `value`, and it
  // fills `page` itself where the other rows use `json::into`.
  const auto items = [&](const Json& value) -> Result<void, Error> {
    if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
    const std::string_view source = json::child_source_text(root, body, value);
    const auto spans = json::child_spans(source);
    page.items.clear();
    page.items.reserve(spans.size());
    // Spans count from the start of `source`, the array's own text, so they are cut from it and
    // not from `body`.
    for (const json::Span& span : spans) page.items.emplace_back(span.of(source));
    return {};
  };
  const Field fields[] = {
      {"items", Presence::kRequired, items},
      {"next_cursor", Presence::kRequired, json::into(page.next_cursor, json::string_value)},
      {"has_more", Presence::kRequired, json::into(page.has_more, json::bool_value)},
      {"retry_pending", Presence::kRequired, json::into(page.retry_pending, json::bool_value)},
  };
  BRACKWEN_TRY(json::read_struct(root, StructShape{"Page"}, fields));
  return page;
}

// Returns the bare list: `items` has to be there, but the object around it leaves no trace in the
// result.
Result<std::vector<Grant>, Error> parse_topic_grants(std::string_view body) {
  return json::read_text_document(body, [](const Json& value) -> Result<std::vector<Grant>, Error> {
    std::vector<Grant> grants;
    const Field fields[] = {
        {"items", Presence::kRequired, json::into(grants, json::sequence_of(grant))}};
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Grants"}, fields));
    return grants;
  });
}

Result<Policy, Error> parse_reply_policy(std::string_view body) {
  return json::read_text_document(body, [](const Json& value) -> Result<Policy, Error> {
    Policy p;
    const Field fields[] = {
        {"configured", Presence::kRequired, json::into(p.configured, json::bool_value)},
        // Absent gives none; null is refused.
        {"revision", Presence::kDefaulted, json::into(p.revision, json::string_value)},
    };
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Policy"}, fields));
    return p;
  });
}

// `participation_state` and `participation_updated_at` may both be absent, but only the first may
// be null.
Result<GrantedTopic, Error> parse_granted_topic(std::string_view body) {
  return json::read_text_document(body, [](const Json& value) -> Result<GrantedTopic, Error> {
    GrantedTopic t;
    const Field fields[] = {
        {"id", Presence::kRequired, json::into(t.id, json::string_value)},
        {"conversation_id", Presence::kRequired, json::into(t.conversation_id, json::string_value)},
        {"participant", Presence::kRequired, json::into(t.participant, json::bool_value)},
        {"state", Presence::kRequired, json::into(t.state, json::string_value)},
        {"participation_state", Presence::kOptional,
         json::into(t.participation_state, json::string_value)},
        {"participation_updated_at", Presence::kDefaulted,
         json::into(t.participation_updated_at, utc_timestamp)},
        {"message_deletion_revision", Presence::kRequired,
         json::into(t.message_deletion_revision, json::i64_value)},
    };
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Topic"}, fields));
    return t;
  });
}

// Reads three of the members that `parse_granted_topic` also takes, so it can succeed on a body
// that the other refuses, such as one without `conversation_id`.
Result<TopicCheck, Error> parse_topic_check(std::string_view body) {
  return json::read_text_document(body, [](const Json& value) -> Result<TopicCheck, Error> {
    TopicCheck t;
    const Field fields[] = {
        {"id", Presence::kRequired, json::into(t.id, json::string_value)},
        {"participant", Presence::kRequired, json::into(t.participant, json::bool_value)},
        {"state", Presence::kRequired, json::into(t.state, json::string_value)},
    };
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Topic"}, fields));
    return t;
  });
}

}  // namespace brackwen::worker::wire
