// The error of Agent management: a local error code, the HTTP status it
// leaves the Daemon with and, for errors about one Agent connection, that
// connection's identifier, so the client can name the connection to recover
// or revoke. The Daemon core renders it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "runtime/projection/store_error.h"
#include "runtime/projection/store_error_status.h"

namespace brackwen::agents {

struct AgentsError {
  AgentsError(std::string code, std::uint16_t status,
              std::optional<std::string> connection_id = std::nullopt)
      : code(std::move(code)), status(status), connection_id(std::move(connection_id)) {}
  // The store's own code and status ("cache_error" for every failing
  // statement or lock).
  explicit AgentsError(const projection::StoreError& error)
      : AgentsError(std::string(projection::store_error_code(error)),
                    projection::store_error_status(error)) {}

  std::string code;
  std::uint16_t status;
  std::optional<std::string> connection_id;

  bool operator==(const AgentsError&) const = default;
};

inline AgentsError runtime_unavailable() { return {"runtime_unavailable", 503}; }
inline AgentsError management_unconfirmed() { return {"agent_management_unconfirmed", 502}; }
inline AgentsError cache_error() { return {"cache_error", 500}; }

}  // namespace brackwen::agents
