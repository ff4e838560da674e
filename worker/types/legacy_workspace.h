// The narrow reading of a legacy job ("managed-{id}.job.json") that pause and
// resume make: its base, its session ID and its four session members taken
// whole, from a parsed state document.
#pragma once

#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/json/json_value.h"

namespace brackwen::worker::management {

struct LegacyWorkspace {
  std::optional<std::string> base;
  std::optional<std::string> session_id;
  std::optional<json::JsonValue> dm_session;  // objects, as read
  std::optional<json::JsonValue> dm_sessions;
  std::optional<json::JsonValue> topic_sessions;
  std::optional<json::JsonValue> directed_topic_sessions;

  bool operator==(const LegacyWorkspace&) const = default;
};

Result<LegacyWorkspace, Error> legacy_workspace_from_value(const json::Json& value);

}  // namespace brackwen::worker::management
