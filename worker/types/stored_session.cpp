/*
 * Reads the session records of a status snapshot and writes two of their nested records back to
 * JSON. parse_stored_session drives the key and binding readers through its field table, so an
 * error in a nested record refuses the session too. The writers produce the object form, which
 * those same readers accept.
 */
#include "worker/types/stored_session.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"
#include "worker/types/state_time.h"

namespace brackwen::worker::status {
namespace {

using json::Field;
using json::Json;
using json::Presence;

// Length is checked before the elements, so [1] is refused as length 1 and [1,2,3] as length 3
// without a look at the numbers. It also keeps value[i] in range below, where indexing a const
// array past its end would be undefined.
Result<std::array<std::uint64_t, 2>, Error> file_halves(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "an array of length 2"));
  const std::size_t given = value.size();
  if (given < 2) return fail(json::invalid_length(given, "an array of length 2"));
  if (given > 2) return fail(json::invalid_length(given, "fewer elements in array"));
  std::array<std::uint64_t, 2> halves{};
  for (std::size_t i = 0; i < 2; ++i) {
    auto half = json::u64_value(value[i]);
    if (!half.ok()) return fail(std::move(half).error());
    halves[i] = *half;
  }
  return halves;
}

}  // namespace

Result<WorkspaceKey, Error> parse_workspace_key(const Json& value) {
  WorkspaceKey k;
  // An absent key leaves the zero from WorkspaceKey's initialisers, so {} reads as volume 0 and
  // file {0, 0}.
  const Field fields[] = {
      {"volume", Presence::kDefaulted, json::into(k.volume, json::u64_value)},
      {"file", Presence::kDefaulted, json::into(k.file, file_halves)},
  };
  BRACKWEN_TRY(json::read_struct(value, json::StructShape{"WorkspaceKey"}, fields));
  return k;
}

Result<PresenceBinding, Error> parse_presence_binding(const Json& value) {
  PresenceBinding b;
  const Field fields[] = {
      json::defaulted_text_field("origin", b.origin),
      json::defaulted_text_field("connection", b.connection),
  };
  BRACKWEN_TRY(json::read_struct(value, json::StructShape{"PresenceBinding"}, fields));
  return b;
}

Result<StoredSession, Error> parse_stored_session(const Json& value) {
  StoredSession s;
  // Row order is the array form's order: ["sess_a","/w"] sets id and workspace. The text fields
  // may be absent but not null, while the last three accept null as well and are then empty.
  const Field fields[] = {
      json::defaulted_text_field("id", s.id),
      json::defaulted_text_field("workspace", s.workspace),
      json::defaulted_text_field("kind", s.kind),
      {"lastSeen", Presence::kOptionalDefaulted, json::into(s.last_seen, state_timestamp)},
      {"workspaceKey", Presence::kOptionalDefaulted,
       json::into(s.workspace_key, parse_workspace_key)},
      {"presenceBinding", Presence::kOptionalDefaulted,
       json::into(s.presence_binding, parse_presence_binding)},
  };
  BRACKWEN_TRY(json::read_struct(value, json::StructShape{"StoredSession"}, fields));
  return s;
}

// Lets a null in the sessions list stay as an empty slot instead of failing the snapshot.
Result<std::optional<StoredSession>, Error> optional_stored_session(const Json& value) {
  return json::nullable(parse_stored_session)(value);
}

// The halves keep their stored order; swapping them would name a different directory when read
// back. Keys are set in alphabetical order, the order in which they must appear in the output.
Json write_workspace_key_json(const WorkspaceKey& key) {
  Json value = Json::object();
  value["file"] = Json::array({key.file[0], key.file[1]});
  value["volume"] = key.volume;
  return value;
}

// Both keys are written even when their text is empty.
Json write_presence_binding_json(const PresenceBinding& binding) {
  Json value = Json::object();
  value["connection"] = binding.connection;
  value["origin"] = binding.origin;
  return value;
}

}  // namespace brackwen::worker::status
