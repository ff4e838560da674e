// The output of `tolve sync`: the Daemon's report of a refresh, accepted
// only when it names the credential's kind of actor.
#pragma once

#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// The report as JSON (scopes sorted, undeclared members dropped) or, with
// `prompt`, as seven lines of text.
Result<DaemonReply, CliError> render_sync_report(const Json& reply, const CliCredential& credential,
                                                 bool prompt);

}  // namespace brackwen::cli
