// Processes named by their id: this process's own, and a descriptor that
// tells when another one has ended.
#pragma once

#include <sys/types.h>

#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {

using ProcessId = pid_t;

ProcessId current_process_id();

// A descriptor of its own that becomes readable once process `pid` has
// ended; invalid when the kernel gives none.
UniqueFd watch_process_end(ProcessId pid);

}  // namespace brackwen::ipc
