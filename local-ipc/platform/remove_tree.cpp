/*
 * Deletes a directory with its contents, working from open directory descriptors and single names
 * instead of full paths. One helper opens a directory, has the other empty it and then removes its
 * name; the other unlinks plain entries and calls back for subdirectories. Links inside are
 * unlinked, not followed. An error stops the walk and leaves the rest in place, but entries that
 * vanish meanwhile are passed over.
 */
#include "local-ipc/platform/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "local-ipc/base/may_block.h"
#include "local-ipc/platform/private_dir.h"

namespace brackwen::ipc {

namespace {

IoResult<void> remove_tree_at_depth(int parent_fd, std::string_view name, std::size_t depth);

IoResult<void> remove_contents(int dir_fd, std::size_t depth) {
  // The top directory's contents count as depth 1. The bound limits the recursion and the
  // descriptors held open on the way down.
  if (depth > kMaxRemoveDepth) return fail(IoError::fixed(IoKind::kInvalidData, kUnsafeState));
  // closedir closes the descriptor it was given, so the listing gets its own and dir_fd stays
  // usable for the unlinks.
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return fail(IoError::from_errno(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(list_fd), ::closedir);
  if (!dir) {
    const int err = errno;
    ::close(list_fd);
    return fail(IoError::from_errno(err));
  }
  // Names are gathered first, because deleting during readdir leaves it unspecified which entries
  // still appear.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(IoError::from_errno(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      auto removed = remove_tree_at_depth(dir_fd, name, depth);
      if (!removed && removed.error().kind != IoKind::kNotFound) {
        return removed;
      }
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(IoError::from_errno(errno));
    }
  }
  return {};
}

IoResult<void> remove_tree_at_depth(int parent_fd, std::string_view name, std::size_t depth) {
  if (!is_safe_file_name(name) || name == "." || name == "..") return fail(IoError::unsafe());
  const std::string entry(name);
  const int fd =
      ::openat(parent_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(IoError::from_errno(errno));
  {
    UniqueFd held(fd);
    if (auto emptied = remove_contents(held.get(), depth + 1); !emptied) return emptied;
  }
  if (::unlinkat(parent_fd, entry.c_str(), AT_REMOVEDIR) != 0)
    return fail(IoError::from_errno(errno));
  return {};
}

}  // namespace

IoResult<void> remove_tree_at(int parent_fd, std::string_view name) {
  assert_may_block();
  return remove_tree_at_depth(parent_fd, name, 0);
}

}  // namespace brackwen::ipc
