// Removing a whole directory tree through held descriptors: every entry is
// reached with openat/unlinkat below the directory it lies in, and a
// symbolic link is removed as an entry, never followed, so a link planted in
// the tree cannot redirect the removal outside it.
#pragma once

#include <cstddef>
#include <string_view>

#include "local-ipc/base/io_error.h"

namespace brackwen::ipc {

// Deeper trees are refused (kInvalidData) rather than walked.
inline constexpr std::size_t kMaxRemoveDepth = 64;

// Removes the directory `name` (one safe name) inside the directory open at
// `parent_fd`, with everything in it. A missing `name` gives kNotFound; the
// first other failure is returned with the tree partly removed.
IoResult<void> remove_tree_at(int parent_fd, std::string_view name);

}  // namespace brackwen::ipc
