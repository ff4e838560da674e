/*
 * Provides the private Git repository of an Agent that works without a project, and returns its
 * resolved path. create_separate_workspace checks the storage folders, derives the repository's
 * name from the owner's ids, builds it if it is absent and verifies it in either case.
 * build_workspace prepares everything under a random transient name and moves the finished folder
 * into place, so a half-built repository does not appear under the final name. Failures return
 * early, and the transient folder is removed by its destructor.
 */
#include "cli/workspace/separate_workspace.h"

#include <array>
#include <optional>

#include "cli/workspace/project_folder.h"
#include "local-ipc/dirs.h"
#include "local-ipc/local_id.h"
#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/platform/dir_entries.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/platform/random_bytes.h"
#include "local-ipc/platform/remove_tree.h"

namespace brackwen::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTransientPrefix = "creating-";
constexpr std::string_view kSourceDir = "source";
// Bounds the retries, so a run of taken names ends in an error and not in an endless loop.
constexpr std::size_t kTransientNameTries = 65536;
constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A fixed address in the reserved domain: the starting commit names no
// person.
constexpr std::string_view kCommitEmail = "user.email=workspace@tolve.invalid";

CliError workspace_error(std::uint8_t status, std::string_view code, std::string_view message) {
  return new_cli_error(status, code, message);
}

CliError storage_overlap() {
  return workspace_error(
      kExitUsage, "workspace_storage_overlap",
      "The Agent data folder and the Runtime folder overlap. Choose a separate Runtime folder.");
}

CliError init_failed() {
  return workspace_error(
      kExitFailure, "workspace_init_failed",
      "Git could not initialize the private folder. Check your Git installation and disk space.");
}

CliError commit_failed() {
  return workspace_error(
      kExitFailure, "workspace_commit_failed",
      "Git could not save the empty starting point. Check available disk space and retry.");
}

CliError baseline_changed() {
  return workspace_error(kExitFailure, "workspace_baseline_changed",
                         "The separate workspace has a missing or changed starting point. It was "
                         "not replaced. Check the existing Agent before retrying.");
}

// Gives the prefix and six random characters, or nothing when no random bytes can be had.
std::optional<std::string> random_name() {
  std::array<unsigned char, 6> bytes{};
  if (!ipc::fill_random(bytes.data(), bytes.size())) return std::nullopt;
  std::string name(kTransientPrefix);
  // The remainder picks one of the 62 characters: byte 200 gives 200 % 62 = 14, which is "O". The
  // name need not be unique, since a clash shows up when the folder is created.
  for (unsigned char byte : bytes) name += kNameCharacters[byte % kNameCharacters.size()];
  return name;
}

// The transient folder and everything in it go when this ends, whatever
// happened; a leftover of an interrupted run is only ever ignored.
class TransientDir {
 public:
  // The descriptor is borrowed and not closed here, so the parent folder must stay open for as
  // long as this object lives.
  TransientDir(int parent_fd, std::string name) : parent_fd_(parent_fd), name_(std::move(name)) {}
  // A copy would remove the same folder a second time.
  TransientDir(const TransientDir&) = delete;
  TransientDir& operator=(const TransientDir&) = delete;
  // A destructor has no way to report a failure, so the result is dropped on purpose.
  ~TransientDir() { (void)ipc::remove_tree_at(parent_fd_, name_); }
  const std::string& name() const { return name_; }

 private:
  int parent_fd_;
  std::string name_;
};

// The name of a new transient folder inside `parent`.
Result<std::string, CliError> make_transient_dir(const ipc::PrivateDir& parent) {
  for (std::size_t attempt = 0; attempt < kTransientNameTries; ++attempt) {
    auto name = random_name();
    if (!name) break;
    auto made = ipc::create_private_subdir(parent, *name);
    if (made) return std::move(*name);
    // Only a name already in use is worth another try; another error would most likely come back,
    // so it ends the loop at once.
    if (made.error().kind != ipc::IoKind::kAlreadyExists) break;
  }
  return fail(workspace_storage_error());
}

