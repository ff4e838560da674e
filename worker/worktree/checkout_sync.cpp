/*
 * Moves an existing managed checkout forward to its baseline commit, and proves without moving it
 * that a checkout is still the registered one. sync_managed_checkout puts the caller's cancel flag
 * into a Git context and calls sync_checkout, which proves placement and registration first, then
 * history and content, and merges only when the branch is strictly behind. Snapshots taken before
 * and after the slow steps are compared to notice a change in between. The verifying functions
 * share the same path and registration checks but leave out the merge.
 */
#include "worker/worktree/checkout_sync.h"

#include "worker/worktree/checkout_inspection.h"
#include "worker/worktree/linked_checkout.h"
#include "worker/worktree/source_checks.h"

namespace brackwen::worktree {

namespace {

WorktreeError cancelled() {
  return WorktreeError{ipc::IoKind::kInterrupted, std::string(kCancelled), {}};
}

// Empty text passes as well, so the length has to be checked separately, as sync_checkout does.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What the sync holds while it works.
struct SyncState {
  // Both references borrow from the caller of sync_checkout, so the state must not outlive that
  // call.
  const SyncRequest& request;
  const GitRunContext& context;
  std::string checkout;
  // Opened once at the start; each later inspection compares the path's directory with this
  // handle's ID.
  CheckedDir checkout_dir;
  std::string baseline_commit;
  // Filled only for a workspace-read request, which is also the only case where
  // finish_checkout_sync dereferences it.
  std::optional<ResolvedDir> common_dir;
};

// Successful managed syncs end here. `head` is the commit the checkout is on: the old one when no
// merge was needed, the baseline after a merge.
GitResult<CheckoutSync> finish_checkout_sync(SyncState& state, std::string head) {
  CheckoutSync answer;
  answer.baseline_commit = state.baseline_commit;
  if (!state.request.workspace_read) return answer;
  // The directory held since the start must still be the one its path leads to, because the
  // identity hands out both.
  auto reopened = open_local_dir(state.common_dir->path);
  if (!reopened || reopened->id() != state.common_dir->dir.id()) {
    return fail(blocked("Git directory changed during sync"));
  }
  answer.identity = CheckoutIdentity{state.checkout, std::move(head), std::move(*state.common_dir),
                                     state.checkout_dir.id()};
  // Moving from the value leaves the optional engaged, so it is emptied explicitly.
  state.common_dir.reset();
  return answer;
}

GitResult<CheckoutSync> sync_checkout(const SyncRequest& request, const GitRunContext& context) {
  if (context.cancel != nullptr && context.cancel->load()) return fail(cancelled());
  auto paths = resolve_checkout_paths(request.source, request.workspace);
  if (!paths) return fail(std::move(paths).error());
  const std::string& source = paths->source;
  const std::string& checkout = paths->checkout;
  auto source_dir = open_local_dir(source);
  if (!source_dir) return fail(std::move(source_dir).error());
  auto checkout_dir = open_local_dir(checkout);
  if (!checkout_dir) return fail(std::move(checkout_dir).error());

  // An empty baseline selects the plain workspace, where both paths must name the same directory.
  // A previous baseline is refused because only a managed sync gives one out.
  if (request.baseline.empty()) {
    if (!request.previous_baseline.empty() || !same_path(checkout, source)) {
      return fail(blocked("plain workspace must use its registered directory"));
    }
    BRACKWEN_TRY(check_plain_workspace(context, checkout));
    if (request.workspace_read) {
      return fail(blocked("workspace-read requires a committed managed checkout"));
    }
    return CheckoutSync{};
  }

  auto private_dir = open_managed_checkout_dir(checkout);
  if (!private_dir) return fail(std::move(private_dir).error());
  BRACKWEN_TRY(
      check_checkout_location(context, source, checkout, request.baseline, request.branch));
  auto baseline = check_source_baseline(context, source, request.baseline);
  if (!baseline) return fail(std::move(baseline).error());
  // `common` and `b` refer into `baseline`, and `h` below into `first`, so neither result may be
  // moved from while they are in use.
  const std::string& common = baseline->repository.common_dir;
  const std::string& b = baseline->commit;

  // Takes over the open checkout directory; from here on it is reached through `state`.
  SyncState state{request, context, checkout, std::move(checkout_dir).value(), b, std::nullopt};
  if (request.workspace_read) {
    auto resolved = resolve_checked_dir(common);
    if (!resolved) return fail(std::move(resolved).error());
    state.common_dir.emplace(std::move(resolved).value());
  }
  const std::string ref = managed_ref(request.branch);
  auto first =
      check_no_pending_git_operation(context, common, source, checkout, ref, state.checkout_dir);
  if (!first) return fail(std::move(first).error());
  BRACKWEN_TRY(check_checkout_index(first->admin_dir));
  const std::string& h = first->head;

  const std::string_view v = request.previous_baseline;
  // With a previous baseline, the branch must still contain it and the new baseline must descend
  // from it. For history 1-2-3 with previous baseline 2, a branch reset to 1 is refused, and so is
  // a baseline moved back to 1.
  if (!v.empty()) {
    // 40 and 64 are the hex lengths of Git's SHA-1 and SHA-256 names. Equal length with the
    // baseline means the same object format, and the hex test keeps `v` from being read as an
    // option.
    if ((v.size() != 40 && v.size() != 64) || !is_lower_hex(v) || v.size() != b.size()) {
      return fail(blocked("invalid previous baseline"));
    }
    const WorktreeError lost = blocked("managed branch no longer contains its previous baseline");
    auto type = run_git_with_cancel(context, checkout, {"cat-file", "-t", std::string(v)});
    if (!type) return fail(std::move(type).error());
    // An object that exists but is not a commit, such as a tree, is reported like lost history.
    if (without_line_feed(*type) != "commit") return fail(lost);
    auto kept = is_git_ancestor(context, checkout, v, h);
    if (!kept) return fail(std::move(kept).error());
    if (!*kept) return fail(lost);
    // The branch was just shown to contain `v`, so with an unmoved baseline there is nothing to
    // merge. This returns before the clean check, so local edits do not stop a sync in this case.
    if (v == b) return finish_checkout_sync(state, h);
    auto forward = is_git_ancestor(context, checkout, v, b);
    if (!forward) return fail(std::move(forward).error());
    if (!*forward) return fail(blocked("managed baseline moved backward or diverged"));
  }

  BRACKWEN_TRY(check_unsupported_git_config(context, checkout));
  BRACKWEN_TRY(check_clean_checkout(context, checkout));
  // A commit counts as its own ancestor, so an equal branch is done here, as is one ahead of the
  // baseline. For history 1-2-3, branch 3 with baseline 2 returns, branch 2 with baseline 3 goes
  // on to the merge, and two different children of 2 have diverged.
  auto holds = is_git_ancestor(context, checkout, b, h);
  if (!holds) return fail(std::move(holds).error());
  if (*holds) return finish_checkout_sync(state, h);
  auto behind = is_git_ancestor(context, checkout, h, b);
  if (!behind) return fail(std::move(behind).error());
  if (!*behind) return fail(blocked("managed branch diverged from its baseline"));
  // Looks at the incoming commit, since its tree is what the merge will write.
  BRACKWEN_TRY(check_no_submodules(context, checkout, b));
  const WorktreeError changed = blocked("checkout or baseline changed during validation");
  // The checks above take time and run several commands, so the checkout is inspected again right
  // before it is changed.
  auto again = reinspect_checkout(context, common, source, checkout, ref, state.checkout_dir);
  if (!again) return fail(std::move(again).error());
  if (!same_checkout_state(*first, *again)) return fail(changed);
  // The baseline branch may have moved as well; merging the older commit would then return an
  // outdated answer.
  auto current = resolve_branch_commit(context, source, baseline->ref);
  if (!current) return fail(std::move(current).error());
  if (*current != b) return fail(changed);
  BRACKWEN_TRY(check_checkout_index(first->admin_dir));
  // Names the validated commit rather than the branch, so a late move of the baseline cannot
  // change what is merged. `--no-overwrite-ignore` makes Git stop where an incoming file would
  // replace an ignored one, which the clean check does not report.
  auto merged = run_git_with_cancel(context, checkout,
                                    {"merge", "--quiet", "--ff-only", "--no-autostash",
                                     "--no-verify-signatures", "--no-overwrite-ignore", "--", b});
  if (!merged) {
    return fail(
        replace_unless_passing(std::move(merged).error(),
                               blocked("fast-forward refused; check ignored files and Git state")));
  }
  auto after = reinspect_checkout(context, common, source, checkout, ref, state.checkout_dir);
  if (!after) return fail(std::move(after).error());
  // The head is meant to differ from the first snapshot, so same_checkout_state does not fit; it
  // must now be exactly `b`.
  if (!same_path(after->admin_dir, first->admin_dir) || after->head != b) {
    return fail(blocked("checkout changed during sync"));
  }
  return finish_checkout_sync(state, b);
}

}  // namespace

// Uses the call that hands back the exit code, because 1 means "no" here and is not a failure. Any
// code other than 0 and 1 leaves the question open and becomes an error.
GitResult<bool> is_git_ancestor(const GitRunContext& context, std::string_view directory,
                                std::string_view ancestor, std::string_view descendant) {
  auto out = run_git_output(
      context, directory,
      {"merge-base", "--is-ancestor", std::string(ancestor), std::string(descendant)});
  if (!out) return fail(std::move(out).error());
  if (out->exit_code == 0) return true;
  if (out->exit_code == 1) return false;
  return fail(blocked("cannot verify Git ancestry"));
}

GitResult<void> verify_managed_checkout(std::string_view source_path, std::string_view baseline,
                                        std::string_view checkout_path, std::string_view branch,
                                        bool structure_only) {
  const GitRunContext& context = kDefaultGitContext;
  auto paths = resolve_checkout_paths(source_path, checkout_path);
  if (!paths) return fail(std::move(paths).error());
  const std::string& source = paths->source;
  const std::string& checkout = paths->checkout;
  auto source_dir = open_local_dir(source);
  if (!source_dir) return fail(std::move(source_dir).error());
  auto checkout_dir = open_local_dir(checkout);
  if (!checkout_dir) return fail(std::move(checkout_dir).error());
  auto private_dir = open_managed_checkout_dir(checkout);
  if (!private_dir) return fail(std::move(private_dir).error());
  BRACKWEN_TRY(check_checkout_location(context, source, checkout, baseline, branch));
  auto state = check_source_baseline(context, source, baseline);
  if (!state) return fail(std::move(state).error());
  const std::string& common = state->repository.common_dir;
  const std::string ref = managed_ref(branch);
  auto first =
      check_no_pending_git_operation(context, common, source, checkout, ref, *checkout_dir);
  if (!first) return fail(std::move(first).error());
  BRACKWEN_TRY(check_checkout_index(first->admin_dir));
  BRACKWEN_TRY(check_unsupported_git_config(context, checkout));
  if (!structure_only) {
    BRACKWEN_TRY(check_no_submodules(context, checkout, first->head));
    BRACKWEN_TRY(check_clean_checkout(context, checkout));
    // The branch may equal the baseline or lie behind it; one commit of its own on top is enough
    // to fail.
    auto behind = is_git_ancestor(context, checkout, first->head, state->commit);
    if (!behind) return fail(std::move(behind).error());
    if (!*behind) return fail(not_registered_checkout_error());
  }
  // Runs in both modes and covers the time the checks above took.
  auto second = reinspect_checkout(context, common, source, checkout, ref, *checkout_dir);
  if (!second) return fail(std::move(second).error());
  if (!same_checkout_state(*first, *second)) return fail(not_registered_checkout_error());
  return {};
}

GitResult<void> check_managed_checkout_paths(std::string_view source_path,
                                             std::string_view checkout_path) {
  auto paths = resolve_checkout_paths(source_path, checkout_path);
  if (!paths) return fail(std::move(paths).error());
  auto private_dir = open_managed_checkout_dir(paths->checkout);
  if (!private_dir) return fail(std::move(private_dir).error());
  auto primary = validate_primary_checkout(paths->source);
  if (!primary) return fail(std::move(primary).error());
  // In a primary checkout the Git directory is also the common one, so it serves as the expected
  // owner of the link.
  auto linked = validate_linked_checkout(paths->checkout, primary->git_dir.path);
  if (!linked) return fail(std::move(linked).error());
  return check_checkout_index(linked->admin_dir.path);
}

bool read_checkout_head_branch(std::string_view source, std::string_view baseline,
                               std::string_view checkout, std::string_view branch) {
  auto paths = resolve_checkout_paths(source, checkout);
  // The first call supplies the path Git runs in, and the second proves the registration; a
  // failure of either answers false.
  if (!paths || !check_managed_checkout_paths(source, checkout)) return false;
  // Git runs in the resolved checkout, the directory the checks were about,
  // not in the path as handed in.
  auto out = run_git_with_cancel(kDefaultGitContext, paths->checkout,
                                 {"rev-parse", "--symbolic-full-name", "--revs-only", "HEAD",
                                  "refs/heads/" + std::string(baseline), "--"});
  if (!out) return false;
  // Git prints one full name per line, HEAD's first. For branch "brackwen/a" and baseline "main"
  // the text must be "refs/heads/brackwen/a", a line feed and "refs/heads/main"; a detached HEAD
  // or an unresolved baseline does not match.
  return without_line_feed(*out) ==
         "refs/heads/" + std::string(branch) + "\nrefs/heads/" + std::string(baseline);
}

GitResult<CheckoutSync> sync_managed_checkout(const SyncRequest& request) {
  GitRunContext context;
  context.cancel = request.cancel;
  auto answer = sync_checkout(request, context);
  if (!answer) return answer;
  // The flag may be set after the last Git command. The caller then gets a cancellation although
  // the merge may have happened; a later sync finds the commit already contained and does not
  // merge again.
  if (request.cancel != nullptr && request.cancel->load()) return fail(cancelled());
  return answer;
}

}  // namespace brackwen::worktree
