#include "worker/worktree/interrupted_checkout.h"

#include <optional>
#include <string>
#include <vector>

#include "local-ipc/platform/dir_entries.h"
#include "worker/worktree/checkout_inspection.h"
#include "worker/worktree/checkout_sync.h"
#include "worker/worktree/create_checkout.h"
#include "worker/worktree/linked_checkout.h"
#include "worker/worktree/source_checks.h"

namespace brackwen::worktree {

namespace {

constexpr std::string_view kDotGit = ".git";
// What Git writes as the lock of a checkout it is still preparing.
constexpr std::string_view kPreparingLock = "locked initializing";

// The placeholder HEAD Git writes before it points a new checkout anywhere.
bool is_placeholder_head(std::string_view field) {
  constexpr std::string_view kHead = "HEAD ";
  if (!field.starts_with(kHead)) return false;
  const std::string_view oid = field.substr(kHead.size());
  return is_commit_id(oid) && oid.find_first_not_of('0') == std::string_view::npos;
}

// The registry's record of the checkout path, as far as telling Git's own
// unfinished or finished registration from anything else goes.
struct Registration {
  bool preparing = false;    // Git's lock of a checkout being prepared
  bool other_lock = false;   // a lock with any other reason, or none
  bool on_branch = false;    // attached to the managed branch
  bool placeholder = false;  // detached at Git's placeholder HEAD
  std::string head;          // the "HEAD …" field
};

struct Registry {
  std::optional<Registration> checkout;
  bool elsewhere = false;  // the managed branch or the path more than once
};

GitResult<Registry> read_registry(const GitRunContext& context, std::string_view source,
                                  std::string_view checkout, std::string_view ref,
                                  std::optional<FileId> checkout_id) {
  auto out = run_git_with_cancel(context, source, {"worktree", "list", "--porcelain", "-z"});
  if (!out) return fail(std::move(out).error());
  const std::string branch_field = "branch " + std::string(ref);
  const auto records = worktree_records(*out);
  Registry registry;
  for (const auto& record : records) {
    if (record.empty()) continue;
    bool mine = false;
    if (record.front().starts_with("worktree ")) {
      auto same = same_worktree_path(record.front().substr(9), checkout, checkout_id);
      if (!same) return fail(std::move(same).error());
      mine = *same;
    }
    Registration seen;
    bool detached = false;
    for (std::string_view field : record) {
      if (field == branch_field) seen.on_branch = true;
      if (field == "detached") detached = true;
      if (field.starts_with("HEAD ")) seen.head = std::string(field);
      if (field == kPreparingLock) {
        seen.preparing = true;
      } else if (field == "locked" || field.starts_with("locked ")) {
        seen.other_lock = true;
      }
    }
    seen.placeholder = detached && is_placeholder_head(seen.head);
    if (!mine) {
      if (seen.on_branch) registry.elsewhere = true;
      continue;
    }
    if (registry.checkout) registry.elsewhere = true;
    registry.checkout = std::move(seen);
  }
  return registry;
}

// The managed branch's commit, none while there is no such branch; a
// branch that is not a plain one naming a commit is not a creation's.
GitResult<std::optional<std::string>> managed_branch_commit(const GitRunContext& context,
                                                            std::string_view source,
                                                            std::string_view ref) {
  auto free = check_managed_branch_free(context, source, ref);
  if (free) return std::optional<std::string>();
  if (passes_through(free.error())) return fail(std::move(free).error());
  auto commit = resolve_branch_commit(context, source, ref);
  if (!commit) return fail(std::move(commit).error());
  return std::optional<std::string>(std::move(commit).value());
}

// Everything the decision rests on, gathered before anything changes.
struct Leftover {
  std::string source;
  std::string checkout;
  std::string parent;
  std::string name;
  std::string common_dir;
  std::string ref;
  std::optional<std::string> branch_commit;
  Registry registry;
  std::optional<CheckedDir> dir;   // the checkout's directory, when there is one
  std::vector<std::string> names;  // what it holds, up to two names
};

bool holds_at_most_link(const Leftover& leftover) {
  return leftover.names.empty() || (leftover.names.size() == 1 && leftover.names[0] == kDotGit);
}

// The link file a preparing Git wrote: a plain file naming a directory
// among the repository's checkouts.
GitResult<bool> is_git_link_file(const Leftover& leftover) {
  auto kind = ipc::examine_entry_at(leftover.dir->fd(), std::string(kDotGit));
  if (!kind) return fail(from_io(kind.error()));
  if (*kind != ipc::EntryKind::kRegular) return false;
  auto dotgit = open_pinned_file(join_path(leftover.checkout, kDotGit));
  if (!dotgit) return false;
  auto admin = read_dotgit_file(leftover.checkout, *dotgit);
  if (!admin) return false;
  auto admin_parent = parent_path(*admin);
  return admin_parent && same_path(*admin_parent, join_path(leftover.common_dir, "worktrees"));
}

// The directory goes first, through the held parent and only while empty,
// so that a file someone put there meanwhile stops the clearing; the
// registration of the now missing path and the branch follow.
GitResult<TakenUp> clear_leftover(const GitRunContext& context, const Leftover& leftover) {
  if (leftover.dir) {
    if (!leftover.names.empty()) {
      auto link = is_git_link_file(leftover);
      if (!link) return fail(std::move(link).error());
      if (!*link) return TakenUp::kNothing;
    }
    auto parent_dir = open_local_dir(leftover.parent);
    if (!parent_dir) return fail(std::move(parent_dir).error());
    if (!leftover.names.empty()) {
      auto removed = ipc::remove_entry_at(leftover.dir->fd(), std::string(kDotGit));
      if (!removed) return fail(from_io(removed.error()));
    }
    auto removed = ipc::remove_empty_subdir(*parent_dir, leftover.name, leftover.dir->id());
    if (!removed) return fail(from_io(removed.error()));
  }
  if (leftover.registry.checkout) {
    auto git_form = to_git_path(leftover.checkout);
    if (!git_form) return fail(std::move(git_form).error());
    BRACKWEN_TRY(run_git_with_cancel(
        context, leftover.source, {"worktree", "remove", "--force", "--force", "--", *git_form}));
  }
  if (leftover.branch_commit) {
    BRACKWEN_TRY(run_git_with_cancel(context, leftover.source,
                                     {"update-ref", "-d", leftover.ref, *leftover.branch_commit}));
  }
  return TakenUp::kCleared;
}

// An index there already (a finishing that was itself cut short wrote it)
// must be the commit's tree exactly: one that differs was changed by
// someone, and a lock beside it may be theirs.
GitResult<bool> index_is_commit(const GitRunContext& context, const Leftover& leftover,
                                const std::string& commit) {
  auto out = run_git_output(
      context, leftover.checkout,
      {"diff-index", "--cached", "--quiet", "--ignore-submodules=none", commit, "--"});
  if (!out) return fail(std::move(out).error());
  if (out->exit_code == 0) return true;
  if (out->exit_code == 1) return false;
  return fail(blocked("cannot compare the checkout's index with its commit"));
}

// Every path Git's status names is a file of the commit not yet written:
// nothing changed, nothing added, nothing ignored.
GitResult<bool> holds_only_commit_files(const GitRunContext& context, std::string_view checkout) {
  auto status = run_git_with_cancel(context, checkout,
                                    {"status", "--porcelain=v1", "-z", "--untracked-files=all",
                                     "--ignored", "--ignore-submodules=none"});
  if (!status) return fail(std::move(status).error());
  for (std::string_view record : split_nul(*status)) {
    if (!record.empty() && !record.starts_with(" D ")) return false;
  }
  return true;
}

// Writes the files of the checkout's commit that are missing, and nothing
// over a file that is there: Git refuses to replace a file whose content
// is not the commit's.
GitResult<TakenUp> finish_leftover(const GitRunContext& context, const Leftover& leftover) {
  const std::string& commit = *leftover.branch_commit;
  auto linked = validate_linked_checkout(leftover.checkout, leftover.common_dir);
  if (!linked) return fail(std::move(linked).error());
  const int admin_fd = linked->admin_dir.dir.fd();
  auto index = ipc::examine_entry_at(admin_fd, "index");
  auto lock = ipc::examine_entry_at(admin_fd, "index.lock");
  if (!index) return fail(from_io(index.error()));
  if (!lock) return fail(from_io(lock.error()));
  const bool has_index = *index == ipc::EntryKind::kRegular;
  if ((!has_index && *index != ipc::EntryKind::kAbsent) ||
      (*lock != ipc::EntryKind::kRegular && *lock != ipc::EntryKind::kAbsent)) {
    return TakenUp::kNothing;
  }
  if (has_index) {
    auto same = index_is_commit(context, leftover, commit);
    if (!same) return fail(std::move(same).error());
    if (!*same) return TakenUp::kNothing;
  }
  // The lock is the cut-short Git's: no run serves an Agent still being
  // enrolled, and every command that could touch its checkout holds the
  // status lock that the caller holds.
  if (*lock == ipc::EntryKind::kRegular) {
    auto removed = ipc::remove_entry_at(admin_fd, "index.lock");
    if (!removed) return fail(from_io(removed.error()));
  }

  auto first = check_no_pending_git_operation(context, leftover.common_dir, leftover.source,
                                              leftover.checkout, leftover.ref, *leftover.dir);
  if (!first) return fail(std::move(first).error());
  if (first->head != commit) return fail(blocked("checkout changed during validation"));
  BRACKWEN_TRY(check_unsupported_git_config(context, leftover.checkout));
  BRACKWEN_TRY(check_config_and_submodules(context, leftover.source, commit));
  if (!has_index) {
    BRACKWEN_TRY(run_git_with_cancel(context, leftover.checkout,
                                     {"read-tree", "--no-recurse-submodules", commit}));
  }
  auto only_commit_files = holds_only_commit_files(context, leftover.checkout);
  if (!only_commit_files) return fail(std::move(only_commit_files).error());
  if (!*only_commit_files) return TakenUp::kNothing;
  // The files already there get their index entries' file data, so that
  // Git writes only the missing ones.
  BRACKWEN_TRY(
      run_git_with_cancel(context, leftover.checkout, {"update-index", "-q", "--refresh"}));
  auto written = run_git_with_cancel(context, leftover.checkout, {"checkout-index", "--all"});
  if (!written) {
    return fail(replace_unless_passing(std::move(written).error(),
                                       blocked("cannot finish the interrupted managed checkout")));
  }
  BRACKWEN_TRY(check_checkout_index(first->admin_dir));
  auto second = reinspect_checkout(context, leftover.common_dir, leftover.source, leftover.checkout,
                                   leftover.ref, *leftover.dir);
  if (!second) return fail(std::move(second).error());
  if (!same_checkout_state(*first, *second)) {
    return fail(blocked("checkout changed during creation"));
  }
  BRACKWEN_TRY(check_clean_checkout(context, leftover.checkout));
  return TakenUp::kFinished;
}

}  // namespace

GitResult<TakenUp> take_up_interrupted_checkout(const GitRunContext& context,
                                                std::string_view source_path,
                                                std::string_view baseline,
                                                std::string_view checkout_path,
                                                std::string_view branch) {
  auto paths = resolve_checkout_paths(source_path, checkout_path);
  if (!paths) return fail(std::move(paths).error());
  Leftover leftover;
  leftover.source = std::move(paths->source);
  leftover.checkout = std::move(paths->checkout);
  auto parent = parent_path(leftover.checkout);
  auto name = final_name(leftover.checkout);
  if (!parent || !name) return fail(not_registered_checkout_error());
  leftover.parent = std::move(*parent);
  leftover.name = std::move(*name);
  auto source_dir = open_local_dir(leftover.source);
  if (!source_dir) return fail(std::move(source_dir).error());
  BRACKWEN_TRY(
      check_checkout_location(context, leftover.source, leftover.checkout, baseline, branch));
  auto baseline_state = check_source_baseline(context, leftover.source, baseline);
  if (!baseline_state) return fail(std::move(baseline_state).error());
  leftover.common_dir = baseline_state->repository.common_dir;
  leftover.ref = managed_ref(branch);

  // A branch holding a commit that the baseline lacks holds someone's work.
  auto branch_commit = managed_branch_commit(context, leftover.source, leftover.ref);
  if (!branch_commit) return fail(std::move(branch_commit).error());
  leftover.branch_commit = std::move(*branch_commit);
  if (leftover.branch_commit) {
    auto held =
        is_git_ancestor(context, leftover.source, *leftover.branch_commit, baseline_state->commit);
    if (!held) return fail(std::move(held).error());
    if (!*held) return TakenUp::kNothing;
  }

  auto kind = ipc::examine_entry(leftover.checkout);
  if (!kind) return fail(from_io(kind.error()));
  if (*kind != ipc::EntryKind::kAbsent) {
    auto dir = open_local_dir(leftover.checkout);
    if (!dir) return fail(std::move(dir).error());
    auto own = open_managed_checkout_dir(leftover.checkout);
    if (!own) return fail(std::move(own).error());
    if (ipc::file_id_of(*own) != dir->id()) return TakenUp::kNothing;
    auto names = ipc::list_dir_names(*dir, 2);
    if (!names) return fail(from_io(names.error()));
    leftover.names = std::move(names).value();
    leftover.dir.emplace(std::move(dir).value());
  }
  std::optional<FileId> checkout_id;
  if (leftover.dir) checkout_id = leftover.dir->id();
  auto registry =
      read_registry(context, leftover.source, leftover.checkout, leftover.ref, checkout_id);
  if (!registry) return fail(std::move(registry).error());
  leftover.registry = std::move(registry).value();
  if (leftover.registry.elsewhere) return TakenUp::kNothing;

  const std::optional<Registration>& registered = leftover.registry.checkout;
  if (!registered) {
    // Git registers a checkout before it writes the link file in it.
    if (!leftover.names.empty()) return TakenUp::kNothing;
    if (!leftover.dir && !leftover.branch_commit) return TakenUp::kNothing;
    return clear_leftover(context, leftover);
  }
  const bool finished_registration = registered->on_branch && !registered->preparing &&
                                     !registered->other_lock && leftover.branch_commit &&
                                     registered->head == "HEAD " + *leftover.branch_commit;
  const bool preparing = registered->preparing && !registered->other_lock &&
                         (registered->on_branch || registered->placeholder);
  if (finished_registration) {
    if (!leftover.dir) return clear_leftover(context, leftover);
    return finish_leftover(context, leftover);
  }
  if (preparing && holds_at_most_link(leftover)) return clear_leftover(context, leftover);
  return TakenUp::kNothing;
}

}  // namespace brackwen::worktree
