/*
 * Turns a parsed status document into a Snapshot, refusing the document as a whole when one part
 * of it is bad. Each record type has a table of fields bound to a local struct; read_struct fills
 * the struct through that table, and the struct is returned only on success. Sessions and agents
 * are handed to the readers of their own records.
 */
#include "worker/types/status_snapshot.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"
#include "worker/types/state_time.h"

namespace brackwen::worker::status {
namespace {

using json::Field;
using json::Presence;

// Every element of the array forms must be there, null or not.
constexpr Presence kOptional = Presence::kOptional;

// The member is taken by reference because the table only binds it; the value arrives when
// read_struct runs. Null leaves the member empty, but a value of the wrong type is an error.
template <class T, class Reader>
Field optional_field(std::string_view name, std::optional<T>& out, Reader read) {
  return {name, kOptional, json::into(out, read)};
}

}  // namespace

Result<StoredConnection, Error> parse_stored_connection(const json::Json& value) {
  StoredConnection c;
  // The array form is matched by position, so reordering or inserting a row changes what stored
  // arrays mean.
  const Field fields[] = {
      optional_field("id", c.id, json::string_value),
      optional_field("state", c.state, json::string_value),
      optional_field("name", c.name, json::string_value),
      optional_field("endpoint", c.endpoint, json::string_value),
      optional_field("lastCheckedAt", c.last_checked_at, state_timestamp),
      optional_field("presence", c.presence, json::string_value),
      optional_field("subscribed", c.subscribed, json::bool_value),
      optional_field("checkpointSequence", c.checkpoint_sequence, json::i64_value),
      optional_field("expiredThrough", c.expired_through, json::i64_value),
      optional_field("pendingNotifications", c.pending_notifications, json::i64_value),
      optional_field("deadLetterNotifications", c.dead_letter_notifications, json::i64_value),
  };
  BRACKWEN_TRY(json::read_struct(value, json::StructShape{"StoredConnection"}, fields));
  return c;
}

// Null gives an empty slot, while {} gives a record whose members are all empty.
Result<std::optional<StoredConnection>, Error> optional_stored_connection(const json::Json& value) {
  return json::nullable(parse_stored_connection)(value);
}

Result<Snapshot, Error> snapshot_from_value(const json::Json& value) {
  Snapshot s;
  // The two lists must be present and not null, so an empty list has to be written as []. The
  // other fields may be absent or null in the object form, but the array form needs their places
  // filled, as in [[],[],null,null,null,null,null].
  const Field fields[] = {
      {"connections", Presence::kRequired,
       json::into(s.connections, json::sequence_of(optional_stored_connection))},
      {"sessions", Presence::kRequired,
       json::into(s.sessions, json::sequence_of(optional_stored_session))},
      optional_field("updatedAt", s.updated_at, state_timestamp),
      optional_field("agents", s.agents, json::sequence_of(view::optional_stored_view)),
      optional_field("managedInboxReadiness", s.managed_inbox_readiness, json::bool_value),
      optional_field("managedWorkspaceRead", s.managed_workspace_read, json::bool_value),
      optional_field("servingPid", s.serving_pid, json::i64_value),
  };
  BRACKWEN_TRY(json::read_struct(value, json::StructShape{"Snapshot"}, fields));
  return s;
}

}  // namespace brackwen::worker::status
