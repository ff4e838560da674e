#include "runtime/projection/store_error.h"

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

}  // namespace brackwen::projection
