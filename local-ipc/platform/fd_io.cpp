/*
 * Loops over the raw read and write calls so that an interrupted one is repeated instead of
 * reported; read_available makes a single attempt and gives an empty optional instead. write_all
 * and read_up_to first assert that the thread may block. close_descriptors_except stands apart: it
 * sorts the descriptors to keep and closes the ranges between them.
 */
#include "local-ipc/platform/fd_io.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "local-ipc/base/may_block.h"

namespace brackwen::ipc {

IoResult<void> write_all(int fd, std::string_view bytes) {
  assert_may_block();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    // After a short write the view holds the rest: 3 of 10 bytes written leaves 7 for the next
    // round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<std::string> read_up_to(int fd, std::size_t cap) {
  assert_may_block();
  std::string out;
  char buffer[8192];
  while (out.size() < cap) {
    // Never asks beyond the cap: with a cap of 10000 and 8192 bytes already read, the next request
    // is for 1808.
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

IoResult<std::size_t> read_at(int fd, std::span<char> buffer, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
}

IoResult<std::optional<std::size_t>> read_available(int fd, std::span<char> buffer) {
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  // Empty means nothing yet, which a caller must tell apart from 0, the end of the data.
  if (errno == EINTR || errno == EAGAIN) return std::optional<std::size_t>();
  return fail(IoError::from_errno(errno));
}

void discard_until_end(int fd) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

IoResult<void> sync_file(int fd) {
  if (::fsync(fd) != 0) return fail(IoError::from_errno(errno));
  return {};
}

void close_descriptors_except(std::span<const int> keep) noexcept {
  // Ascending without repeats, sorted in place: no allocation after a fork.
  constexpr std::size_t kMaxKept = 16;
  std::array<unsigned, kMaxKept> kept{};
  std::size_t count = 0;
  for (const int fd : keep) {
    if (fd < 0 || count == kMaxKept) continue;
    const auto value = static_cast<unsigned>(fd);
    // Insertion into the sorted part, skipping a repeat: {-1, 2, 5, 3, 5} ends as {2, 3, 5}.
    std::size_t at = 0;
    while (at < count && kept[at] < value) ++at;
    if (at < count && kept[at] == value) continue;
    for (std::size_t i = count; i > at; --i) kept[i] = kept[i - 1];
    kept[at] = value;
    ++count;
  }
  // The lowest descriptor not yet dealt with. For {2, 3, 5} the loop closes 0 to 1, then 4, and
  // the last call closes 6 and up.
  unsigned next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (kept[i] > next) ::close_range(next, kept[i] - 1, 0);
    next = kept[i] + 1;
  }
  ::close_range(next, ~0U, 0);
}

}  // namespace brackwen::ipc
