// Git as tolve runs it to prepare a private workspace: a system Git from
// fixed places only, nothing of tolve's environment, no input, no error
// stream, repository settings that start nothing else, and a bounded time.
// A run succeeds only when Git exits 0 and prints nothing: every caller
// chooses commands that are silent when all is well.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output/cli_error.h"
#include "local-ipc/base/result.h"
#include "local-ipc/platform/system_git.h"

namespace brackwen::cli {

// A workspace step is a handful of local object writes; one that takes this
// long is stuck (a lock, a dead disk), and the command must still end.
inline constexpr std::chrono::milliseconds kWorkspaceGitDeadline{60000};

struct WorkspaceGit {
  std::span<const std::string_view> candidates = ipc::kSystemGitCandidates;
  std::chrono::milliseconds deadline = kWorkspaceGitDeadline;
};

// "workspace_git_unavailable": no Git at the fixed places, or it could not
// start.
CliError workspace_git_unavailable_error();

// Runs Git in `folder` with the fixed arguments, then `arguments`. A run that
// exits with another status (a signal N counts as 128 + N), prints anything
// or outlives the deadline (its whole group is then killed) fails with the
// error of `failure`, called at most once.
Result<void, CliError> run_workspace_git(const std::filesystem::path& folder,
                                         const std::vector<std::string>& arguments,
                                         const std::function<CliError()>& failure,
                                         const WorkspaceGit& git = {});

}  // namespace brackwen::cli
