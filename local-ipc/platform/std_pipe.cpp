#include "local-ipc/platform/std_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace brackwen::ipc {
namespace {

// PIPEFS_MAGIC of <linux/magic.h>: the file system of pipe(2) ends. A FIFO
// made by mkfifo lies on the file system of its directory instead.
constexpr long kPipeFsMagic = 0x50495045;

}  // namespace

bool fd_is_private_pipe(int fd, PipeEnd end) {
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || static_cast<long>(fs.f_type) != kPipeFsMagic) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = end == PipeEnd::kRead ? O_RDONLY : O_WRONLY;
  return (flags & O_ACCMODE) == wanted;
}

bool std_handle_is_private_pipe(StdHandle which) {
  return which == StdHandle::kOutput ? fd_is_private_pipe(STDOUT_FILENO, PipeEnd::kWrite)
                                     : fd_is_private_pipe(STDIN_FILENO, PipeEnd::kRead);
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace brackwen::ipc
