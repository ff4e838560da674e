/*
 * Turns the remote service's description of a principal into a SyncActor, writes it back as JSON
 * and answers what that actor may read. A reader checks the JSON shape alone; normalize_sync_actor
 * then ties the result to the local principal and brings it into one form, so that two grants can
 * be compared with `==`. The right checks treat a human as holding every scope and look an agent's
 * scopes up one by one.
 */
#include "runtime/projection/sync_actor.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "runtime/records/identifiers.h"
#include "runtime/records/json_reader.h"
#include "runtime/records/json_writer.h"

namespace brackwen::projection {

namespace {

std::string_view kind_word(const Principal& principal) {
  return principal.kind == ipc::TokenKind::kHuman ? "human" : "agent";
}

// Looks at the listed scopes only, so a human without a list gets false. Callers test for a human
// first.
bool holds(const SyncActor& actor, std::string_view scope) {
  return actor.scopes &&
         std::find(actor.scopes->begin(), actor.scopes->end(), scope) != actor.scopes->end();
}

}  // namespace

Result<SyncActor, Error> read_sync_actor(const records::Json& value) {
  using records::Field;
  using records::into;
  using records::Presence;
  SyncActor actor;
  const Field fields[] = {
      {"type", Presence::kRequired, into(actor.type, records::read_text)},
      {"id", Presence::kRequired, into(actor.id, records::read_text)},
      {"topic_id", Presence::kOptional, into(actor.topic_id, records::read_text)},
      {"scopes", Presence::kOptional, into(actor.scopes, records::list_of(records::read_text))},
  };
  constexpr records::RecordRules kObjectOnly{records::Strictness::kTolerant, false};
  BRACKWEN_TRY(records::read_record(value, kObjectOnly, fields));
  return actor;
}

Result<SyncActor, Error> read_sync_actor_text(std::string_view text) {
  return records::read_json_text(text, read_sync_actor);
}

Result<std::string, Error> write_credential_grant(const SyncActor& actor) {
  records::Json grant = records::Json::object();
  // The members are assigned in the order the stored text is to have, and in sync_actor_json in
  // alphabetical order. Keep both orders when adding a member.
  grant["type"] = actor.type;
  grant["id"] = actor.id;
  if (actor.topic_id) grant["topic_id"] = *actor.topic_id;
  if (actor.scopes) grant["scopes"] = *actor.scopes;
  return records::write_json(grant);
}

records::Json sync_actor_json(const SyncActor& actor) {
  records::Json object = records::Json::object();
  object["id"] = actor.id;
  if (actor.scopes) object["scopes"] = *actor.scopes;
  if (actor.topic_id) object["topic_id"] = *actor.topic_id;
  object["type"] = actor.type;
  return object;
}

std::optional<SyncActor> normalize_sync_actor(SyncActor actor, const Principal& principal) {
  const std::string_view prefix = principal.kind == ipc::TokenKind::kHuman
                                      ? records::kUserPrefix
                                      : records::kAgentConnectionPrefix;
  // Must come before the human check below: a human with an empty `topic_id` is accepted, one with
  // a real topic is refused.
  if (actor.topic_id && actor.topic_id->empty()) actor.topic_id.reset();
  if (actor.type != kind_word(principal)) return std::nullopt;
  if (!records::is_prefixed_hex_id(actor.id, prefix)) return std::nullopt;
  if (actor.topic_id) {
    if (actor.type == "human") return std::nullopt;
    if (!records::is_prefixed_hex_id(*actor.topic_id, records::kTopicPrefix)) return std::nullopt;
  }
  if (actor.scopes) {
    // unique removes only neighbours that are equal, hence the sort: "b","a","b" becomes "a","b".
    // An empty list becomes no list, so both spellings of "no scopes" compare equal.
    auto& scopes = *actor.scopes;
    std::sort(scopes.begin(), scopes.end());
    scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
    if (scopes.empty()) actor.scopes.reset();
  }
  return actor;
}

bool sync_actor_has_scope(const SyncActor& actor, std::string_view scope) {
  return actor.type == "human" || holds(actor, scope);
}

// A kind not named here is refused, so a new catalog kind stays unreadable until it gets a line of
// its own.
bool sync_actor_can_read_kind(const SyncActor& actor, std::string_view kind) {
  const bool human = actor.type == "human";
  if (kind == "friends" || kind == "grants") return human;
  if (kind == "topics") return !actor.topic_id && (human || holds(actor, "topic.search"));
  if (kind == "conversations") {
    if (human) return true;
    if (!holds(actor, "conversation.read")) return false;
    // An agent bound to a topic needs three more scopes: with conversation.read alone it is
    // refused, while an unbound agent with the same scope may read.
    return !actor.topic_id || (holds(actor, "message.send") && holds(actor, "event.read") &&
                               holds(actor, "event.ack"));
  }
  return false;
}

bool catalog_metadata_visible(const ItemMetadata& metadata, std::string_view kind) {
  if (kind != "topics") return true;
  // An empty state counts as active, so a participant whose metadata gives no state still sees the
  // topic.
  return metadata.participant &&
         (metadata.participation_state.empty() || metadata.participation_state == "active");
}

}  // namespace brackwen::projection
