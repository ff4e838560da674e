// Proof from disk, without asking Git, that a project directory is a primary
// checkout and that a managed directory is the linked checkout registered in
// its Git directory. Everything read on the way stays pinned in the results.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "worker/worktree/checked_path.h"
#include "worker/worktree/worktree_error.h"

namespace brackwen::worktree {

struct PrimaryGitDir {
  ResolvedDir git_dir;
  std::optional<PinnedFile> dotgit;  // when the project's ".git" is a file
};

struct LinkedCheckout {
  ResolvedDir admin_dir;
  PinnedFile dotgit;
  PinnedFile commondir;
  PinnedFile gitdir;
};

// A path from a Git administrative file: absolute, or relative to `base` with
// leading "." and ".." only. A value holding a backslash is refused: Git on
// Linux never writes one, and reading it as a separator could differ from
// Git's own reading.
GitResult<std::string> resolve_gitdir_value(std::string_view base, std::string_view value);
// The administrative directory named by a checkout's ".git" file.
GitResult<std::string> read_dotgit_file(std::string_view checkout, const PinnedFile& dotgit);
GitResult<PrimaryGitDir> validate_primary_checkout(std::string_view project);
GitResult<LinkedCheckout> validate_linked_checkout(std::string_view checkout,
                                                   std::string_view primary_git_dir);

}  // namespace brackwen::worktree
