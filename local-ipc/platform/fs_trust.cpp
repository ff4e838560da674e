/*
 * Judges values the caller already holds, namely path text, a statfs result and a stat result, and
 * makes no system call itself.
 */
#include "local-ipc/platform/fs_trust.h"

#include <linux/magic.h>

#include <algorithm>
#include <array>

namespace brackwen::ipc {

namespace {

// ZFS keeps its magic out of <linux/magic.h>.
constexpr unsigned long kZfsSuperMagic = 0x2fc12fc1;

constexpr std::array<unsigned long, 7> kLocalFileSystems = {
    EXT4_SUPER_MAGIC,      XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC,
    OVERLAYFS_SUPER_MAGIC, kZfsSuperMagic,  F2FS_SUPER_MAGIC,
};

}  // namespace

IoResult<std::vector<std::string>> split_walk_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return fail(IoError::unsafe());
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A missing separator gives npos, cut here to the end of the text. "/a//./b/" yields "a" and
    // "b".
    const std::size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view name = text.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    // Cancelling ".." against the name before it could lead elsewhere if that name is a link.
    if (name == "..") return fail(IoError::unsafe());
    names.emplace_back(name);
  }
  return names;
}

bool is_local_file_system(const struct statfs& fs) {
  // Keeps the low 32 bits, so a magic number with its top bit set still matches if f_type was
  // sign-extended.
  const auto type = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
  return std::find(kLocalFileSystems.begin(), kLocalFileSystems.end(), type) !=
         kLocalFileSystems.end();
}

bool is_trusted_parent(const struct stat& st, uid_t uid) {
  if (st.st_uid != 0 && st.st_uid != uid) return false;
  // For a directory owned by root or uid, mode 0755 passes, 0775 fails and 1777 passes.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace brackwen::ipc
