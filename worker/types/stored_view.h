// The presence view of one managed Agent ("managed-{id}.view.json", and each
// element of the status snapshot's `agents`), read leniently: every key may
// be absent, undeclared keys are skipped, the array form may end early.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"

namespace brackwen::worker::view {

struct StoredView {
  std::string id;
  std::string repo;
  std::string name;
  std::string repo_name;
  std::string workspace;
  std::string baseline;
  std::string status;
  bool online = false;
  bool inbox_ready = false;
  std::string harness;
  std::optional<json::Timestamp> last_seen;
  std::string workspace_access;
  std::string pending_write_message;
  std::uint64_t revision = 0;

  bool operator==(const StoredView&) const = default;
};

Result<StoredView, Error> parse_stored_view(const json::Json& value);
// Null is a view that says nothing. A view file is read with this, once
// parsed as a state document.
Result<std::optional<StoredView>, Error> optional_stored_view(const json::Json& value);

}  // namespace brackwen::worker::view
