#include "local-ipc/platform/fd_io.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "local-ipc/may_block.h"

namespace brackwen::ipc {

IoResult<void> write_all(int fd, std::string_view bytes) {
  assert_may_block();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<std::string> read_up_to(int fd, std::size_t cap) {
  assert_may_block();
  std::string out;
  char buffer[8192];
  while (out.size() < cap) {
    const std::size_t want = std::min(sizeof buffer, cap - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace brackwen::ipc
