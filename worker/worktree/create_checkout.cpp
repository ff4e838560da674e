/*
 * Creates a managed checkout: a new private directory that Git registers as a worktree on a new
 * branch, then fills from the baseline commit. create_managed_checkout validates paths, baseline,
 * registry and branch before it makes the directory, add_git_worktree registers it without files,
 * and finish_registered_checkout populates and checks it. How a failure is undone depends on how
 * far the work got: before registration the empty directory is removed, afterwards the worktree
 * and the branch. The directory ID recorded right after creation decides whether a directory may
 * be deleted.
 */
#include "worker/worktree/create_checkout.h"

#include <optional>

#include "worker/worktree/checkout_inspection.h"
#include "worker/worktree/source_checks.h"

namespace brackwen::worktree {

namespace {

// Folds ASCII case by hand, so ".GIT" and ".Git" match whatever the locale. The length test keeps
// the indexing in range.
bool is_dot_git(std::string_view name) {
  if (name.size() != 4) return false;
  constexpr std::string_view kDotGit = ".git";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDotGit[i]) return false;
  }
  return true;
}

// Also false when the directory cannot be opened, so in doubt the callers leave it in place.
bool same_directory_identity(std::string_view path, FileId expected) {
  auto dir = open_local_dir(path);
  return dir && dir->id() == expected;
}

// Undoes a creation that Git already registered: the checkout only while the
// registry still lists it on the managed branch and it is still the directory
// made here, then the managed branch only while it still names the baseline.
// Best effort; the caller returns its own error whatever happens here.
void undo_registered_checkout(const GitRunContext& context, std::string_view source,
                              std::string_view checkout, std::string_view ref,
                              std::string_view commit, FileId made) {
  auto listed = run_git_with_cancel(context, source, {"worktree", "list", "--porcelain", "-z"});
  if (listed) {
    const std::string branch_field = "branch " + std::string(ref);
    bool registered = false;
    std::size_t pos = 0;
    std::string_view text = *listed;
    // Carries the path match across the fields of one record until an empty field ends it. A
    // matching branch line in another worktree's record therefore does not count.
    bool in_mine = false;
    while (pos <= text.size()) {
      std::size_t end = text.find('\0', pos);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view field = text.substr(pos, end - pos);
      pos = end + 1;
      if (field.empty()) {
        in_mine = false;
      } else if (field.starts_with("worktree ")) {
        // A failed comparison counts as a different worktree, which leads to no removal.
        auto same = same_worktree_path(field.substr(9), checkout, made);
        in_mine = same && *same;
      } else if (in_mine && field == branch_field) {
        registered = true;
      }
    }
    // The listing took time, so the identity is checked again right before a command that deletes
    // files. `--force` is needed because a half-filled checkout has changes, and Git would
    // otherwise refuse to remove it.
    if (registered && same_directory_identity(checkout, made)) {
      auto git_form = to_git_path(checkout);
      if (git_form) {
        static_cast<void>(run_git_with_cancel(context, source,
                                              {"worktree", "remove", "--force", "--", *git_form}));
      }
    }
  }
  // Runs even when the listing failed or the checkout stayed. The commit is the expected old
  // value, so Git itself refuses the deletion if the branch has moved.
  static_cast<void>(run_git_with_cancel(
      context, source, {"update-ref", "-d", std::string(ref), std::string(commit)}));
}

}  // namespace

GitResult<void> check_managed_branch_free(const GitRunContext& context, std::string_view source,
                                          std::string_view ref) {
  // Two probes are needed: a symbolic ref pointing at a missing branch still occupies the name,
  // but show-ref does not find it.
  auto symbolic = run_git_output(context, source,
                                 {"symbolic-ref", "--quiet", "--no-recurse", std::string(ref)});
  if (!symbolic) return fail(std::move(symbolic).error());
  auto plain =
      run_git_output(context, source, {"show-ref", "--verify", "--quiet", std::string(ref)});
  if (!plain) return fail(std::move(plain).error());
  // Both commands exit with 1 when they find nothing. Any other code blocks the creation, whether
  // it means that the ref exists or that Git could not tell.
  if (symbolic->exit_code != 1 || plain->exit_code != 1) {
    return fail(blocked("managed branch must not already exist"));
  }
  return {};
}

