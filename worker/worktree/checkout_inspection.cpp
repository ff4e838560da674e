/*
 * Turns Git's NUL-separated output, file system entries and directory identities into pass-or-fail
 * proofs about one managed checkout. Callers run resolve_checkout_paths first, because the later
 * checks compare the canonical paths it gives. check_no_pending_git_operation then ties the
 * directory, its admin directory, HEAD and the registry entry together and returns a snapshot,
 * which same_checkout_state can compare with a later one. The functions keep no state between
 * calls, so whoever needs to notice a change has to inspect twice.
 */
#include "worker/worktree/checkout_inspection.h"

#include <array>
#include <vector>

#include "worker/worktree/source_checks.h"

namespace brackwen::worktree {

namespace {

constexpr std::string_view kBranchPrefix = "brackwen/";
// Counts only what follows the prefix: the longest accepted branch is 9 + 63 = 72 characters.
constexpr std::size_t kMaxBranchSuffix = 63;

// Git keeps these entries while an index write, merge, cherry-pick, revert, rebase or bisect is
// under way. They are looked up in the checkout's own admin directory, so an operation in another
// worktree does not count.
constexpr std::array<std::string_view, 8> kPendingMarkers = {
    "index.lock",   "MERGE_HEAD",   "CHERRY_PICK_HEAD", "REVERT_HEAD",
    "rebase-apply", "rebase-merge", "sequencer",        "BISECT_START",
};

// Leaves out upper case, "." and "/", so a suffix is a single ref component and two accepted names
// cannot differ by case alone.
bool is_branch_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  // The `<=` gives one more round at the end of the text: "a\0b\0" yields "a", "b" and "", and an
  // empty text yields one empty field. Without a final NUL, `end` becomes the size and `pos` steps
  // past it, which ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

std::vector<std::vector<std::string_view>> worktree_records(std::string_view porcelain) {
  // Records are runs of non-empty fields between empty ones.
  std::vector<std::vector<std::string_view>> records(1);
  for (std::string_view field : split_nul(porcelain)) {
    if (field.empty()) {
      // Opens a record only after one that has fields, so repeated empty fields add nothing.
      // "worktree /a\0HEAD x\0\0" gives two fields and two empty ones; the first empty one opens
      // the trailing record and the second is dropped.
      if (!records.back().empty()) records.emplace_back();
    } else {
      records.back().push_back(field);
    }
  }
  return records;
}

bool is_valid_managed_branch(std::string_view branch, std::string_view baseline) {
  // The comparison with the baseline matters when the baseline itself carries the prefix; any
  // other baseline is already ruled out by the prefix test.
  if (branch == baseline || !branch.starts_with(kBranchPrefix)) return false;
  const std::string_view suffix = branch.substr(kBranchPrefix.size());
  if (suffix.empty() || suffix.size() > kMaxBranchSuffix) return false;
  if (suffix.front() == '-' || suffix.front() == '_') return false;
  for (char c : suffix) {
    if (!is_branch_char(c)) return false;
  }
  return true;
}

std::string managed_ref(std::string_view branch) { return "refs/heads/" + std::string(branch); }

GitResult<CheckoutPaths> resolve_checkout_paths(std::string_view source,
                                                std::string_view checkout) {
  // The explicit length 3 is needed because the set starts with a NUL: a view built from the
  // literal alone would be empty and match nothing.
  for (std::string_view path : {source, checkout}) {
    if (path.empty() || path.front() != '/' ||
        path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
      return fail(blocked("workspace paths must be absolute and valid"));
    }
  }
  auto parent = parent_path(checkout);
  auto name = final_name(checkout);
  if (!parent || !name) return fail(not_registered_checkout_error());
  BRACKWEN_TRY(check_local_drive_path(checkout));
  auto canonical_source = resolve_checked_path(source);
  if (!canonical_source) return fail(std::move(canonical_source).error());
  // Resolves the parent and adds the final name back, because a checkout that is about to be
  // created has no entry to resolve yet.
  auto canonical_parent = resolve_checked_path(*parent);
  if (!canonical_parent) return fail(std::move(canonical_parent).error());
  std::string joined = join_path(*canonical_parent, *name);
  auto kind = ipc::examine_entry(joined);
  // A failed examination is treated like an existing entry, so resolving reports the error instead
  // of an unchecked path being returned.
  if (!kind || *kind != ipc::EntryKind::kAbsent) {
    auto canonical = resolve_checked_path(joined);
    if (!canonical) return fail(std::move(canonical).error());
    joined = std::move(canonical).value();
  }
  return CheckoutPaths{std::move(canonical_source).value(), std::move(joined)};
}

GitResult<void> check_checkout_location(const GitRunContext& context, std::string_view source,
                                        std::string_view checkout, std::string_view baseline,
                                        std::string_view branch) {
  if (!is_valid_managed_branch(branch, baseline)) return fail(blocked("invalid managed branch"));
  auto overlaps = checkout_overlaps_source(source, checkout);
  if (!overlaps) return fail(std::move(overlaps).error());
  if (*overlaps) return fail(blocked("managed checkout must be outside the source repository"));
  auto parent = parent_path(checkout);
  if (!parent) return fail(not_registered_checkout_error());
  // Takes the parent rather than the checkout, so the same check works before the directory exists
  // and afterwards.
  return check_plain_workspace(context, *parent);
}

GitResult<void> list_git_worktrees(const GitRunContext& context, std::string_view directory,
                                   std::string_view checkout, std::string_view ref,
                                   std::optional<std::string_view> expected_head) {
  auto out = run_git_with_cancel(context, directory, {"worktree", "list", "--porcelain", "-z"});
  if (!out) return fail(std::move(out).error());
  // Stays empty while the path is absent; otherwise the comparison below gets the directory's ID
  // along with its path.
  std::optional<FileId> identity;
  auto kind = ipc::examine_entry(std::string(checkout));
  if (!kind || *kind != ipc::EntryKind::kAbsent) {
    auto dir = open_local_dir(checkout);
    if (!dir) return fail(std::move(dir).error());
    identity = dir->id();
  }
  const std::string branch_field = "branch " + std::string(ref);
  const std::string head_field =
      expected_head ? "HEAD " + std::string(*expected_head) : std::string();

  // The records are views into `out`, which must stay alive and unchanged through the loop.
  const auto records = worktree_records(*out);
  bool accepted = false;
  for (const auto& record : records) {
    if (record.empty()) continue;
    bool mine = false;
    if (record.front().starts_with("worktree ")) {
      // 9 is the length of "worktree ", which leaves the path alone.
      auto same = same_worktree_path(record.front().substr(9), checkout, identity);
      if (!same) return fail(std::move(same).error());
      mine = *same;
    }
    bool has_branch = false;
    bool has_head = false;
    bool prunable = false;
    for (std::string_view field : record) {
      // Compares the whole field, so a branch ending in "/ab" is not taken for one ending in "/a".
      if (field == branch_field) has_branch = true;
      if (expected_head && field == head_field) has_head = true;
      // Git may add a reason after the word, hence the two forms.
      if (field == "prunable" || field.starts_with("prunable ")) prunable = true;
    }
    if (!mine && !has_branch) continue;
    if (!expected_head) return fail(blocked("checkout path or branch is already registered"));
    // A record that matches by path or by branch must match by both, so a branch checked out at
    // another path fails here. `accepted` makes a second matching record fail as well.
    if (!mine || !has_branch || accepted || !has_head || prunable) {
      return fail(not_registered_checkout_error());
    }
    accepted = true;
  }
  if (expected_head && !accepted) return fail(not_registered_checkout_error());
  return {};
}

GitResult<CheckoutSnapshot> check_no_pending_git_operation(
    const GitRunContext& context, std::string_view common_dir, std::string_view source,
    std::string_view checkout, std::string_view ref, const CheckedDir& checkout_dir) {
  // Opens the path again and compares it with the handle the caller holds, so a directory swapped
  // in since then is refused before Git runs in it.
  auto held = open_local_dir(checkout);
  if (!held) return fail(std::move(held).error());
  if (held->id() != checkout_dir.id()) return fail(not_registered_checkout_error());
  auto linked = validate_linked_checkout(checkout, common_dir);
  if (!linked) return fail(std::move(linked).error());
  auto locations = read_git_locations(context, checkout);
  if (!locations) {
    return fail(
        replace_unless_passing(std::move(locations).error(), not_registered_checkout_error()));
  }
  auto admin_parent = parent_path(locations->git_dir);
  // Git's own answers must agree with the link read from the file system. With the common
  // directory /r/.git, the admin directory has to sit directly below /r/.git/worktrees.
  if (!same_path(locations->top_level, checkout) || !same_path(locations->common_dir, common_dir) ||
      !admin_parent || !same_path(*admin_parent, join_path(common_dir, "worktrees")) ||
      !same_path(locations->git_dir, linked->admin_dir.path)) {
    return fail(not_registered_checkout_error());
  }
  // Both directories must open as local ones, and their handles live until the function returns,
  // across the Git calls below.
  auto worktrees = open_local_dir(join_path(common_dir, "worktrees"));
  if (!worktrees) return fail(std::move(worktrees).error());
  auto admin = open_local_dir(locations->git_dir);
  if (!admin) return fail(std::move(admin).error());

  // With a detached HEAD this command exits with a failure, so such a checkout ends in the error
  // branch.
  auto head =
      run_git_with_cancel(context, checkout, {"symbolic-ref", "--quiet", "--no-recurse", "HEAD"});
  if (!head) {
    return fail(replace_unless_passing(std::move(head).error(), not_registered_checkout_error()));
  }
  if (without_line_feed(*head) != ref) return fail(not_registered_checkout_error());
  auto commit = resolve_branch_commit(context, checkout, ref);
  if (!commit) return fail(std::move(commit).error());
  // Passes on the commit just resolved, so the registry has to show the same commit as the branch.
  BRACKWEN_TRY(list_git_worktrees(context, source, checkout, ref, *commit));
  for (std::string_view marker : kPendingMarkers) {
    auto kind = ipc::examine_entry(join_path(locations->git_dir, marker));
    // A marker that cannot be examined counts as present.
    if (!kind || *kind != ipc::EntryKind::kAbsent) {
      return fail(blocked("managed checkout has a pending Git operation"));
    }
  }
  return CheckoutSnapshot{std::move(locations->git_dir), std::move(commit).value(),
                          std::move(linked).value()};
}

// Compares the admin directory and the commit only; edits to files or to the index do not show up
// here.
bool same_checkout_state(const CheckoutSnapshot& a, const CheckoutSnapshot& b) {
  return same_path(a.admin_dir, b.admin_dir) && a.head == b.head;
}

// A missing index fails too, so creation calls this only after read-tree has written one.
GitResult<void> check_checkout_index(std::string_view admin_dir) {
  if (!is_pinnable_regular_file(join_path(admin_dir, "index"))) {
    return fail(blocked("managed checkout needs an existing regular index"));
  }
  return {};
}

GitResult<void> check_clean_checkout(const GitRunContext& context, std::string_view checkout) {
  auto entries = run_git_with_cancel(context, checkout, {"ls-files", "-v", "--stage", "-z"});
  if (!entries) return fail(std::move(entries).error());
  for (std::string_view record : split_nul(*entries)) {
    if (record.empty()) continue;
    // `-v` tags assume-unchanged entries in lower case and skip-worktree ones with "S". Git status
    // can stay silent about edits to those, so anything but "H" is refused before status is asked.
    // Mode 160000 marks a submodule.
    bool plain = record.starts_with("H ") && !record.starts_with("H 160000 ");
    if (plain) {
      std::size_t third = std::string_view::npos;
      std::size_t pos = 0;
      // In "H 100644 <id> 0\tname" the third space stands before the stage number. Stage 0
      // followed by a tab is a merged entry, while 1 to 3 belong to a conflict. Spaces in the file
      // name come later and do not disturb the count.
      for (int i = 0; i < 3; ++i) {
        third = record.find(' ', pos);
        if (third == std::string_view::npos) break;
        pos = third + 1;
      }
      plain = third != std::string_view::npos && record.size() >= third + 3 &&
              record[third + 1] == '0' && record[third + 2] == '\t';
    }
    if (!plain) {
      return fail(blocked("managed checkout has hidden, conflicted, or submodule index entries"));
    }
  }
  // Ignored files are not listed, so they do not make a checkout unclean; the merge in a sync has
  // its own option for them.
  auto status = run_git_with_cancel(
      context, checkout,
      {"status", "--porcelain=v1", "-z", "--untracked-files=normal", "--ignore-submodules=none"});
  if (!status) return fail(std::move(status).error());
  if (!status->empty()) return fail(blocked("managed checkout has tracked or untracked changes"));
  return {};
}

}  // namespace brackwen::worktree
