// Which workspace a new Agent would get and what it may do with files there:
// the one selection shared by "agent workspace" (a preview that contacts
// nothing and changes nothing) and "agent create".
#pragma once

#include <optional>
#include <string>

#include "cli/commands/parser.h"
#include "cli/output/cli_error.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

struct WorkspaceSelection {
  // The canonical main folder of the chosen project; none for the separate
  // empty workspace.
  std::optional<std::string> project_root;
  std::string harness = "jcode";
  // Only "no file access" can be chosen on this platform.
};

// The selection from the options "workspace-read", "workspace-full",
// "harness", "repo", "current-project" and "baseline".
Result<WorkspaceSelection, CliError> run_agent_workspace_preview(const OptionMap& options);

Json build_workspace_preview(const WorkspaceSelection& selection);
std::string workspace_summary_text(const WorkspaceSelection& selection);
// Adds "workspace_summary", "workspace_mode" and, for a project,
// "project_root".
void workspace_summary_json(const WorkspaceSelection& selection, Json& object);
// The file-access members of a registration: "workspaceRead" false, no
// "workspaceFull".
void write_workspace_access_keys(const WorkspaceSelection& selection, Json& body);

// The whole "agent workspace" command.
Result<Json, CliError> run_agent_workspace_command(const OptionMap& options);

}  // namespace brackwen::cli
