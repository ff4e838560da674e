// The error of every store and sync operation, and its stable code. What
// status a code leaves the Daemon with is the Daemon's own mapping.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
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

// The stable codes a store error leaves with, fewer than its kinds. A code
// leaves the Daemon as its name; the status it leaves with is the Daemon's
// (daemon/error_status.cpp), which does not compile without one for each.
// In the order of their names, so that the last enumerator below ties the
// enumerators to the table.
enum class StoreCode : std::uint8_t {
  kCacheError,
  kCacheMiss,
  kInsufficientScope,
  kInvalidCursor,
  kInvalidResponse,
  kInvalidRoom,
  kMobileSyncExpired,
  kNetworkError,
  kUnauthorized,
};

inline constexpr auto kStoreCodeNames = std::to_array<std::string_view>({
    "cache_error",
    "cache_miss",
    "insufficient_scope",
    "invalid_cursor",
    "invalid_response",
    "invalid_room",
    "mobile_sync_expired",
    "network_error",
    "unauthorized",
});

static_assert(kStoreCodeNames.size() == static_cast<std::size_t>(StoreCode::kUnauthorized) + 1,
              "one name per code, in the enumerators' order");
static_assert(std::ranges::adjacent_find(kStoreCodeNames, std::ranges::greater_equal()) ==
                  kStoreCodeNames.end(),
              "names sorted, none twice");

constexpr std::string_view store_code_name(StoreCode code) {
  return kStoreCodeNames[static_cast<std::size_t>(code)];
}

// The stable code of a store error. A remote error keeps "unauthorized" and
// "insufficient_scope" only when the remote status (401 and 403) and code
// both say so; every other remote error, a transport failure and a
// superseded pass are "network_error".
StoreCode store_code_of(const StoreError& error);
// Its name.
std::string_view store_error_code(const StoreError& error);

}  // namespace brackwen::projection
