#include "runtime/projection/sync_pass.h"

namespace brackwen::projection {

boost::asio::awaitable<Result<std::string, StoreError>> sync_profile_projection(
    ProjectionStore&, Principal, std::uint64_t, boost::asio::thread_pool&) {
  // The pass itself is not built yet; a pass that cannot reach the remote
  // service reports a transport failure.
  co_return fail(StoreError::of(StoreErrorKind::kTransportFailure));
}

bool is_unauthorized_error(const StoreError& error) {
  if (error.kind == StoreErrorKind::kUnauthorized) return true;
  return error.kind == StoreErrorKind::kRemoteApi && error.remote_status == 401 &&
         error.remote_code == "unauthorized";
}

}  // namespace brackwen::projection
