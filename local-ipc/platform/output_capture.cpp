#include "local-ipc/platform/output_capture.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "local-ipc/base/may_block.h"

namespace brackwen::ipc {

namespace {

constexpr std::size_t kReadBlock = 65536;
// The most one pipe can hold (the kernel's default pipe-max-size): all that an
// exited child can have left behind in it.
constexpr std::size_t kPipeMaxSize = 1 << 20;

struct Stream {
  UniqueFd fd;
  std::string* kept = nullptr;
  std::size_t read_after_exit = 0;
};

// One read: keeps what fits under `cap`; closes the stream at its end.
IoResult<std::size_t> read_once(Stream& stream, std::size_t cap) {
  std::array<char, kReadBlock> block;
  const ssize_t got = ::read(stream.fd.get(), block.data(), block.size());
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) return std::size_t{0};
    return fail(IoError::from_errno(errno));
  }
  if (got == 0) {
    stream.fd.reset();
    return std::size_t{0};
  }
  const auto count = static_cast<std::size_t>(got);
  if (stream.kept->size() < cap) {
    stream.kept->append(block.data(), std::min(count, cap - stream.kept->size()));
  }
  return count;
}

}  // namespace

IoResult<CapturedOutput> capture_output(UniqueFd out, UniqueFd err, int pidfd, std::size_t cap) {
  assert_may_block();
  CapturedOutput captured;
  std::array<Stream, 2> streams{Stream{std::move(out), &captured.out, 0},
                                Stream{std::move(err), &captured.err, 0}};
  bool exited = false;
  for (;;) {
    std::array<pollfd, 3> polled{};
    std::array<Stream*, 3> owners{};
    nfds_t count = 0;
    for (Stream& stream : streams) {
      // After the exit only what the pipe could hold is still the child's.
      if (!stream.fd || (exited && stream.read_after_exit >= kPipeMaxSize)) continue;
      polled[count] = pollfd{stream.fd.get(), POLLIN, 0};
      owners[count++] = &stream;
    }
    if (count == 0) return captured;
    const bool watch_exit = !exited && pidfd >= 0;
    if (watch_exit) polled[count] = pollfd{pidfd, POLLIN, 0};
    const int ready = ::poll(polled.data(), count + (watch_exit ? 1 : 0), exited ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    if (ready == 0) return captured;  // exited, and the pipes are empty
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      auto got = read_once(*owners[i], cap);
      if (!got) return fail(std::move(got).error());
      if (exited) owners[i]->read_after_exit += *got;
    }
    if (watch_exit && polled[count].revents != 0) exited = true;
  }
}

}  // namespace brackwen::ipc
