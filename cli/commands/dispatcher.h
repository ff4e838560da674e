// From the command line to a result: the checks that hold for every
// command, the commands that finish locally, and for every other command
// its request plan, credential and state directory, run by the runner.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/arguments.h"
#include "cli/commands/command_table.h"
#include "cli/commands/device_sign_in.h"
#include "cli/commands/parser.h"
#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// Largest limit of a read from the Daemon's cache.
inline constexpr std::uint64_t kCachedLimit = 100;

// Runs the command named by `args` (without the program path). `flags` may
// be switched to JSON ("api request").
Result<DaemonReply, CliError> parse_and_dispatch_command(const std::vector<std::string>& args,
                                                         OutputFlags& flags,
                                                         const SignInSeams& seams = {});

// The page options of `options` ("before", "cursor", "kind", "latest",
// "limit", non-empty values) form-encoded after "?".
std::string append_page_query(std::string_view path, const OptionMap& options);

// The state directory that selects the Daemon: the --state-dir value (not
// blank), else BRACKWEN_DAEMON_STATE_DIR, else "runtime" in the base
// directory.
Result<std::filesystem::path, CliError> choose_state_dir(const std::optional<std::string>& option);

}  // namespace brackwen::cli
