// Single entries of a directory held open by a descriptor: every call goes
// through the descriptor, and none follows a link at the entry itself.
#pragma once

#include <string>

#include "local-ipc/base/io_error.h"
#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {

// What the entry is; kAbsent when there is none.
IoResult<EntryKind> examine_entry_at(int dir_fd, const std::string& name);

// Moves an entry to another held directory, never over an existing entry
// there: one fails with kAlreadyExists.
IoResult<void> move_entry_no_replace(int from_dir_fd, const std::string& from_name, int to_dir_fd,
                                     const std::string& to_name);

// Removes a file entry; the directory is not synced.
IoResult<void> remove_entry_at(int dir_fd, const std::string& name);

// Creates the entry as a new file only its owner may read, write and run
// (0700, whatever the umask), open for writing. An existing entry fails.
IoResult<UniqueFd> create_executable_entry(int dir_fd, const std::string& name);

// Opens the entry for reading.
IoResult<UniqueFd> open_entry_read_only(int dir_fd, const std::string& name);

}  // namespace brackwen::ipc
