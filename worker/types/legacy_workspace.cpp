/*
 * Turns a parsed JSON value into a `LegacyWorkspace` through a table of six optional rows. A
 * missing or null member leaves its `optional` empty, and a failed read returns the error instead
 * of a half-filled record.
 */
#include "worker/types/legacy_workspace.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker::management {
namespace {

using json::Field;
using json::Json;
using json::Presence;

// Checks only the outer kind and keeps what is inside unread: `{"t":1,"u":2}` passes, `[]` is
// refused.
Result<json::JsonValue, Error> whole_map(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
  return json::any_value(value);
}

}  // namespace

Result<LegacyWorkspace, Error> legacy_workspace_from_value(const Json& value) {
  LegacyWorkspace w;
  // Row order is also the element order of the array form, which needs all six.
  const Field fields[] = {
      {"base", Presence::kOptional, json::into(w.base, json::string_value)},
      {"session_id", Presence::kOptional, json::into(w.session_id, json::string_value)},
      {"dm_session", Presence::kOptional, json::into(w.dm_session, whole_map)},
      {"dm_sessions", Presence::kOptional, json::into(w.dm_sessions, whole_map)},
      {"topic_sessions", Presence::kOptional, json::into(w.topic_sessions, whole_map)},
      {"directed_topic_sessions", Presence::kOptional,
       json::into(w.directed_topic_sessions, whole_map)},
  };
  BRACKWEN_TRY(json::read_struct(value, json::StructShape{"LegacyWorkspace"}, fields));
  return w;
}

}  // namespace brackwen::worker::management