// Builds the repository in the transient folder and moves it to `target`;
// a folder another run moved there first is as good.
Result<void, CliError> build_workspace(const ipc::PrivateDir& repositories,
                                       const std::string& target, const WorkspaceGit& git) {
  auto made = make_transient_dir(repositories);
  if (!made) return fail(std::move(made).error());
  // From here on each return, early or not, removes the transient folder. It is declared after
  // `made` and uses the descriptor of `repositories`, which the caller keeps open.
  const TransientDir transient(repositories.fd(), std::move(made).value());
  const fs::path transient_path = fs::path(repositories.path()) / transient.name();
  // The repository gets a folder of its own inside the transient one, so it can be moved out while
  // the transient folder stays behind to be removed.
  const fs::path source = transient_path / kSourceDir;
  if (!ipc::open_private_dir(source, true)) return fail(workspace_storage_error());

  // The branch name is set here because verify_workspace looks for "main", while Git's own default
  // depends on the user's settings.
  BRACKWEN_TRY(run_workspace_git(
      source, {"init", "--quiet", "--template=", "--initial-branch=main"}, init_failed, git));
  // Name and email are given for this one command, so it works for a user who has set neither.
  // "--allow-empty" is needed because nothing is staged, and "--no-gpg-sign" keeps a signing
  // setting from stopping the commit.
  BRACKWEN_TRY(run_workspace_git(
      source,
      {"-c", "user.name=TOLVE", "-c", std::string(kCommitEmail), "commit", "--quiet",
       "--allow-empty", "--no-gpg-sign", "-m", "Start a separate TOLVE workspace"},
      commit_failed, git));

  auto held = ipc::open_existing_private_dir(transient_path);
  if (!held) return fail(workspace_storage_error());
  const std::string source_name(kSourceDir);
  // The move names both ends relative to open folders and must not replace a target. If two runs
  // build the same workspace, one of them gets kAlreadyExists here.
  auto moved = ipc::move_entry_no_replace(held->fd(), source_name, repositories.fd(), target);
  if (moved) return {};
  if (moved.error().kind != ipc::IoKind::kAlreadyExists) return fail(workspace_storage_error());
  // Another run was first. Its folder is accepted if it is a directory, its content is left for
  // verify_workspace to judge, and this run's own copy goes with the transient folder.
  auto there = ipc::examine_entry_at(repositories.fd(), target);
  if (!there || *there != ipc::EntryKind::kDirectory) return fail(workspace_storage_error());
  return {};
}

// An existing workspace is used only while its starting point is exactly
// the empty commit on "main"; anything else is reported, never repaired.
Result<std::string, CliError> verify_workspace(const fs::path& folder, const WorkspaceGit& git) {
  if (!ipc::open_existing_private_dir(folder)) return fail(workspace_storage_error());
  auto dot_git = ipc::examine_entry(folder / ".git");
  // A ".git" that is absent or is not a folder counts as a changed starting point, and it is not
  // created anew.
  if (!dot_git || *dot_git != ipc::EntryKind::kDirectory) return fail(baseline_changed());
  // Reads the commit on "main", not the working folder, so files that were not committed play no
  // part. Git fails here when the branch is gone.
  BRACKWEN_TRY(run_workspace_git(folder, {"ls-tree", "--name-only", "refs/heads/main"},
                                 baseline_changed, git));
  auto resolved = canonical_path(folder);
  if (!resolved) return fail(workspace_storage_error());
  return resolved->native();
}

}  // namespace

CliError workspace_storage_error() {
  return workspace_error(kExitFailure, "workspace_storage_unavailable",
                         "TOLVE could not open its private workspace folder. Check folder "
                         "permissions and available disk space.");
}

Result<std::string, CliError> create_separate_workspace(const WorkspaceOwner& owner,
                                                        const fs::path& state_dir,
                                                        const WorkspaceGit& git) {
  const auto config = ipc::config_dir();
  if (!config || !config->is_absolute()) return fail(workspace_storage_error());
  // Refuses a config folder that is the root itself: "/." becomes "/" once normalized, and nothing
  // is left after the root.
  if (config->lexically_normal().relative_path().empty()) return fail(workspace_storage_error());
  if (!ipc::open_existing_private_dir(*config)) return fail(workspace_storage_error());
  const auto config_path = canonical_path(*config);
  if (!config_path) return fail(workspace_storage_error());
  const fs::path repositories_path = *config_path / kAgentRepositoriesDir;
  // Both sides are resolved before the comparison, since a link could otherwise hide that one lies
  // inside the other. The state folder must therefore exist by now.
  const auto state_path = canonical_path(state_dir);
  if (!state_path) return fail(workspace_storage_error());
  // Tested in both directions, because either folder may contain the other; being equal counts
  // too. This comes before the repositories folder is opened with creation allowed, so an overlap
  // leaves nothing new behind.
  if (path_is_at_or_below(repositories_path, *state_path) ||
      path_is_at_or_below(*state_path, repositories_path)) {
    return fail(storage_overlap());
  }
  auto repositories = ipc::open_private_dir(repositories_path, true);
  if (!repositories) return fail(workspace_storage_error());

  const std::string id =
      ipc::derive_local_id(owner.api_origin, owner.owner_id, owner.topic_id, owner.agent_id);
  const fs::path folder = repositories_path / id;
  // Looked up in the folder already open. An entry of any kind other than absent skips the build
  // and is left to verify_workspace.
  auto existing = ipc::examine_entry_at(repositories->fd(), id);
  if (!existing) return fail(workspace_storage_error());
  if (*existing == ipc::EntryKind::kAbsent) BRACKWEN_TRY(build_workspace(*repositories, id, git));
  // Runs after a build as well, which also covers a folder that another run moved into place
  // first.
  return verify_workspace(folder, git);
}

}  // namespace brackwen::cli
