// The presence view a worker publishes about itself ("managed-{id}.view.json")
// in its two written forms. Exact bytes: keys in ascending order, values
// carried from the managed entry unchanged.
#pragma once

#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"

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

}  // namespace brackwen::worker::view
