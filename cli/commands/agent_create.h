// "agent create": every option checked before anything is sent, the harness
// and the private files resolved to absolute paths, the separate workspace
// prepared when no project was chosen, one registration request, and a
// receipt accepted only when it confirms exactly what was asked. Every
// failure names the stage at which creation stopped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/arguments.h"
#include "cli/commands/parser.h"
#include "cli/commands/runner.h"
#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "cli/workspace/workspace_selection.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

struct AgentRegistration {
  WorkspaceSelection selection;
  // The registration options without "repo" (and without the separate
  // workspace's "baseline"); a std::map-backed object, so it is written
  // with its members sorted.
  nlohmann::json options;
};

// The executable a harness value names: a bare name is looked up in the
// absolute entries of `path_variable` (split at ":"), then in
// `home`/.local/bin; anything else is a path from the current directory. The
// canonical path of the first candidate that is an executable regular file.
std::optional<std::string> find_harness_executable(std::string_view value,
                                                   std::optional<std::string_view> path_variable,
                                                   std::optional<std::string_view> home);

// The option checks and the registration options object.
Result<nlohmann::json, CliError> run_agent_create(const OptionMap& options,
                                                  const WorkspaceSelection& selection);

// The result: the eleven receipt members of a receipt that confirms the
// request, in sorted order.
Result<Json, CliError> check_create_receipt(const Json& reply, const OptionMap& options,
                                            const WorkspaceSelection& selection);

// The dispatcher's half: the local checks, the credential and the state
// directory, then the runner.
Result<DaemonReply, CliError> dispatch_agent_create(const ParsedCommand& command,
                                                    const OutputFlags& flags);

// The runner's half on its own verified connection.
boost::asio::awaitable<Result<DaemonReply, CliError>> run_agent_registration(CommandRun run);

}  // namespace brackwen::cli
