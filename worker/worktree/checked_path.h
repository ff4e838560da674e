// Paths the managed checkouts touch: the path rule, Git's form of a path,
// directories opened without links and re-checked by identity, files pinned
// open while they are relied on, and identity-based path comparisons.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/platform/unique_fd.h"
#include "worker/worktree/worktree_error.h"

namespace brackwen::worktree {

using ipc::CheckedDir;
using ipc::FileId;
using ipc::PrivateDir;

// The canonical path of a directory with the directory opened at it.
struct ResolvedDir {
  std::string path;
  CheckedDir dir;
};

// A file held open together with every directory above it.
struct PinnedFile {
  CheckedDir parent;
  ipc::UniqueFd file;
};

// One segment: non-empty, not "." or "..", no C0, DEL or C1 character and no
// backslash. The segment must be valid UTF-8.
bool is_safe_path_segment(std::string_view segment);

// An absolute path ("/" first), valid UTF-8, every non-empty segment safe.
// Else "workspace or Git path is not a local drive path".
GitResult<void> check_local_drive_path(std::string_view path);

// The names of an absolute path, empty segments skipped.
std::vector<std::string> path_segments(std::string_view path);
// Component-by-component equality.
bool same_path(std::string_view a, std::string_view b);
// The parent and final name of an absolute path; none for "/".
std::optional<std::string> parent_path(std::string_view path);
std::optional<std::string> final_name(std::string_view path);
std::string join_path(std::string_view dir, std::string_view name);

// The path as Git prints and reads it: "/" and the names joined by "/".
GitResult<std::string> to_git_path(std::string_view path);

GitResult<CheckedDir> open_local_dir(std::string_view path);
GitResult<PrivateDir> open_managed_checkout_dir(std::string_view path);
GitResult<PrivateDir> open_checkout_parent_dir(std::string_view path);

GitResult<ResolvedDir> resolve_checked_dir(std::string_view path);
GitResult<std::string> resolve_checked_path(std::string_view path);
GitResult<std::string> resolve_git_output_path(std::string_view bytes);

GitResult<PinnedFile> open_pinned_file(std::string_view path);
bool is_pinnable_regular_file(std::string_view path);
// At most 8192 bytes, one trailing "\r\n" or "\n" removed.
GitResult<std::string> read_pinned_small_file(const PinnedFile& file);

GitResult<bool> checkout_overlaps_source(std::string_view source, std::string_view checkout);
GitResult<bool> same_worktree_path(std::string_view listed, std::string_view target,
                                   std::optional<FileId> target_id);

}  // namespace brackwen::worktree
