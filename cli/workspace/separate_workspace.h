// The separate empty workspace of an Agent without a project: a private Git
// repository under the configuration directory, one per API origin, owner,
// Topic and Agent, made once and only checked afterwards. tolve never
// replaces or deletes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/git/git_runner.h"
#include "cli/output/cli_error.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

inline constexpr std::string_view kAgentRepositoriesDir = "agent-repositories";

struct WorkspaceOwner {
  std::string api_origin;
  std::string owner_id;
  std::string topic_id;
  std::string agent_id;
};

// The canonical workspace folder, made when missing. Two runs racing for the
// same folder both succeed: the first to move its repository in wins and the
// other checks that one.
Result<std::string, CliError> create_separate_workspace(const WorkspaceOwner& owner,
                                                        const std::filesystem::path& state_dir,
                                                        const WorkspaceGit& git = {});

// "workspace_storage_unavailable"; the system's own error is never shown.
CliError workspace_storage_error();

}  // namespace brackwen::cli
