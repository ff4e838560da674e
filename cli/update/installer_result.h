// What the update installer's answer means: its exit code, the JSON report on
// its standard output and the phrases on its standard error become one
// result line or one error. Only a report that is verified and consistent
// with itself is shown as done.
#pragma once

#include <string_view>

#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// The result of an installer that ended with `exit_code` (128 plus the
// signal for a killed one) after writing `out` and `err`: the update result
// object with `json`, else its message line(s).
Result<DaemonReply, CliError> map_installer_result(int exit_code, std::string_view out,
                                                   std::string_view err, bool json);

}  // namespace brackwen::cli
