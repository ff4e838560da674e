/*
 * Reads actors and catalog metadata from JSON by listing, for each member, its name, whether it
 * must be there and the field it fills. records::read_record walks that list and fills a local
 * record, which is returned only when the whole read succeeded. The text readers pass the value
 * readers on to read_json_text, so both forms follow the same rules.
 */
#include "runtime/projection/cached_records.h"

#include <nlohmann/json.hpp>

#include "runtime/records/json_reader.h"

namespace brackwen::projection {

using records::Field;
using records::into;
using records::Presence;

// Only type and id are required. The order of the list is part of the format: in the positional
// form the third element is scopes and the fourth topic_id, so moving an entry changes what such a
// value means.
Result<Actor, Error> actor_from_json(const records::Json& value) {
  Actor actor;
  // Declared in the order of the positional form.
  const Field fields[] = {
      {"type", Presence::kRequired, into(actor.type, records::read_text)},
      {"id", Presence::kRequired, into(actor.id, records::read_text)},
      {"scopes", Presence::kOptionalDefaulted,
       into(actor.scopes, records::list_of(records::read_text))},
      {"topic_id", Presence::kOptionalDefaulted, into(actor.topic_id, records::read_text)},
  };
  BRACKWEN_TRY(records::read_record(value, records::kTolerantRecord, fields));
  return actor;
}

Result<Actor, Error> read_actor(std::string_view text) {
  return records::read_json_text(text, actor_from_json);
}

// No member is required and no sign is checked, so a caller that depends on the id or on
// non-negative sequences has to test them itself.
Result<Metadata, Error> metadata_from_json(const records::Json& value) {
  Metadata item;
  const Field fields[] = {
      {"id", Presence::kDefaulted, into(item.id, records::read_text)},
      {"conversation_id", Presence::kDefaulted, into(item.conversation_id, records::read_text)},
      {"participation_state", Presence::kDefaulted,
       into(item.participation_state, records::read_text)},
      {"participant", Presence::kDefaulted, into(item.participant, records::read_bool)},
      {"last_message_at", Presence::kOptionalDefaulted,
       into(item.last_message_at, records::read_timestamp)},
      {"updated_at", Presence::kOptionalDefaulted, into(item.updated_at, records::read_timestamp)},
      {"last_sequence", Presence::kDefaulted, into(item.last_sequence, records::read_i64)},
      {"message_deletion_revision", Presence::kDefaulted,
       into(item.message_deletion_revision, records::read_i64)},
      {"cleared_through_sequence", Presence::kDefaulted,
       into(item.cleared_through_sequence, records::read_i64)},
  };
  BRACKWEN_TRY(records::read_record(value, records::kTolerantRecord, fields));
  return item;
}

Result<Metadata, Error> read_metadata(std::string_view text) {
  return records::read_json_text(text, metadata_from_json);
}

}  // namespace brackwen::projection
