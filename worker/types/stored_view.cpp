/*
 * Reads one agent's presence view from a parsed JSON value, either as a record or, through the
 * optional form, as nothing when the value is null. A table binds the keys to a local StoredView,
 * and read_struct fills it.
 */
#include "worker/types/stored_view.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"
#include "worker/types/state_time.h"

namespace brackwen::worker::view {

using json::Field;
using json::Presence;

Result<StoredView, Error> parse_stored_view(const json::Json& value) {
  StoredView v;
  // `out` must stay a reference, or the value read would never reach `v`. An absent flag stays
  // false, but an explicit null is refused.
  const auto flag = [](std::string_view name, bool& out) {
    return Field{name, Presence::kDefaulted, json::into(out, json::bool_value)};
  };
  // These 14 rows also fix the positions of the array form: ["a1","/r"] sets id and repo, and a
  // fifteenth element is refused. A new field therefore belongs at the end.
  const Field fields[] = {
      json::defaulted_text_field("id", v.id),
      json::defaulted_text_field("repo", v.repo),
      json::defaulted_text_field("name", v.name),
      json::defaulted_text_field("repoName", v.repo_name),
      json::defaulted_text_field("workspace", v.workspace),
      json::defaulted_text_field("baseline", v.baseline),
      json::defaulted_text_field("status", v.status),
      flag("online", v.online),
      flag("inboxReady", v.inbox_ready),
      json::defaulted_text_field("harness", v.harness),
      {"lastSeen", Presence::kOptionalDefaulted, json::into(v.last_seen, state_timestamp)},
      json::defaulted_text_field("workspaceAccess", v.workspace_access),
      json::defaulted_text_field("pendingWriteMessage", v.pending_write_message),
      {"revision", Presence::kDefaulted, json::into(v.revision, json::u64_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, json::StructShape{"StoredView"}, fields));
  return v;
}

Result<std::optional<StoredView>, Error> optional_stored_view(const json::Json& value) {
  return json::nullable(parse_stored_view)(value);
}

}  // namespace brackwen::worker::view
