#include "local-ipc/platform/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "local-ipc/platform/unique_fd.h"
#include "testing/temp_dir.h"

namespace brackwen::ipc {
namespace {

// A forked child that has not yet exec'd holds copies of every descriptor of
// its parent. Once it has closed all but its own, a lock that the parent
// releases by closing its descriptor is free at once, although the child is
// still waiting for its go.
TEST(CloseDescriptorsExcept, AHeldChildKeepsNoLockOfItsParent) {
  ::brackwen::testing::TempDir dir;
  const std::string path = (dir.path() / "held.lock").string();
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  std::array<int, 2> go{};
  std::array<int, 2> report{};
  ASSERT_EQ(::pipe2(go.data(), O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report.data(), O_CLOEXEC), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::array<int, 5> keep = {-1, 2, go[0], report[1], go[0]};
    close_descriptors_except(keep);
    // What was kept is open, everything else is closed.
    const bool as_asked = ::fcntl(go[0], F_GETFD) >= 0 && ::fcntl(report[1], F_GETFD) >= 0 &&
                          ::fcntl(2, F_GETFD) >= 0 && ::fcntl(lock.get(), F_GETFD) < 0 &&
                          ::fcntl(0, F_GETFD) < 0 && ::fcntl(go[1], F_GETFD) < 0;
    const char verdict = as_asked ? 'y' : 'n';
    if (::write(report[1], &verdict, 1) != 1) ::_exit(2);
    char byte = 0;
    static_cast<void>(::read(go[0], &byte, 1));
    ::_exit(0);
  }
  ::close(report[1]);
  char verdict = 0;
  ASSERT_EQ(::read(report[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'y');

  lock.reset();
  UniqueFd again(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(again);
  EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0) << "the waiting child still holds it";

  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(go[0]);
  ::close(report[0]);
}

}  // namespace
}  // namespace brackwen::ipc
