// Creating an Agent's managed checkout: a new private directory that Git
// registers as a linked checkout of the project on a new managed branch at
// the approved baseline commit, written from that commit and nothing else.
#pragma once

#include <string>
#include <string_view>

#include "worker/worktree/git_runner.h"
#include "worker/worktree/worktree_error.h"

namespace brackwen::worktree {

// Gives the approved baseline commit. A failure after Git registered the
// checkout undoes what this creation made before the error is returned.
GitResult<std::string> create_managed_checkout(const GitRunContext& context,
                                               std::string_view source, std::string_view baseline,
                                               std::string_view checkout, std::string_view branch);
// The same with the system's Git.
GitResult<std::string> create_managed_checkout(std::string_view source, std::string_view baseline,
                                               std::string_view checkout, std::string_view branch);

GitResult<void> check_managed_branch_free(const GitRunContext& context, std::string_view source,
                                          std::string_view ref);
GitResult<void> check_parent_unchanged(const GitRunContext& context, std::string_view parent,
                                       const CheckedDir& recorded);
GitResult<void> add_git_worktree(const GitRunContext& context, std::string_view source,
                                 std::string_view checkout, std::string_view ref,
                                 std::string_view branch, std::string_view commit);

}  // namespace brackwen::worktree