// Called before the directory is made, after it is made and after registration. Besides the ID it
// repeats the parent's own checks, since the same directory can have changed in other ways.
GitResult<void> check_parent_unchanged(const GitRunContext& context, std::string_view parent,
                                       const CheckedDir& recorded) {
  auto dir = open_local_dir(parent);
  if (!dir) return fail(std::move(dir).error());
  if (dir->id() != recorded.id()) return fail(blocked("checkout parent changed during creation"));
  auto private_dir = open_checkout_parent_dir(parent);
  if (!private_dir) return fail(std::move(private_dir).error());
  return check_plain_workspace(context, parent);
}

GitResult<void> add_git_worktree(const GitRunContext& context, std::string_view source,
                                 std::string_view checkout, std::string_view ref,
                                 std::string_view branch, std::string_view commit) {
  // Repeats the check made before the directory existed. Now that it does, registered paths are
  // compared with its ID as well.
  BRACKWEN_TRY(list_git_worktrees(context, source, checkout, ref, std::nullopt));
  auto command = run_managed_git(context, source);
  if (!command) return fail(std::move(command).error());
  auto git_form = to_git_path(checkout);
  if (!git_form) return fail(std::move(git_form).error());
  // `--no-checkout` leaves just the ".git" link in the directory, which finish_registered_checkout
  // relies on. `-b` fails if the branch has appeared since it was checked, and `--no-track` keeps
  // upstream settings from being written for it.
  for (std::string arg :
       {std::string("worktree"), std::string("add"), std::string("--quiet"),
        std::string("--no-checkout"), std::string("--no-track"), std::string("-b"),
        std::string(branch), std::string("--"), std::move(git_form).value(), std::string(commit)}) {
    command->append(std::move(arg));
  }
  auto out = run_git_checked(context, *command);
  if (!out) {
    return fail(replace_unless_passing(
        std::move(out).error(), blocked("system Git could not register the new managed checkout")));
  }
  return {};
}

namespace {

// The steps after registration; any failure here is undone by the caller.
GitResult<void> finish_registered_checkout(const GitRunContext& context,
                                           const std::string& common_dir, const std::string& source,
                                           const std::string& checkout, const std::string& ref,
                                           const std::string& commit, const std::string& parent,
                                           const CheckedDir& parent_dir, const CheckedDir& made) {
  BRACKWEN_TRY(check_parent_unchanged(context, parent, parent_dir));
  auto first = check_no_pending_git_operation(context, common_dir, source, checkout, ref, made);
  if (!first) return fail(std::move(first).error());
  // Registration without a checkout writes no index, so an existing one means something else has
  // worked here. The new branch must also still be at the approved commit.
  auto index = ipc::examine_entry(join_path(first->admin_dir, "index"));
  if (first->head != commit || !index || *index != ipc::EntryKind::kAbsent) {
    return fail(blocked("new checkout does not match its approved baseline"));
  }
  BRACKWEN_TRY(check_unsupported_git_config(context, checkout));
  // Reads through the handle taken at creation. Only the link that registration wrote may be
  // there; other files would get mixed up with the ones read-tree is about to write.
  auto names = ipc::list_dir_names(made, 2);
  if (!names) return fail(from_io(names.error()));
  if (names->size() != 1 || names->front() != ".git") {
    return fail(blocked("new checkout already contains files"));
  }
  // Reads the commit's tree into the still missing index, and `-u` writes the files to the
  // directory. HEAD and the branch stay where they are, which the snapshot comparison below
  // depends on.
  auto populated = run_git_with_cancel(
      context, checkout, {"read-tree", "--prefix=", "-u", "--no-recurse-submodules", commit});
  if (!populated) {
    return fail(replace_unless_passing(std::move(populated).error(),
                                       blocked("cannot populate new managed checkout")));
  }
  // The reverse of the test above: read-tree must have left a regular index.
  BRACKWEN_TRY(check_checkout_index(first->admin_dir));
  auto second = reinspect_checkout(context, common_dir, source, checkout, ref, made);
  if (!second) return fail(std::move(second).error());
  if (!same_checkout_state(*first, *second)) {
    return fail(blocked("checkout changed during creation"));
  }
  // Comes last because it needs the index and the files: it shows that both match the commit.
  return check_clean_checkout(context, checkout);
}

}  // namespace

