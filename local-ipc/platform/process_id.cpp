/*
 * Wraps getpid and the raw pidfd_open call, whose -1 on failure makes an invalid UniqueFd.
 */
#include "local-ipc/platform/process_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace brackwen::ipc {

ProcessId current_process_id() { return ::getpid(); }

UniqueFd watch_process_end(ProcessId pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace brackwen::ipc
