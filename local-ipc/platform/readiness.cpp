/*
 * Waits with a single poll call and copies the outcome back to the caller's entries by index.
 */
#include "local-ipc/platform/readiness.h"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace brackwen::ipc {

IoResult<void> wait_readable(std::span<WatchedFd> watched, std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  polled.reserve(watched.size());
  for (WatchedFd& one : watched) {
    one.ready = false;
    polled.push_back(pollfd{one.fd, POLLIN, 0});
  }
  const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return {};
    return fail(IoError::from_errno(errno));
  }
  // Any event counts: poll also reports POLLHUP and POLLERR unasked, so an end or an error marks
  // the entry ready.
  for (std::size_t i = 0; i < watched.size(); ++i) watched[i].ready = polled[i].revents != 0;
  return {};
}

}  // namespace brackwen::ipc
