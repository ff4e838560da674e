// The Daemon's answer to "who are you" (GET /local/v1/info), checked against
// the process found at the other end of the socket.
#pragma once

#include <string_view>

#include "cli/output/cli_error.h"
#include "local-ipc/base/result.h"
#include "local-ipc/platform/process_id.h"

namespace brackwen::cli {

// Exactly three "."-separated runs of ASCII digits, each within 32 bits
// (leading zeros allowed).
bool is_dotted_version(std::string_view text);

// `pid` must be the socket server's pid ("untrusted_daemon_peer"), then
// protocol 1, a pid from 1 to 2^31 - 1, a non-blank `instance` and a dotted
// `version` ("daemon_incompatible").
Result<void, CliError> check_daemon_identity(const Json& identity, ipc::ProcessId server_pid);

}  // namespace brackwen::cli
