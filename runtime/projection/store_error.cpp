#include "runtime/projection/store_error.h"

namespace brackwen::projection {

StoreErrorCode store_error_code(const StoreError& error) {
  switch (error.kind) {
    case StoreErrorKind::kCacheError:
      return {"cache_error", 500};
    case StoreErrorKind::kCacheMiss:
      return {"cache_miss", 404};
    case StoreErrorKind::kUnauthorized:
      return {"unauthorized", 401};
    case StoreErrorKind::kInsufficientScope:
      return {"insufficient_scope", 403};
    case StoreErrorKind::kInvalidCursor:
      return {"invalid_cursor", 400};
    case StoreErrorKind::kMobileSyncExpired:
      return {"mobile_sync_expired", 410};
    case StoreErrorKind::kInvalidRoom:
      return {"invalid_room", 400};
    case StoreErrorKind::kInvalidResponse:
      return {"invalid_response", 502};
    case StoreErrorKind::kTransportFailure:
    case StoreErrorKind::kSuperseded:
      return {"network_error", 502};
    case StoreErrorKind::kRemoteApi:
      if (error.remote_status == 401 && error.remote_code == "unauthorized") {
        return {"unauthorized", 401};
      }
      if (error.remote_status == 403 && error.remote_code == "insufficient_scope") {
        return {"insufficient_scope", 403};
      }
      return {"network_error", 502};
  }
  return {"cache_error", 500};
}

}  // namespace brackwen::projection
