#include "local-ipc/platform/new_file_mode.h"

#include <sys/stat.h>

namespace brackwen::ipc {

// Directories inside a private one do not pass their privacy on to what is
// created in them here, and the harness writes its sessions with the default
// mode: only the creation mask reaches every file of every child. A file that
// others must read has to ask for its mode explicitly (with fchmod) instead.
void make_new_files_private() noexcept { ::umask(077); }

}  // namespace brackwen::ipc
