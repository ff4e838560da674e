// What every walk from "/" shares: how the path splits into names, which file
// systems are trusted to enforce owners and modes, and which directories
// above a checked one nobody else can rearrange.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/io_error.h"

namespace brackwen::ipc {

// ext2/3/4, xfs, btrfs, tmpfs, overlay, zfs and f2fs: local file systems that
// keep Unix owners, modes and ACLs themselves. Network and foreign file
// systems may report owners they do not enforce.
bool is_local_file_system(const struct statfs& fs);

// A directory above a checked one may be shared, but nobody except root and
// the user may be able to swap its entries: a sticky directory such as /tmp
// lets others create entries but not replace ours.
bool is_trusted_parent(const struct stat& st, uid_t uid);

// The names of an absolute path for a walk from "/": repeated separators and
// "." are skipped; a relative path or ".." gives "unsafe local IPC state or
// peer". The root alone gives no names.
IoResult<std::vector<std::string>> split_walk_path(std::string_view path);

}  // namespace brackwen::ipc
