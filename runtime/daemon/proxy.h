// Passing "/v1/" calls (and the readiness check) to the remote service under
// the header, body and actor rules of the local API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/projection/store.h"

namespace brackwen::daemon {

// The room whose cached state a proxied answer invalidates, if any. The
// identifier is taken from the path as written.
std::optional<projection::RoomTarget> classify_proxied_change(std::string_view method,
                                                              std::string_view path, int status,
                                                              std::string_view error_code,
                                                              bool success);

// The Agent connection of "/v1/agent/connections/{id}", each segment
// percent-decoded; none for any other path.
std::optional<std::string> split_api_path_segments(std::string_view path);

}  // namespace brackwen::daemon
