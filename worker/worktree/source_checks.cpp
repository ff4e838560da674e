/*
 * Decides whether a project directory can serve as the source of managed checkouts, or a plain
 * directory as a workspace outside Git. Source checks first prove the checkout from disk, then ask
 * Git and require the two to agree, then turn a branch name into a full ref and a commit id. The
 * enrollment functions open the project directory and keep it held while these steps run on its
 * canonical path. Git's exit codes are sorted into yes, no and failure, so a command that could
 * not answer is not taken for a "no".
 */
#include "worker/worktree/source_checks.h"

#include "local-ipc/utf8.h"

namespace brackwen::worktree {

namespace {

constexpr std::string_view kHeadsPrefix = "refs/heads/";
constexpr std::string_view kNotPrimary = "source must be the primary Git checkout";
constexpr std::string_view kNotAttached = "source HEAD must be attached to an exact local branch";
constexpr std::string_view kNotDirectCommit = "branch must name an exact, direct local commit";
// Git matches this against keys whose section and variable names are lower-cased, so the pattern
// is lower case throughout. It catches for instance filter.x.clean and remote.origin.promisor.
constexpr std::string_view kUnsupportedConfigPattern =
    "^(filter\\.|extensions\\.partialclone$|remote\\..*\\.promisor$|branch\\..*\\.mergeoptions$|"
    "hook\\..*\\.(command|event)$)";
// Compared with the start of Git's error output, so the match depends on untranslated messages.
constexpr std::string_view kNotGitRepository = "fatal: not a git repository (";

GitResult<void> check_project_path(std::string_view project) {
  // The explicit length 3 keeps the leading NUL in the set; without it the view would be empty. A
  // line feed must be refused because read_git_locations splits Git's answer at line feeds.
  if (project.empty() || project.front() != '/' ||
      project.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return fail(blocked("project path must be absolute and valid"));
  }
  return {};
}

// The canonical project directory, held open by the caller.
GitResult<ResolvedDir> open_project(std::string_view project) {
  // The text is checked before the disk is touched, and the canonical path, not the given one, is
  // opened. It is moved into the result last because the open still needs it.
  BRACKWEN_TRY(check_project_path(project));
  auto canonical = resolve_checked_path(project);
  if (!canonical) return fail(std::move(canonical).error());
  auto held = open_local_dir(*canonical);
  if (!held) return fail(std::move(held).error());
  return ResolvedDir{std::move(canonical).value(), std::move(held).value()};
}

// A final line feed adds no empty line, while empty lines inside are kept: "a\n\nb\n" gives "a",
// "" and "b", and empty text gives nothing. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace

// Takes a full SHA-1 or SHA-256 id in lower-case hexadecimal; abbreviations and capitals fail.
// Whether the object exists, or the length suits the repository, is for the caller to find out.
bool is_commit_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes one line feed at most, so "a\n\n" becomes "a\n". A carriage return stays.
std::string_view without_line_feed(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// The branch is resolved to a commit once, and the submodule check uses that id. A branch that
// moves meanwhile cannot make the two steps look at different trees.
GitResult<void> check_enrollment_project(std::string_view project, std::string_view baseline) {
  auto held = open_project(project);
  if (!held) return fail(std::move(held).error());
  const std::string& path = held->path;
  auto source = check_source_baseline(kDefaultGitContext, path, baseline);
  if (!source) return fail(explain_missing_branch(path, baseline, std::move(source).error()));
  BRACKWEN_TRY(check_unsupported_git_config(kDefaultGitContext, path));
  BRACKWEN_TRY(check_no_submodules(kDefaultGitContext, path, source->commit));
  return {};
}

GitResult<std::string> check_enrollment_source_head(std::string_view project) {
  auto held = open_project(project);
  if (!held) return fail(std::move(held).error());
  const std::string& path = held->path;
  auto repository = verify_source_checkout(kDefaultGitContext, path);
  if (!repository) return fail(std::move(repository).error());
  // HEAD is read here and again after the commit is resolved. If the two readings differ, the
  // branch found may no longer be the one checked out, and the result is refused.
  auto first = read_source_head(path);
  if (!first) return fail(std::move(first).error());
  const std::string_view head = without_line_feed(*first);
  // The size test refuses a bare "refs/heads/", which would leave an empty branch name.
  // "refs/heads/main" passes and gives "main".
  if (!ipc::is_valid_utf8(head) || head.size() <= kHeadsPrefix.size() ||
      !head.starts_with(kHeadsPrefix)) {
    return fail(baseline_block(BlockCode::kBaselineInvalid, kNotAttached));
  }
  const std::string branch(head.substr(kHeadsPrefix.size()));
  auto ref = check_branch_ref_format(kDefaultGitContext, path, branch);
  if (!ref) return fail(std::move(ref).error());
  auto commit = resolve_branch_commit(kDefaultGitContext, path, *ref);
  if (!commit) return fail(explain_missing_branch(path, branch, std::move(commit).error()));
  auto second = read_source_head(path);
  if (!second) return fail(std::move(second).error());
  if (*second != *first) return fail(blocked("source HEAD changed during validation"));
  return branch;
}

GitResult<SourceRepository> verify_source_checkout(const GitRunContext& context,
                                                   std::string_view path) {
  const WorktreeError not_primary = baseline_block(BlockCode::kRepoNotPrimary, kNotPrimary);
  auto primary = validate_primary_checkout(path);
  if (!primary) return fail(replace_unless_passing(std::move(primary).error(), not_primary));
  auto locations = read_git_locations(context, path);
  if (!locations) return fail(replace_unless_passing(std::move(locations).error(), not_primary));
  // A subdirectory of the project fails the first comparison. A linked checkout fails the second,
  // since its Git directory lies under the common one. The third ties Git's answer to the
  // directory already proved from disk.
  if (!same_path(locations->top_level, path) ||
      !same_path(locations->common_dir, locations->git_dir) ||
      !same_path(locations->common_dir, primary->git_dir.path)) {
    return fail(not_primary);
  }
  auto canonical = resolve_checked_path(locations->common_dir);
  if (!canonical) return fail(std::move(canonical).error());
  // The path Git reports must already be its own canonical form; one that changes when resolved is
  // refused and not silently replaced.
  if (!same_path(*canonical, locations->common_dir)) {
    return fail(blocked("source Git directory is not canonical"));
  }
  return SourceRepository{std::move(locations->common_dir), std::move(primary).value()};
}

GitResult<GitLocations> read_git_locations(const GitRunContext& context,
                                           std::string_view directory) {
  auto out = run_git_with_cancel(
      context, directory,
      {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-common-dir", "--git-dir"});
  if (!out) return fail(std::move(out).error());
  const std::string_view text = without_line_feed(*out);
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // Unlike split_lines this keeps an empty last field, so a missing answer still takes a place in
  // the count. A path containing a line feed would yield a fourth line and be refused.
  for (;;) {
    const std::size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (lines.size() != 3) return fail(not_registered_checkout_error());
  GitLocations locations;
  // The order must follow the options given to rev-parse, since Git prints one line per option in
  // that order.
  std::string* fields[] = {&locations.top_level, &locations.common_dir, &locations.git_dir};
  for (std::size_t i = 0; i < 3; ++i) {
    auto path = resolve_git_output_path(lines[i]);
    if (!path) return fail(std::move(path).error());
    *fields[i] = std::move(path).value();
  }
  return locations;
}

// The output is returned with its line feed, so callers strip it. --quiet makes a detached HEAD
// exit with 1 silently. With --no-recurse the result is the ref HEAD names directly, even if that
// is itself symbolic.
GitResult<std::string> read_source_head(std::string_view directory) {
  auto out = run_git_output(kDefaultGitContext, directory,
                            {"symbolic-ref", "--quiet", "--no-recurse", "HEAD"});
  if (!out) return fail(std::move(out).error());
  if (out->exit_code == 0) return std::move(out->stdout_bytes);
  if (out->exit_code == 1) return fail(baseline_block(BlockCode::kBaselineInvalid, kNotAttached));
  return fail(blocked("cannot read source HEAD"));
}

GitResult<std::string> check_branch_ref_format(const GitRunContext& context,
                                               std::string_view directory,
                                               std::string_view branch) {
  // The prefix lets Git judge the full ref and keeps a branch name beginning with a dash from
  // being taken as an option. The same string is what resolve_branch_commit expects.
  std::string ref = std::string(kHeadsPrefix) + std::string(branch);
  auto out = run_git_output(context, directory, {"check-ref-format", ref});
  if (!out) return fail(std::move(out).error());
  if (out->exit_code == 0) return ref;
  if (out->exit_code == 1) {
    return fail(baseline_block(BlockCode::kBaselineInvalid, "invalid baseline branch"));
  }
  return fail(blocked("cannot validate baseline branch"));
}

GitResult<std::string> resolve_branch_commit(const GitRunContext& context,
                                             std::string_view directory, std::string_view ref) {
  auto out = run_git_with_cancel(
      context, directory,
      {"for-each-ref", "--format=%(refname) %(objectname) %(objecttype) %(symref)", "--",
       std::string(ref)});
  if (!out) return fail(std::move(out).error());
  if (!ipc::is_valid_utf8(*out)) return fail(blocked("invalid Git reference output"));
  for (std::string_view line : split_lines(*out)) {
    // A direct ref has an empty last field, which leaves a space at the end of the line. Once
    // trimmed it has three fields: name, id and type. A symbolic ref keeps its target as a fourth
    // and is passed over below.
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.ends_with(' ')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t end = line.find(' ', pos);
      fields.push_back(line.substr(pos, end == std::string_view::npos ? end : end - pos));
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
    // The name is compared because a for-each-ref pattern also matches refs below it: refs/heads/a
    // would match refs/heads/a/b.
    if (fields.size() == 3 && fields[0] == ref && is_commit_id(fields[1]) &&
        fields[2] == "commit") {
      return std::string(fields[1]);
    }
  }
  // Empty output means no ref matched and is marked kNotFound, which explain_missing_branch looks
  // for. A ref that exists but is symbolic or not a commit gets kOther.
  return fail(baseline_block(BlockCode::kBaselineInvalid, kNotDirectCommit,
                             out->empty() ? ipc::IoKind::kNotFound : ipc::IoKind::kOther));
}

// Refines a missing-branch error and returns other errors untouched. If HEAD names this very
// branch, the branch is checked out but has no commit yet, which gets its own block code. If Git
// cannot be run for the question, that failure replaces the original error.
WorktreeError explain_missing_branch(std::string_view directory, std::string_view branch,
                                     WorktreeError error) {
  if (error.kind != ipc::IoKind::kNotFound || error.block != BlockCode::kBaselineInvalid) {
    return error;
  }
  auto out = run_git_output(kDefaultGitContext, directory,
                            {"symbolic-ref", "--quiet", "--no-recurse", "HEAD"});
  if (!out) return std::move(out).error();
  if (out->exit_code == 0 &&
      without_line_feed(out->stdout_bytes) == std::string(kHeadsPrefix) + std::string(branch)) {
    return baseline_block(BlockCode::kBaselineNoCommit, kNotDirectCommit);
  }
  return error;
}

// A missing branch is returned as it comes; check_enrollment_project adds the explanation.
GitResult<SourceBaseline> check_source_baseline(const GitRunContext& context,
                                                std::string_view source, std::string_view branch) {
  auto repository = verify_source_checkout(context, source);
  if (!repository) return fail(std::move(repository).error());
  auto ref = check_branch_ref_format(context, source, branch);
  if (!ref) return fail(std::move(ref).error());
  auto commit = resolve_branch_commit(context, source, *ref);
  if (!commit) return fail(std::move(commit).error());
  return SourceBaseline{std::move(repository).value(), std::move(ref).value(),
                        std::move(commit).value()};
}

GitResult<void> check_unsupported_git_config(const GitRunContext& context,
                                             std::string_view directory) {
  auto out = run_git_output(context, directory,
                            {"config", "--includes", "--name-only", "--get-regexp",
                             std::string(kUnsupportedConfigPattern)});
  if (!out) return fail(std::move(out).error());
  // Exit code 1 means no key matched, which is the good case here; 0 means an unsupported setting
  // was found. The names printed are not examined.
  if (out->exit_code == 1) return {};
  if (out->exit_code == 0) {
    return fail(baseline_block(BlockCode::kRepoUnsupported,
                               "managed checkout does not support filters, configured hooks, "
                               "partial clones, or branch merge options"));
  }
  return fail(blocked("cannot check source Git configuration"));
}

GitResult<void> check_no_submodules(const GitRunContext& context, std::string_view directory,
                                    std::string_view commit) {
  auto out = run_git_with_cancel(context, directory,
                                 {"ls-tree", "-r", "--format=%(objectmode)", std::string(commit)});
  if (!out) return fail(std::move(out).error());
  for (std::string_view line : split_lines(*out)) {
    // Mode 160000 is a gitlink. -r lists nested directories too, so one deep in the tree is found,
    // and an empty tree passes.
    if (line == "160000") {
      return fail(baseline_block(BlockCode::kRepoUnsupported,
                                 "managed checkout does not support submodules"));
    }
  }
  return {};
}

GitResult<void> check_config_and_submodules(const GitRunContext& context,
                                            std::string_view directory, std::string_view commit) {
  BRACKWEN_TRY(check_unsupported_git_config(context, directory));
  return check_no_submodules(context, directory, commit);
}

GitResult<void> check_plain_workspace(const GitRunContext& context, std::string_view path) {
  constexpr std::string_view kInside =
      "plain workspace or checkout parent is inside a Git repository";
  std::optional<std::string> dir = std::string(path);
  while (dir) {
    auto kind = ipc::examine_entry(join_path(*dir, ".git"));
    // An entry of any kind counts, and so does one that cannot be examined: the walk upward goes
    // on only past a .git known to be absent.
    if (!kind || *kind != ipc::EntryKind::kAbsent) return fail(blocked(kInside));
    dir = parent_path(*dir);
  }
  // The walk looks for .git entries alone and would miss a bare repository, so Git is asked as
  // well.
  auto out = run_git_output(context, path, {"rev-parse", "--git-dir"});
  if (!out) return fail(std::move(out).error());
  // Git uses 128 for fatal errors in general, so the message must also say that no repository was
  // found. 29 is the length of that opening text.
  if (out->exit_code != 128 || out->stderr_bytes.size() < 29 ||
      !out->stderr_bytes.starts_with(kNotGitRepository)) {
    return fail(blocked("plain workspace or checkout parent is not known to be outside Git"));
  }
  return {};
}

}  // namespace brackwen::worktree
