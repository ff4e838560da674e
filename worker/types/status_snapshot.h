// The runtime's status snapshot ("status.json"): input only, found in the
// state directory. Its lists keep their length: a null element is an empty
// slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"
#include "worker/types/stored_session.h"
#include "worker/types/stored_view.h"

namespace brackwen::worker::status {

struct StoredConnection {
  std::optional<std::string> id;
  std::optional<std::string> state;
  std::optional<std::string> name;
  std::optional<std::string> endpoint;
  std::optional<json::Timestamp> last_checked_at;
  std::optional<std::string> presence;
  std::optional<bool> subscribed;
  std::optional<std::int64_t> checkpoint_sequence;
  std::optional<std::int64_t> expired_through;
  std::optional<std::int64_t> pending_notifications;
  std::optional<std::int64_t> dead_letter_notifications;

  bool operator==(const StoredConnection&) const = default;
};

struct Snapshot {
  std::vector<std::optional<StoredConnection>> connections;
  std::vector<std::optional<StoredSession>> sessions;
  std::optional<json::Timestamp> updated_at;
  std::optional<std::vector<std::optional<view::StoredView>>> agents;
  std::optional<bool> managed_inbox_readiness;
  std::optional<bool> managed_workspace_read;
  std::optional<std::int64_t> serving_pid;

  bool operator==(const Snapshot&) const = default;
};

// The array forms hold exactly 11 and 7 elements.
Result<StoredConnection, Error> parse_stored_connection(const json::Json& value);
Result<std::optional<StoredConnection>, Error> optional_stored_connection(const json::Json& value);
// From the file parsed as a state document.
Result<Snapshot, Error> snapshot_from_value(const json::Json& value);

}  // namespace brackwen::worker::status
