// The JSON body of a local route that reads its own body: the JSON media
// type first, then at most `limit` bytes, whole within `deadline`. Nothing
// past the limit is read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "local-ipc/base/result.h"
#include "runtime/daemon/local_error.h"
#include "runtime/daemon/local_request.h"

namespace brackwen::daemon {

// 415 "invalid_content_type", 413 "body_too_large", or 400 "invalid_json"
// when the client breaks off or the deadline passes.
boost::asio::awaitable<Result<std::string, LocalError>> read_json_body(
    const LocalRequest& request, std::size_t limit, std::chrono::milliseconds deadline);

}  // namespace brackwen::daemon
