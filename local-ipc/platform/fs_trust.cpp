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

bool is_local_file_system(const struct statfs& fs) {
  const auto type = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
  return std::find(kLocalFileSystems.begin(), kLocalFileSystems.end(), type) !=
         kLocalFileSystems.end();
}

bool is_trusted_parent(const struct stat& st, uid_t uid) {
  if (st.st_uid != 0 && st.st_uid != uid) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace brackwen::ipc