GitResult<std::string> create_managed_checkout(const GitRunContext& context,
                                               std::string_view source_path,
                                               std::string_view baseline,
                                               std::string_view checkout_path,
                                               std::string_view branch) {
  auto paths = resolve_checkout_paths(source_path, checkout_path);
  if (!paths) return fail(std::move(paths).error());
  const std::string& source = paths->source;
  const std::string& checkout = paths->checkout;
  auto parent = parent_path(checkout);
  auto name = final_name(checkout);
  if (!parent || !name) return fail(not_registered_checkout_error());
  auto source_dir = open_local_dir(source);
  if (!source_dir) return fail(std::move(source_dir).error());
  BRACKWEN_TRY(check_checkout_location(context, source, checkout, baseline, branch));
  // A checkout with this name would be taken for its parent's Git directory.
  if (is_dot_git(*name)) return fail(not_registered_checkout_error());
  // An entry that cannot be examined is refused like an existing one.
  auto existing = ipc::examine_entry(checkout);
  if (!existing || *existing != ipc::EntryKind::kAbsent) {
    return fail(blocked("new checkout path must not exist"));
  }
  // This handle records which directory the parent was, for the later comparisons;
  // `parent_private` is the one the new directory is created through.
  auto parent_dir = open_local_dir(*parent);
  if (!parent_dir) return fail(std::move(parent_dir).error());
  auto parent_private = open_checkout_parent_dir(*parent);
  if (!parent_private) return fail(std::move(parent_private).error());

  auto baseline_state = check_source_baseline(context, source, baseline);
  if (!baseline_state) return fail(std::move(baseline_state).error());
  const std::string& common_dir = baseline_state->repository.common_dir;
  const std::string& commit = baseline_state->commit;
  const std::string ref = managed_ref(branch);
  // Git makes this directory with the first linked worktree, so its absence is accepted. If it is
  // there, it must open as a local directory, and the handle is held until the function returns.
  std::optional<CheckedDir> worktrees_dir;
  const std::string worktrees = join_path(common_dir, "worktrees");
  auto worktrees_kind = ipc::examine_entry(worktrees);
  if (!worktrees_kind || *worktrees_kind != ipc::EntryKind::kAbsent) {
    auto held = open_local_dir(worktrees);
    if (!held) return fail(std::move(held).error());
    worktrees_dir.emplace(std::move(held).value());
  }
  BRACKWEN_TRY(check_config_and_submodules(context, source, commit));
  BRACKWEN_TRY(list_git_worktrees(context, source, checkout, ref, std::nullopt));
  BRACKWEN_TRY(check_managed_branch_free(context, source, ref));
  // Resolves the baseline branch once more, because the checks since its first reading ran several
  // Git commands in which it could have moved.
  auto again = resolve_branch_commit(context, source, baseline_state->ref);
  if (!again) return fail(std::move(again).error());
  if (*again != commit) return fail(blocked("baseline changed during validation"));
  BRACKWEN_TRY(check_parent_unchanged(context, *parent, *parent_dir));

  // Works from the open parent and a bare name, after the last check of the parent.
  if (!ipc::create_private_subdir(*parent_private, *name)) {
    return fail(blocked("cannot create new managed checkout directory"));
  }
  auto made = open_local_dir(checkout);
  if (!made) return fail(std::move(made).error());
  // From here on, removal depends on this ID, so a directory put at the same path later is left
  // alone.
  const FileId made_id = made->id();
  BRACKWEN_TRY(check_parent_unchanged(context, *parent, *parent_dir));

  auto added = add_git_worktree(context, source, checkout, ref, branch, commit);
  if (!added) {
    // Git did not register the checkout, so there is just the directory to remove, and only while
    // it is still the one made here. The result is ignored so that the caller sees why
    // registration failed.
    if (same_directory_identity(checkout, made_id)) {
      static_cast<void>(ipc::remove_empty_subdir(*parent_dir, *name, made_id));
    }
    return fail(std::move(added).error());
  }

  auto finished = finish_registered_checkout(context, common_dir, source, checkout, ref, commit,
                                             *parent, *parent_dir, *made);
  if (!finished) {
    // Registration succeeded, so the worktree entry and the branch have to go too. The first error
    // is returned whatever the undo achieves.
    undo_registered_checkout(context, source, checkout, ref, commit, made_id);
    return fail(std::move(finished).error());
  }
  // The commit the new branch stands on, which finish_registered_checkout has confirmed.
  return commit;
}

GitResult<std::string> create_managed_checkout(std::string_view source, std::string_view baseline,
                                               std::string_view checkout, std::string_view branch) {
  return create_managed_checkout(kDefaultGitContext, source, baseline, checkout, branch);
}

}  // namespace brackwen::worktree
