// The two file-system checks that every walk from "/" applies: which file
// systems are trusted to enforce owners and modes, and which directories above
// a checked one nobody else can rearrange.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

namespace brackwen::ipc {

// ext2/3/4, xfs, btrfs, tmpfs, overlay, zfs and f2fs: local file systems that
// keep Unix owners, modes and ACLs themselves. Network and foreign file
// systems may report owners they do not enforce.
bool is_local_file_system(const struct statfs& fs);

// A directory above a checked one may be shared, but nobody except root and
// the user may be able to swap its entries: a sticky directory such as /tmp
// lets others create entries but not replace ours.
bool is_trusted_parent(const struct stat& st, uid_t uid);

}  // namespace brackwen::ipc
