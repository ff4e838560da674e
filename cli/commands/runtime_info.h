// `tolve runtime info`: the identity of the Daemon that serves a state
// directory, as that Daemon reports it, after the connection was verified.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/output/daemon_reply.h"
#include "local-ipc/result.h"

namespace brackwen::cli {

// The state directory that selects the Daemon: the --state-dir value (not
// blank), else BRACKWEN_DAEMON_STATE_DIR, else "runtime" in the base
// directory.
Result<std::filesystem::path, CliError> choose_state_dir(const std::optional<std::string>& option);

Result<DaemonReply, CliError> run_runtime_info(const std::filesystem::path& state_dir);

}  // namespace brackwen::cli
