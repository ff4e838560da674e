// The error of every store and sync operation, and its stable code. What
// status a code leaves the Daemon with is the Daemon's own mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::projection {

enum class StoreErrorKind {
  kCacheError,
  kCacheMiss,
  kUnauthorized,
  kInsufficientScope,
  kInvalidCursor,
  kMobileSyncExpired,
  kInvalidRoom,
  kInvalidResponse,
  kTransportFailure,
  kSuperseded,
  kRemoteApi,  // the remote service answered with an error code
  // A cache error caused by a stored row that can no longer be read (a body
  // that is not JSON, a column of the wrong type, an identifier that does
  // not fit its kind), as opposed to a failing database: such a row fails
  // every read until the profile is rebuilt. Never leaves a cached read:
  // the read marks the profile stale and answers a plain cache error.
  kUnreadableRow,
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::kCacheError;
  std::uint16_t remote_status = 0;         // kRemoteApi only
  std::optional<std::string> remote_code;  // kRemoteApi only

  static StoreError cache_error() { return {StoreErrorKind::kCacheError, 0, {}}; }
  static StoreError cache_miss() { return {StoreErrorKind::kCacheMiss, 0, {}}; }
  static StoreError unauthorized() { return {StoreErrorKind::kUnauthorized, 0, {}}; }
  static StoreError superseded() { return {StoreErrorKind::kSuperseded, 0, {}}; }
  static StoreError invalid_room() { return {StoreErrorKind::kInvalidRoom, 0, {}}; }
  static StoreError invalid_response() { return {StoreErrorKind::kInvalidResponse, 0, {}}; }
  static StoreError remote(std::uint16_t status, std::optional<std::string> code) {
    return {StoreErrorKind::kRemoteApi, status, std::move(code)};
  }
  static StoreError of(StoreErrorKind kind) { return {kind, 0, {}}; }
  static StoreError unreadable_row() { return {StoreErrorKind::kUnreadableRow, 0, {}}; }

  bool operator==(const StoreError&) const = default;
};

// The stable code of a store error. A remote error keeps "unauthorized" and
// "insufficient_scope" only when the remote status (401 and 403) and code
// both say so; every other remote error, a transport failure and a
// superseded pass are "network_error".
std::string_view store_error_code(const StoreError& error);

}  // namespace brackwen::projection
