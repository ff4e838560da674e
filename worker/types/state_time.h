// Timestamps of the worker's state documents: RFC 3339 with the state
// rule's extra spellings, held as the UTC instant they denote.
#pragma once

#include <string_view>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"

namespace brackwen::worker {

inline constexpr std::string_view kStateTimestampMessage = "expected RFC3339 timestamp";

Result<json::Timestamp, Error> state_timestamp(const json::Json& value);

}  // namespace brackwen::worker
