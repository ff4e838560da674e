/*
 * Reduces the detailed kind of a store error to the smaller set of stable codes, and looks up the
 * name of that code for callers that need text.
 */
#include "runtime/projection/store_error.h"

namespace brackwen::projection {

StoreCode store_code_of(const StoreError& error) {
  switch (error.kind) {
    case StoreErrorKind::kCacheError:
    case StoreErrorKind::kUnreadableRow:
      return StoreCode::kCacheError;
    case StoreErrorKind::kCacheMiss:
      return StoreCode::kCacheMiss;
    case StoreErrorKind::kUnauthorized:
      return StoreCode::kUnauthorized;
    case StoreErrorKind::kInsufficientScope:
      return StoreCode::kInsufficientScope;
    case StoreErrorKind::kInvalidCursor:
      return StoreCode::kInvalidCursor;
    case StoreErrorKind::kMobileSyncExpired:
      return StoreCode::kMobileSyncExpired;
    case StoreErrorKind::kInvalidRoom:
      return StoreCode::kInvalidRoom;
    case StoreErrorKind::kInvalidResponse:
      return StoreCode::kInvalidResponse;
    case StoreErrorKind::kTransportFailure:
    case StoreErrorKind::kSuperseded:
      return StoreCode::kNetworkError;
    case StoreErrorKind::kRemoteApi:
      // Status and code must agree: 401 with "insufficient_scope" falls through to a network
      // error. An absent remote_code equals no string, so it does too.
      if (error.remote_status == 401 && error.remote_code == "unauthorized") {
        return StoreCode::kUnauthorized;
      }
      if (error.remote_status == 403 && error.remote_code == "insufficient_scope") {
        return StoreCode::kInsufficientScope;
      }
      return StoreCode::kNetworkError;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about an unhandled kind.
  return StoreCode::kCacheError;
}

std::string_view store_error_code(const StoreError& error) {
  return store_code_name(store_code_of(error));
}

}  // namespace brackwen::projection
