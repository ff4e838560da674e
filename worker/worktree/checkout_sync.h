// Using an Agent's managed checkout: proving it is still the registered
// linked checkout of its managed branch, answering the roster whether it is
// available, and fast-forwarding it to the approved baseline before a turn.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "worker/worktree/checked_path.h"
#include "worker/worktree/git_runner.h"
#include "worker/worktree/worktree_error.h"

namespace brackwen::worktree {

// The checkout a workspace-read turn may rely on; holds the source's common
// Git directory open while it lives.
struct CheckoutIdentity {
  std::string path;
  std::string head;
  ResolvedDir common_dir;
  FileId checkout_id;
};

struct CheckoutSync {
  std::string baseline_commit;  // empty for a plain workspace
  std::optional<CheckoutIdentity> identity;
};

// With `structure_only` false the content must also hold no submodule, be
// clean and not be ahead of the current baseline commit.
GitResult<void> verify_managed_checkout(std::string_view source, std::string_view baseline,
                                        std::string_view checkout, std::string_view branch,
                                        bool structure_only);
// The same registration proved from the file system alone; runs no Git.
GitResult<void> check_managed_checkout_paths(std::string_view source, std::string_view checkout);
// Whether the checkout is attached to `branch` and `baseline` resolves.
bool read_checkout_head_branch(std::string_view source, std::string_view baseline,
                               std::string_view checkout, std::string_view branch);

struct SyncRequest {
  std::string_view source;
  std::string_view baseline;  // empty for a plain workspace
  std::string_view workspace;
  std::string_view branch;
  std::string_view previous_baseline;  // the commit the last successful sync gave, or empty
  bool workspace_read = false;
  const std::atomic<bool>* cancel = nullptr;  // set by the caller when it stops waiting
};

// Fast-forwards a clean managed checkout to the current baseline commit when
// its history still holds the previous one; changes nothing otherwise.
GitResult<CheckoutSync> sync_managed_checkout(const SyncRequest& request);

GitResult<bool> is_git_ancestor(const GitRunContext& context, std::string_view directory,
                                std::string_view ancestor, std::string_view descendant);

}  // namespace brackwen::worktree
