// The error of Agent management: a stable code and, for errors about one
// Agent connection, that connection's identifier, so the client can name the
// connection to recover or revoke. Which HTTP status a code leaves with is
// the Daemon's choice; it renders the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "runtime/projection/store_error.h"

namespace brackwen::agents {

struct AgentsError {
  AgentsError(std::string code, std::optional<std::string> connection_id = std::nullopt)
      : code(std::move(code)), connection_id(std::move(connection_id)) {}
  // The store's own code ("cache_error" for every failing statement or
  // lock).
  explicit AgentsError(const projection::StoreError& error)
      : AgentsError(std::string(projection::store_error_code(error))) {}

  std::string code;
  std::optional<std::string> connection_id;

  bool operator==(const AgentsError&) const = default;
};

inline AgentsError runtime_unavailable() { return AgentsError("runtime_unavailable"); }
inline AgentsError management_unconfirmed() { return AgentsError("agent_management_unconfirmed"); }
inline AgentsError cache_error() { return AgentsError("cache_error"); }

}  // namespace brackwen::agents
