#include "runtime/projection/store_error.h"

#include "runtime/projection/store_error_status.h"

namespace brackwen::projection {

std::string_view store_error_code(const StoreError& error) {
  switch (error.kind) {
    case StoreErrorKind::kCacheError:
    case StoreErrorKind::kUnreadableRow:
      return "cache_error";
    case StoreErrorKind::kCacheMiss:
      return "cache_miss";
    case StoreErrorKind::kUnauthorized:
      return "unauthorized";
    case StoreErrorKind::kInsufficientScope:
      return "insufficient_scope";
    case StoreErrorKind::kInvalidCursor:
      return "invalid_cursor";
    case StoreErrorKind::kMobileSyncExpired:
      return "mobile_sync_expired";
    case StoreErrorKind::kInvalidRoom:
      return "invalid_room";
    case StoreErrorKind::kInvalidResponse:
      return "invalid_response";
    case StoreErrorKind::kTransportFailure:
    case StoreErrorKind::kSuperseded:
      return "network_error";
    case StoreErrorKind::kRemoteApi:
      if (error.remote_status == 401 && error.remote_code == "unauthorized") {
        return "unauthorized";
      }
      if (error.remote_status == 403 && error.remote_code == "insufficient_scope") {
        return "insufficient_scope";
      }
      return "network_error";
  }
  return "cache_error";
}

std::uint16_t store_error_status(const StoreError& error) {
  struct CodeStatus {
    std::string_view code;
    std::uint16_t status;
  };
  static constexpr CodeStatus kStatuses[] = {
      {"cache_miss", 404},       {"unauthorized", 401},  {"insufficient_scope", 403},
      {"invalid_cursor", 400},   {"invalid_room", 400},  {"mobile_sync_expired", 410},
      {"invalid_response", 502}, {"network_error", 502},
  };
  const std::string_view code = store_error_code(error);
  for (const CodeStatus& entry : kStatuses) {
    if (entry.code == code) return entry.status;
  }
  return 500;  // "cache_error", and anything the store may add later
}

}  // namespace brackwen::projection
