// Checks of the project repository before an Agent is bound to it and
// before each use: a primary checkout with a canonical Git directory, an
// exact local branch naming a commit directly, no configuration that would
// make Git run outside programs or fetch objects, no submodule; and the check
// that a plain directory lies outside every Git repository.
#pragma once

#include <string>
#include <string_view>

#include "worker/worktree/git_runner.h"
#include "worker/worktree/linked_checkout.h"
#include "worker/worktree/worktree_error.h"

namespace brackwen::worktree {

struct SourceRepository {
  std::string common_dir;
  PrimaryGitDir primary;  // keeps the Git directory pinned
};

struct SourceBaseline {
  SourceRepository repository;
  std::string ref;     // "refs/heads/" and the branch
  std::string commit;  // 40 or 64 lower-case hexadecimal digits
};

struct GitLocations {
  std::string top_level;
  std::string common_dir;
  std::string git_dir;
};

// The enrolment's entries. The project path must start with "/" and hold no
// NUL, line feed or carriage return.
GitResult<void> check_enrollment_project(std::string_view project, std::string_view baseline);
// The branch (without "refs/heads/") that the project's HEAD is attached to.
GitResult<std::string> check_enrollment_source_head(std::string_view project);

GitResult<SourceRepository> verify_source_checkout(const GitRunContext& context,
                                                   std::string_view path);
GitResult<GitLocations> read_git_locations(const GitRunContext& context,
                                           std::string_view directory);
// The raw output of `symbolic-ref` for an attached HEAD.
GitResult<std::string> read_source_head(std::string_view directory);
GitResult<std::string> check_branch_ref_format(const GitRunContext& context,
                                               std::string_view directory, std::string_view branch);
GitResult<std::string> resolve_branch_commit(const GitRunContext& context,
                                             std::string_view directory, std::string_view ref);
// Tells a branch without a commit yet from a missing or unusable one.
WorktreeError explain_missing_branch(std::string_view directory, std::string_view branch,
                                     WorktreeError error);
GitResult<SourceBaseline> check_source_baseline(const GitRunContext& context,
                                                std::string_view source, std::string_view branch);
GitResult<void> check_unsupported_git_config(const GitRunContext& context,
                                             std::string_view directory);
GitResult<void> check_no_submodules(const GitRunContext& context, std::string_view directory,
                                    std::string_view commit);
GitResult<void> check_config_and_submodules(const GitRunContext& context,
                                            std::string_view directory, std::string_view commit);
GitResult<void> check_plain_workspace(const GitRunContext& context, std::string_view path);

// 40 or 64 characters of "0123456789abcdef".
bool is_commit_id(std::string_view text);
// The text less one trailing line feed.
std::string_view without_line_feed(std::string_view text);

}  // namespace brackwen::worktree
