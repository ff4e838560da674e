// Checks that creating, verifying and syncing a managed checkout share: the
// (source, checkout) paths, the managed branch and placement rules, the
// repository's worktree registry, the proof that a directory is the
// registered linked checkout of the managed branch, its index and whether it
// is clean.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worker/worktree/git_runner.h"
#include "worker/worktree/linked_checkout.h"
#include "worker/worktree/worktree_error.h"

namespace brackwen::worktree {

struct CheckoutPaths {
  std::string source;    // canonical
  std::string checkout;  // canonical, or the canonical parent and the final name
};

// What a checkout was at one moment; compared with same_checkout_state.
struct CheckoutSnapshot {
  std::string admin_dir;
  std::string head;  // the managed branch's commit
  LinkedCheckout linked;
};

// The fields of Git's NUL-separated output (`-z`), the empty one after a
// final NUL included; the views point into `text`.
std::vector<std::string_view> split_nul(std::string_view text);
// The records of `git worktree list --porcelain -z`, each its fields; an
// empty record may end the list.
std::vector<std::vector<std::string_view>> worktree_records(std::string_view porcelain);

// "brackwen/" and 1 to 63 of a-z, 0-9, "-", "_", the first a letter or digit;
// never the baseline branch itself.
bool is_valid_managed_branch(std::string_view branch, std::string_view baseline);
std::string managed_ref(std::string_view branch);

GitResult<CheckoutPaths> resolve_checkout_paths(std::string_view source, std::string_view checkout);
GitResult<void> check_checkout_location(const GitRunContext& context, std::string_view source,
                                        std::string_view checkout, std::string_view baseline,
                                        std::string_view branch);
// Without `expected_head`: neither the path nor the branch is registered.
// With it: exactly one registered checkout is this path on this branch at
// that commit, and it is not prunable.
GitResult<void> list_git_worktrees(const GitRunContext& context, std::string_view directory,
                                   std::string_view checkout, std::string_view ref,
                                   std::optional<std::string_view> expected_head);
GitResult<CheckoutSnapshot> check_no_pending_git_operation(
    const GitRunContext& context, std::string_view common_dir, std::string_view source,
    std::string_view checkout, std::string_view ref, const CheckedDir& checkout_dir);
inline GitResult<CheckoutSnapshot> reinspect_checkout(
    const GitRunContext& context, std::string_view common_dir, std::string_view source,
    std::string_view checkout, std::string_view ref, const CheckedDir& checkout_dir) {
  return check_no_pending_git_operation(context, common_dir, source, checkout, ref, checkout_dir);
}
bool same_checkout_state(const CheckoutSnapshot& a, const CheckoutSnapshot& b);
GitResult<void> check_checkout_index(std::string_view admin_dir);
GitResult<void> check_clean_checkout(const GitRunContext& context, std::string_view checkout);

}  // namespace brackwen::worktree
