// `tolve api request METHOD PATH`: one documented "/v1/" request of the
// remote service through the Daemon, for operations without a command of
// their own. Credential, provider and binary endpoints are refused.
#pragma once

#include <string_view>

#include "cli/commands/parser.h"
#include "cli/output/cli_error.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

Result<RequestPlan, CliError> build_api_request(std::string_view method, std::string_view path,
                                                bool prompt, const OptionMap& options);

}  // namespace brackwen::cli
