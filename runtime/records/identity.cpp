/*
 * Reads identities, actors, grants and tickets from JSON, and writes an actor back as text. Text
 * entry points parse and then call the matching value reader, and the value readers call one
 * another for nested records: an identity reads its actor, a page its grants, a grant its device.
 * Unknown members are ignored, but a nested record that cannot be read fails the record around it.
 */
#include "runtime/records/identity.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"

namespace brackwen::records {

using namespace json;
namespace {

Result<GrantPage, Error> grant_page_from_json_value(const Json& value) {
  GrantPage page;
  // "has_more" is required, so a reply without it is an error and is not taken for the last page.
  // "next_cursor" may be missing and is then empty.
  const Field fields[] = {
      {"items", Presence::kRequired, into(page.items, list_of(grant_from_json_value))},
      {"has_more", Presence::kRequired, into(page.has_more, read_bool)},
      {"next_cursor", Presence::kDefaulted, into(page.next_cursor, read_text)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return page;
}

Result<Ticket, Error> ticket_from_json_value(const Json& value) {
  Ticket ticket;
  const Field fields[] = {
      {"url", Presence::kRequired, into(ticket.url, read_text)},
      {"token", Presence::kRequired, into(ticket.token, read_text)},
      {"channel", Presence::kRequired, into(ticket.channel, read_text)},
      {"expires_at", Presence::kRequired, into(ticket.expires_at, read_timestamp)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return ticket;
}

}  // namespace

Result<Identity, Error> read_identity(std::string_view text) {
  return read_json_text(text, identity_from_json_value);
}

Result<Identity, Error> identity_from_json_value(const Json& value) {
  Identity identity;
  const Field fields[] = {
      {"actor", Presence::kRequired, into(identity.actor, identity_actor_from_json_value)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return identity;
}

Result<IdentityActor, Error> identity_actor_from_json_value(const Json& value) {
  IdentityActor actor;
  // A missing "topic_id" becomes an empty text here, so it looks the same as one sent empty.
  // `Actor` below keeps the two apart.
  const Field fields[] = {
      {"type", Presence::kRequired, into(actor.type, read_text)},
      {"id", Presence::kRequired, into(actor.id, read_text)},
      {"topic_id", Presence::kDefaulted, into(actor.topic_id, read_text)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return actor;
}

Result<Actor, Error> read_actor(std::string_view text) {
  return read_json_text(text, actor_from_json_value);
}

Result<Actor, Error> actor_from_json_value(const Json& value) {
  Actor actor;
  // The optional members remember whether they were given, and `write_actor` relies on that to
  // leave out what was missing.
  const Field fields[] = {
      {"type", Presence::kRequired, into(actor.type, read_text)},
      {"id", Presence::kRequired, into(actor.id, read_text)},
      {"topic_id", Presence::kOptional, into(actor.topic_id, read_text)},
      {"scopes", Presence::kOptional, into(actor.scopes, list_of(read_text))},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return actor;
}

Result<std::string, Error> write_actor(const Actor& actor) {
  // An ordered object keeps insertion order, so "type" is written before "id"; plain
  // `nlohmann::json` would sort "id" first.
  nlohmann::ordered_json out;
  out["type"] = actor.type;
  out["id"] = actor.id;
  if (actor.topic_id) out["topic_id"] = *actor.topic_id;
  // A scope list that is present but empty is still written, as `[]`; an absent one leaves no
  // member.
  if (actor.scopes) out["scopes"] = *actor.scopes;
  return write_json(out);
}

Result<Grant, Error> read_grant(std::string_view text) {
  return read_json_text(text, grant_from_json_value);
}

Result<Grant, Error> grant_from_json_value(const Json& value) {
  Grant grant;
  // The fields write into the local `grant`, so it must be declared before them and outlive the
  // read.
  const auto fields = grant_fields(grant);
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return grant;
}

// The entries refer to the caller's `grant`, which has to outlive the array. "revoked_at" is kept
// as plain text, so its format is not checked, whereas a malformed "expires_at" fails the read. A
// further row needs the array size raised here and in the declaration.
std::array<Field, 6> grant_fields(Grant& grant) {
  return {{
      {"id", Presence::kRequired, into(grant.id, read_text)},
      {"revoked_at", Presence::kOptional, into(grant.revoked_at, read_text)},
      {"expires_at", Presence::kOptional, into(grant.expires_at, read_timestamp)},
      {"topic_id", Presence::kDefaulted, into(grant.topic_id, read_text)},
      {"scopes", Presence::kDefaulted, into(grant.scopes, list_of(read_text))},
      {"device", Presence::kOptional, into(grant.device, grant_device_from_json_value)},
  }};
}

Result<GrantDevice, Error> read_grant_device(std::string_view text) {
  return read_json_text(text, grant_device_from_json_value);
}

Result<GrantDevice, Error> grant_device_from_json_value(const Json& value) {
  GrantDevice device;
  const Field fields[] = {{"id", Presence::kRequired, into(device.id, read_text)}};
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return device;
}

Result<GrantPage, Error> read_grant_page(std::string_view text) {
  return read_json_text(text, grant_page_from_json_value);
}

Result<Ticket, Error> read_ticket(std::string_view text) {
  return read_json_text(text, ticket_from_json_value);
}

}  // namespace brackwen::records
