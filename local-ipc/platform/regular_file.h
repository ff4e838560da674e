// Opening a file named by the user that must be an ordinary file on disk:
// never a link, a device, a pipe or a folder, and never a path that starts
// with two separators.
#pragma once

#include <cstdint>
#include <string_view>

#include "local-ipc/base/io_error.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {

struct RegularFile {
  UniqueFd fd;
  std::int64_t size = 0;  // in bytes, as the system measured it when opened
};

// Refuses "" and a path whose first two characters are each "/" or "\"
// (kInvalidInput "not an ordinary disk file"); opens read-only without
// following a link at the last component and without blocking on a FIFO,
// then requires a regular file by fstat.
IoResult<RegularFile> open_regular_file(std::string_view path);

}  // namespace brackwen::ipc
