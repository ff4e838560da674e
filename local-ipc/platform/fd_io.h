// Whole reads and writes on a descriptor, retrying what the kernel cuts
// short or interrupts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "local-ipc/base/io_error.h"

namespace brackwen::ipc {

// Writes every byte with write(2), repeating short and interrupted writes.
// The process ignores SIGPIPE, so a closed reader is an error (EPIPE), not a
// signal.
IoResult<void> write_all(int fd, std::string_view bytes);

// Reads until end of file, but never more than `cap` bytes; what lies beyond
// is left unread.
IoResult<std::string> read_up_to(int fd, std::size_t cap);

}  // namespace brackwen::ipc
