/*
 * Turns parsed options into a workspace choice and renders that choice as text and JSON.
 * run_agent_workspace_preview settles flag conflicts, harness and file access first, so a refusal
 * on those grounds returns before check_project_folder is called. The rendering functions read
 * only the finished selection, and run_agent_workspace_command chains both halves.
 */
#include "cli/workspace/workspace_selection.h"

#include "cli/output/whitespace.h"
#include "cli/workspace/project_folder.h"

namespace brackwen::cli {

namespace {

constexpr std::string_view kNoFileAccess =
    "Linux Jcode does not support file access. Neither workspace-read nor workspace-full is "
    "available.";

// The pointer leads into the map, so it holds only while the map lives. Null means the option is
// absent, which callers treat differently from a blank value.
const std::string* find(const OptionMap& options, const char* name) {
  auto found = options.find(name);
  return found == options.end() ? nullptr : &found->second;
}

}  // namespace

Result<WorkspaceSelection, CliError> run_agent_workspace_preview(const OptionMap& options) {
  WorkspaceSelection selection;
  const bool read = options.contains("workspace-read");
  const bool full = options.contains("workspace-full");
  if (read && full) {
    return fail(invalid_usage_error("Choose --workspace-read or --workspace-full, not both."));
  }
  if (const std::string* harness = find(options, "harness")) {
    if (*harness == "codex") {
      return fail(new_cli_error(kExitUsage, "agent_harness_unsupported",
                                "Linux Agents support Jcode only. Use --harness jcode or "
                                "register the Codex Agent on macOS."));
    }
    // The match is exact, so "Jcode" is refused too. Only "jcode" gets past here, which is why
    // selection.harness can keep its default.
    if (*harness != "jcode") return fail(invalid_usage_error("--harness must be jcode or codex."));
  }
  // Comes after the harness check: --workspace-full with --harness codex reports
  // agent_harness_unsupported.
  if (read) return fail(new_cli_error(kExitUsage, "workspace_read_unsupported", kNoFileAccess));
  if (full) return fail(new_cli_error(kExitUsage, "workspace_full_unsupported", kNoFileAccess));

  const std::string* repo = find(options, "repo");
  if (repo && options.contains("current-project")) {
    return fail(invalid_usage_error("Choose --current-project or --repo, not both."));
  }
  if (options.contains("current-project")) {
    // With true, a start in app/src resolves to app. The --repo call below passes false, and there
    // app/src is refused with project_not_found.
    auto project = check_project_folder(".", true);
    if (!project) return fail(std::move(project).error());
    selection.project_root = std::move(project).value();
  } else if (repo) {
    // Trimming serves only this test. The path goes on untrimmed, so " app" means a folder whose
    // name begins with a blank.
    if (trim_whitespace(*repo).empty()) {
      return fail(invalid_usage_error("--repo needs a project folder."));
    }
    auto project = check_project_folder(*repo, false);
    if (!project) return fail(std::move(project).error());
    selection.project_root = std::move(project).value();
  }
  if (const std::string* baseline = find(options, "baseline")) {
    // A project found through --current-project satisfies this as well. The branch name is only
    // checked for being blank; it is neither looked up nor kept in the selection.
    if (!selection.project_root) {
      return fail(invalid_usage_error("--baseline requires a project selected with --repo."));
    }
    if (trim_whitespace(*baseline).empty()) {
      return fail(invalid_usage_error("--baseline needs a local branch name."));
    }
  }
  return selection;
}

std::string workspace_summary_text(const WorkspaceSelection& selection) {
  const std::string_view mode = selection.project_root
                                    ? "Separate copy of the project's committed files."
                                    : "Separate empty workspace. No files from this folder are "
                                      "included.";
  return std::string(mode) + " Linux Jcode does not support file access.";
}

void workspace_summary_json(const WorkspaceSelection& selection, Json& object) {
  // A standalone workspace leaves the key out instead of setting it to null.
  if (selection.project_root) object["project_root"] = *selection.project_root;
  object["workspace_mode"] = selection.project_root ? "project" : "standalone";
  object["workspace_summary"] = workspace_summary_text(selection);
}

Json build_workspace_preview(const WorkspaceSelection& selection) {
  // The exact dump, including member order, is compared in workspace_test.cpp.
  Json preview = Json::object();
  preview["preview"] = true;
  if (selection.project_root) preview["project_root"] = *selection.project_root;
  preview["workspace_access"] = nullptr;
  preview["workspace_mode"] = selection.project_root ? "project" : "standalone";
  preview["workspace_summary"] = workspace_summary_text(selection);
  return preview;
}

// The result is the same for every selection. Other members of body stay as they are, and erasing
// an absent key does nothing.
void write_workspace_access_keys(const WorkspaceSelection&, Json& body) {
  body.erase("workspaceFull");
  body["workspaceRead"] = false;
}

Result<Json, CliError> run_agent_workspace_command(const OptionMap& options) {
  auto selection = run_agent_workspace_preview(options);
  if (!selection) return fail(std::move(selection).error());
  return build_workspace_preview(*selection);
}

}  // namespace brackwen::cli
