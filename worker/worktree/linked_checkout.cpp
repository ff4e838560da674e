/*
 * Follows the links Git keeps between a repository and its checkouts and accepts a directory only
 * when they agree. A relative link value is resolved as text against the directory it is relative
 * to, and the directory it names is then opened and checked. A primary checkout passes when its
 * Git directory has no commondir entry. A linked one passes when its link file, its admin
 * directory and the primary Git directory all name each other. On success the opened directory and
 * files go to the caller in the result.
 */
#include "worker/worktree/linked_checkout.h"

#include "local-ipc/utf8.h"

namespace brackwen::worktree {

namespace {

constexpr std::string_view kDotgitPrefix = "gitdir: ";

// Joins the segments into an absolute path; with none left the result is the root, as for base
// "/r" and value "..".
std::string from_segments(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += "/" + name;
  return out.empty() ? std::string("/") : out;
}

}  // namespace

// An absolute value is returned as written once its drive check passes. A relative one starts from
// the segments of base: "../.." against "/r/.git/worktrees/a" drops two and gives "/r/.git".
GitResult<std::string> resolve_gitdir_value(std::string_view base, std::string_view value) {
  if (!ipc::is_valid_utf8(value) || value.find('\\') != std::string_view::npos) {
    return fail(not_registered_checkout_error());
  }
  if (!value.empty() && value.front() == '/') {
    BRACKWEN_TRY(check_local_drive_path(value));
    return std::string(value);
  }
  if (value.empty()) return fail(not_registered_checkout_error());

  std::vector<std::string> result = path_segments(base);
  bool appended = false;
  std::size_t pos = 0;
  // Running on while pos equals the size makes a trailing slash yield a last, empty segment, so
  // "a/" is checked as "a" and "".
  while (pos <= value.size()) {
    const std::size_t end = std::min(value.find('/', pos), value.size());
    const std::string_view segment = value.substr(pos, end - pos);
    pos = end + 1;
    // Dots are resolved only ahead of the first name; after it they go through the segment check
    // like any other segment.
    if (!appended && segment == ".") continue;
    if (!appended && segment == "..") {
      // More ".." than base has segments is an error and does not stop at the root.
      if (result.empty()) return fail(not_registered_checkout_error());
      result.pop_back();
      continue;
    }
    if (!is_safe_path_segment(segment)) return fail(not_registered_checkout_error());
    result.emplace_back(segment);
    appended = true;
  }
  return from_segments(result);
}

GitResult<std::string> read_dotgit_file(std::string_view checkout, const PinnedFile& dotgit) {
  auto content = read_pinned_small_file(dotgit);
  if (!content) return fail(std::move(content).error());
  if (!content->starts_with(kDotgitPrefix)) return fail(not_registered_checkout_error());
  return resolve_gitdir_value(checkout, std::string_view(*content).substr(kDotgitPrefix.size()));
}

GitResult<PrimaryGitDir> validate_primary_checkout(std::string_view project) {
  const std::string dotgit_path = join_path(project, ".git");
  auto kind = ipc::examine_entry(dotgit_path);
  std::string git_dir;
  std::optional<PinnedFile> pinned;
  // Anything but a directory, a failed lookup included, is tried as a link file, and pinned stays
  // empty only for a directory.
  if (kind && *kind == ipc::EntryKind::kDirectory) {
    git_dir = dotgit_path;
  } else {
    auto file = open_pinned_file(dotgit_path);
    if (!file) return fail(not_registered_checkout_error());
    auto named = read_dotgit_file(project, *file);
    if (!named) return fail(std::move(named).error());
    git_dir = std::move(named).value();
    pinned.emplace(std::move(file).value());
  }
  auto resolved = resolve_checked_dir(git_dir);
  if (!resolved) return fail(std::move(resolved).error());
  auto commondir = ipc::examine_entry(join_path(resolved->path, "commondir"));
  // Git puts a commondir file in the admin directory of a linked checkout, so the entry must be
  // provably absent; a failed lookup blocks too.
  if (!commondir || *commondir != ipc::EntryKind::kAbsent) {
    return fail(blocked("source must be the primary Git checkout"));
  }
  return PrimaryGitDir{std::move(resolved).value(), std::move(pinned)};
}

GitResult<LinkedCheckout> validate_linked_checkout(std::string_view checkout,
                                                   std::string_view primary_git_dir) {
  auto dotgit = open_pinned_file(join_path(checkout, ".git"));
  if (!dotgit) return fail(not_registered_checkout_error());
  auto admin_path = read_dotgit_file(checkout, *dotgit);
  if (!admin_path) return fail(std::move(admin_path).error());
  auto admin = resolve_checked_dir(*admin_path);
  if (!admin) return fail(std::move(admin).error());
  auto admin_parent = parent_path(admin->path);
  // The admin directory must sit directly in the primary's worktrees directory, not deeper.
  if (!admin_parent || !same_path(*admin_parent, join_path(primary_git_dir, "worktrees"))) {
    return fail(not_registered_checkout_error());
  }

  auto commondir = open_pinned_file(join_path(admin->path, "commondir"));
  if (!commondir) return fail(not_registered_checkout_error());
  auto common_value = read_pinned_small_file(*commondir);
  if (!common_value) return fail(std::move(common_value).error());
  // Values in commondir and gitdir are relative to the admin directory, while the one in the link
  // file is relative to the checkout.
  auto common_path = resolve_gitdir_value(admin->path, *common_value);
  if (!common_path) return fail(std::move(common_path).error());
  auto common = resolve_checked_path(*common_path);
  if (!common) return fail(std::move(common).error());
  if (!same_path(*common, primary_git_dir)) return fail(not_registered_checkout_error());

  auto gitdir = open_pinned_file(join_path(admin->path, "gitdir"));
  if (!gitdir) return fail(not_registered_checkout_error());
  auto gitdir_value = read_pinned_small_file(*gitdir);
  if (!gitdir_value) return fail(std::move(gitdir_value).error());
  auto named_path = resolve_gitdir_value(admin->path, *gitdir_value);
  if (!named_path) return fail(std::move(named_path).error());
  auto named = open_pinned_file(*named_path);
  if (!named) return fail(not_registered_checkout_error());
  // Compares the files themselves, not their paths. A copied checkout directory still names the
  // admin directory, but gitdir leads back to the first one's link file, so the copy is refused.
  auto same = ipc::same_file_identity(dotgit->file.get(), named->file.get());
  if (!same) return fail(from_io(same.error()));
  if (!*same) return fail(not_registered_checkout_error());

  return LinkedCheckout{std::move(admin).value(), std::move(dotgit).value(),
                        std::move(commondir).value(), std::move(gitdir).value()};
}

}  // namespace brackwen::worktree
