// What a file is, asked of the system: whether a path names a directory and
// which one, how large an open regular file is, and whether the user may run
// a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "local-ipc/platform/checked_dir.h"

namespace brackwen::ipc {

// The identity of the directory `path` names, links followed; nothing when
// it is no directory or cannot be reached.
std::optional<FileId> directory_id(const std::filesystem::path& path);

// The size of the open file; nothing unless it is a regular file.
std::optional<std::uint64_t> regular_file_size(int fd);

// Whether the user, by the process's real ids, may execute the file `path`
// names.
bool may_execute_path(const std::filesystem::path& path);
// Whether the process, by its effective ids, may execute the open file.
bool may_execute_open_file(int fd);

}  // namespace brackwen::ipc
