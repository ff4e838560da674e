// Waiting until one of several descriptors can be read, for loops that read
// a child's pipes while they watch for its end.
#pragma once

#include <chrono>
#include <span>

#include "local-ipc/base/io_error.h"

namespace brackwen::ipc {

struct WatchedFd {
  int fd = -1;
  // Set by the wait: a read would not block (data, the end, an error), or
  // for a process descriptor, the process has ended.
  bool ready = false;
};

// Waits at most `timeout` (0 only looks; a negative one waits without end)
// until one of `watched` is ready, and marks each ready one. An interrupted
// wait returns with none marked, as a wait that timed out does.
IoResult<void> wait_readable(std::span<WatchedFd> watched, std::chrono::milliseconds timeout);

}  // namespace brackwen::ipc
