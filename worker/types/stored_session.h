// A client session of the local runtime as the status snapshot lists it,
// with the identity of its workspace directory and the presence it is bound
// to; and the two writers that hand the nested records on in the roster.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"

namespace brackwen::worker::status {

// A directory's identity on its volume (on Linux `st_dev` and `[0, st_ino]`).
struct WorkspaceKey {
  std::uint64_t volume = 0;
  std::array<std::uint64_t, 2> file = {0, 0};  // the two halves, in stored order

  bool operator==(const WorkspaceKey&) const = default;
};

struct PresenceBinding {
  std::string origin;
  std::string connection;

  bool operator==(const PresenceBinding&) const = default;
};

struct StoredSession {
  std::string id;
  std::string workspace;
  std::string kind;
  std::optional<json::Timestamp> last_seen;
  std::optional<WorkspaceKey> workspace_key;
  std::optional<PresenceBinding> presence_binding;

  bool operator==(const StoredSession&) const = default;
};

// Each: object or array form, every field defaulted, undeclared keys
// skipped; the optional_ forms give none for null.
Result<StoredSession, Error> parse_stored_session(const json::Json& value);
Result<std::optional<StoredSession>, Error> optional_stored_session(const json::Json& value);
Result<WorkspaceKey, Error> parse_workspace_key(const json::Json& value);
Result<PresenceBinding, Error> parse_presence_binding(const json::Json& value);

// {"file":[a,b],"volume":v}
json::Json write_workspace_key_json(const WorkspaceKey& key);
// {"connection":c,"origin":o}
json::Json write_presence_binding_json(const PresenceBinding& binding);

}  // namespace brackwen::worker::status
