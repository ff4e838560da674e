/*
 * Checks that an unnamed pipe end passes fd_is_private_pipe only in its own direction, and how the
 * pipe helpers behave at the edges. The first test runs a table: each case builds a descriptor
 * from a fresh pipe or from something else, then asks about it for one direction. The second
 * writes and reads through a real pipe, first with a byte cap and then with the reader gone.
 */
#include "local-ipc/platform/std_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/unique_fd.h"
#include "testing/temp_dir.h"

namespace brackwen::ipc {
namespace {

// Both ends close with the struct unless a case has moved one out.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// Opening the /proc entry makes a new open file description with its own access mode, which a dup
// of the descriptor could not have.
UniqueFd reopen(int fd, int flags) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
}

TEST(PrivatePipe, OnlyAnUnnamedPipeInItsOwnDirectionPasses) {
  ::brackwen::testing::TempDir temp;
  const std::string fifo = (temp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = (temp.path() / "file").string();

  struct Case {
    const char* name;
    std::function<UniqueFd(Pipe&)> make;
    PipeEnd end;
    bool passes;
  };
  // The read-only FIFO has the access mode asked for, so only the file system check can refuse it.
  // O_NONBLOCK lets that open return without a writer, and O_RDWR does the same for the other
  // FIFO.
  const Case cases[] = {
      {.name = "write end as output",
       .make = [](Pipe& p) { return std::move(p.write); },
       .end = PipeEnd::kWrite,
       .passes = true},
      {.name = "read end as input",
       .make = [](Pipe& p) { return std::move(p.read); },
       .end = PipeEnd::kRead,
       .passes = true},
      {.name = "read end as output",
       .make = [](Pipe& p) { return std::move(p.read); },
       .end = PipeEnd::kWrite,
       .passes = false},
      {.name = "write end as input",
       .make = [](Pipe& p) { return std::move(p.write); },
       .end = PipeEnd::kRead,
       .passes = false},
      {.name = "pipe reopened read-write",
       .make = [](Pipe& p) { return reopen(p.read.get(), O_RDWR); },
       .end = PipeEnd::kRead,
       .passes = false},
      {.name = "named fifo",
       .make = [&](Pipe&) { return UniqueFd(::open(fifo.c_str(), O_RDWR | O_CLOEXEC)); },
       .end = PipeEnd::kWrite,
       .passes = false},
      {.name = "named fifo read-only",
       .make =
           [&](Pipe&) { return UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); },
       .end = PipeEnd::kRead,
       .passes = false},
      {.name = "socket",
       .make =
           [](Pipe&) {
             int fds[2];
             EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
             ::close(fds[1]);
             return UniqueFd(fds[0]);
           },
       .end = PipeEnd::kWrite,
       .passes = false},
      {.name = "dev null",
       .make = [](Pipe&) { return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)); },
       .end = PipeEnd::kWrite,
       .passes = false},
      {.name = "regular file",
       .make =
           [&](Pipe&) {
             return UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
           },
       .end = PipeEnd::kWrite,
       .passes = false},
      {.name = "terminal",
       .make = [](Pipe&) { return UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)); },
       .end = PipeEnd::kWrite,
       .passes = false},
      {.name = "closed descriptor",
       .make = [](Pipe&) { return UniqueFd(); },
       .end = PipeEnd::kRead,
       .passes = false},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    UniqueFd fd = c.make(pipe);
    // A failed open would also answer false, so every case but the deliberately empty one must
    // first prove that it got a descriptor.
    if (std::string(c.name) != "closed descriptor") {
      ASSERT_TRUE(fd.valid()) << c.name;
    }
    EXPECT_EQ(fd_is_private_pipe(fd.get(), c.end), c.passes) << c.name;
  }
}

TEST(PrivatePipe, ReadStopsAtTheCapAndWriteReportsAClosedReader) {
  // Without this the write to the closed pipe below would end the test process by signal instead
  // of returning EPIPE.
  ignore_sigpipe();
  Pipe pipe;
  ASSERT_TRUE(write_all(pipe.write.get(), std::string(10, 'x')).ok());
  // With no write end left, the second read meets end of file after the 6 remaining bytes,
  // although it asks for up to 100.
  pipe.write.reset();
  auto some = read_up_to(pipe.read.get(), 4);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, "xxxx");
  auto rest = read_up_to(pipe.read.get(), 100);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "xxxxxx");

  Pipe closed;
  closed.read.reset();
  auto written = write_all(closed.write.get(), "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().os_error, EPIPE);
}

}  // namespace
}  // namespace brackwen::ipc
