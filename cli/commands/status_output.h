// The output of the local status commands: the model configuration status,
// accepted only as a well-formed record, the error that replaces every
// failure of "model status", and the plain form of the Runtime status.
#pragma once

#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// The reply of GET /local/v1/model as exactly its five members, or
// "invalid_response".
Result<DaemonReply, CliError> shape_model_status(DaemonReply reply);

// "model_status_unchecked" with the exit status of `error` and a hint to the
// private fallback file jcode.env.
CliError model_status_unchecked_error(CliError error);

// Each listed Agent's legacy "workspaceAccess" "read-only" shown as what it
// means.
void describe_read_only_access(Json& reply);

}  // namespace brackwen::cli
