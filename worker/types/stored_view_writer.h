// The documents a worker publishes about itself and the roster hands on: the
// presence view ("managed-{id}.view.json") in its two written forms, and the
// workspace key and presence binding of a session entry. Exact bytes: keys in
// ascending order, values carried from the managed entry unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "local-ipc/json/json_reader.h"
#include "local-ipc/json/json_value.h"
#include "local-ipc/result.h"

namespace brackwen::worker::view {

struct ViewWrite {
  std::string id;
  // The managed entry's JSON value: `repo` and `baseline` are copied from it
  // as they stand, and its `revision` when that is a non-negative integer.
  const json::Json* entry = nullptr;
  std::string workspace;
  // The ready form, after a successful presence heartbeat; the connecting
  // form without it.
  std::optional<json::Timestamp> last_seen;
};

// Fails only on text that is not UTF-8.
Result<std::string, Error> write_stored_view(const ViewWrite& view);

struct WorkspaceKey {
  std::uint64_t volume = 0;
  std::uint64_t file[2] = {0, 0};  // the two halves, in stored order

  bool operator==(const WorkspaceKey&) const = default;
};

struct PresenceBinding {
  std::string origin;
  std::string connection;

  bool operator==(const PresenceBinding&) const = default;
};

// {"file":[a,b],"volume":v}
json::JsonValue workspace_key_json(const WorkspaceKey& key);
// {"connection":c,"origin":o}
json::JsonValue presence_binding_json(const PresenceBinding& binding);

}  // namespace brackwen::worker::view
