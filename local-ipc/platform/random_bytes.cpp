/*
 * Calls getrandom until the whole buffer is filled; after a failure its first part may already be
 * written.
 */
#include "local-ipc/platform/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

namespace brackwen::ipc {

bool fill_random(void* out, std::size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop might never end.
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace brackwen::ipc
