// The error of Agent management: a stable code and, for errors about one
// Agent connection, that connection's identifier, so the client can name the
// connection to recover or revoke. Which HTTP status a code leaves with is
// the Daemon's choice; it renders the error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "runtime/agents/agents_error_code.h"
#include "runtime/projection/store_error.h"

namespace brackwen::agents {

// The code of Agent management a store code leaves with: the code of the
// same name.
constexpr AgentsErrorCode agents_code_of(projection::StoreCode code) {
  using S = projection::StoreCode;
  using C = AgentsErrorCode;
  switch (code) {
    case S::kCacheError:
      return C::kCacheError;
    case S::kCacheMiss:
      return C::kCacheMiss;
    case S::kInsufficientScope:
      return C::kInsufficientScope;
    case S::kInvalidCursor:
      return C::kInvalidCursor;
    case S::kInvalidResponse:
      return C::kInvalidResponse;
    case S::kInvalidRoom:
      return C::kInvalidRoom;
    case S::kMobileSyncExpired:
      return C::kMobileSyncExpired;
    case S::kNetworkError:
      return C::kNetworkError;
    case S::kUnauthorized:
      return C::kUnauthorized;
  }
  return C::kCacheError;
}

static_assert(
    [] {
      for (std::size_t i = 0; i < projection::kStoreCodeNames.size(); ++i) {
        const auto code = static_cast<projection::StoreCode>(i);
        if (agents_error_code_name(agents_code_of(code)) != projection::store_code_name(code)) {
          return false;
        }
      }
      return true;
    }(),
    "a store code passes on under its own name");

struct AgentsError {
  AgentsError(AgentsErrorCode code, std::optional<std::string> connection_id = std::nullopt)
      : code(code), connection_id(std::move(connection_id)) {}
  // The store's own code ("cache_error" for every failing statement or
  // lock).
  explicit AgentsError(const projection::StoreError& error)
      : AgentsError(agents_code_of(projection::store_code_of(error))) {}

  AgentsErrorCode code;
  std::optional<std::string> connection_id;

  bool operator==(const AgentsError&) const = default;
};

inline AgentsError runtime_unavailable() {
  return AgentsError(AgentsErrorCode::kRuntimeUnavailable);
}
inline AgentsError management_unconfirmed() {
  return AgentsError(AgentsErrorCode::kAgentManagementUnconfirmed);
}
inline AgentsError cache_error() { return AgentsError(AgentsErrorCode::kCacheError); }

}  // namespace brackwen::agents
