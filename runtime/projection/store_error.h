// The error of every store and sync operation, and the local code and HTTP
// status that each kind reaches the local API with.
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

  bool operator==(const StoreError&) const = default;
};

struct StoreErrorCode {
  std::string_view code;
  int status = 0;

  bool operator==(const StoreErrorCode&) const = default;
};

// The local error code and status of a store error. A remote error keeps
// "unauthorized" 401 and "insufficient_scope" 403 only when both its code
// and status say so; every other remote error, a transport failure and a
// superseded pass are "network_error" 502.
StoreErrorCode store_error_code(const StoreError& error);

}  // namespace brackwen::projection
