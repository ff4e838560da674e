// The Daemon's add, access and prepare requests on the standard input of
// `manage`, with `options` held as its exact source text and read a second
// time as `Options` (add, prepare) or an access target (access).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/enrollment_options.h"
#include "local-ipc/json/timestamp.h"
#include "worker/types/manage_setup.h"

namespace brackwen::worker::enroll {

struct Request : ManageSetup {
  std::string action;
  std::string options;  // the member's source text
  std::optional<json::Timestamp> publish_before;

  bool operator==(const Request&) const = default;
};

// Every option of the Daemon's one list (local-ipc/enrollment_options.h).
using Options = ipc::EnrollmentOptions;

inline constexpr std::string_view kTimestampMessage = "expected RFC3339 timestamp";

Result<Request, Error> parse_enroll_request(std::string_view text);
Result<Options, Error> parse_enroll_options(std::string_view text);

}  // namespace brackwen::worker::enroll
