/*
 * Runs capture_output against real shell children that have both output streams piped. Each test
 * spawns a child, moves its two pipe ends into the capture along with the pidfd, and calls wait
 * only after the capture has returned. One test varies how much each stream carries against the
 * cap, and the other leaves a background process holding the pipes after the shell has exited.
 */
#include "local-ipc/platform/output_capture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "local-ipc/platform/child_process.h"
#include "testing/child_process_test_support.h"

namespace brackwen::ipc {
namespace {

using testing::shell;

// Both streams are piped: capturing them is what is under test.
constexpr ChildCommand::Stdio kPipedErr = ChildCommand::Stdio::kPipe;

TEST(OutputCapture, KeepsTheCapOfEachStreamAndDrainsTheRest) {
  struct Case {
    std::size_t out_bytes;
    std::size_t err_bytes;
    std::size_t cap;
  };
  // Far more than a pipe holds on both streams: reading one stream to its
  // end before the other would stall both processes.
  const std::vector<Case> cases = {
      {0, 0, 16}, {5, 3, 16}, {3 << 20, 3 << 20, 1 << 20}, {100, 300000, 200000}};
  for (const Case& c : cases) {
    // The error writer runs in the background so that both streams fill at the same time. The
    // final `wait` keeps the shell alive until that writer is done; otherwise the exit could end
    // the capture before all the error bytes were written.
    auto child = spawn_plain_child(shell("head -c " + std::to_string(c.err_bytes) +
                                             " /dev/zero >&2 & head -c " +
                                             std::to_string(c.out_bytes) + " /dev/zero; wait",
                                         kPipedErr));
    ASSERT_TRUE(child.ok()) << child.error().describe();
    auto captured = capture_output(std::move(child->stdout_pipe()), std::move(child->stderr_pipe()),
                                   child->pidfd(), c.cap);
    ASSERT_TRUE(captured.ok()) << captured.error().describe();
    // With 3 MiB written and a cap of 1 MiB, exactly 1048576 bytes must be kept. In the last case
    // the 100 output bytes all stay, while 300000 error bytes are cut to 200000.
    EXPECT_EQ(captured->out.size(), std::min(c.out_bytes, c.cap));
    EXPECT_EQ(captured->err.size(), std::min(c.err_bytes, c.cap));
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success()) << c.out_bytes;
  }
}

TEST(OutputCapture, ADescendantHoldingAPipeDoesNotHoldTheCaller) {
  // The sleep inherits both pipes and keeps them open after the shell exits with 4, so end of file
  // cannot be what ends the capture. Its pid goes to the error stream for the cleanup below.
  auto child =
      spawn_plain_child(shell("echo last words; sleep 30 & echo $! >&2; exit 4", kPipedErr));
  ASSERT_TRUE(child.ok()) << child.error().describe();
  const auto start = std::chrono::steady_clock::now();
  auto captured = capture_output(std::move(child->stdout_pipe()), std::move(child->stderr_pipe()),
                                 child->pidfd(), 1024);
  ASSERT_TRUE(captured.ok());
  // The bound lies below the 30 seconds of the sleep, so a capture that waited for end of file
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(captured->out, "last words\n");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->shell_code(), 4);
  const pid_t sleeper = static_cast<pid_t>(std::stol(captured->err));
  EXPECT_EQ(::kill(sleeper, SIGKILL), 0);
}

}  // namespace
}  // namespace brackwen::ipc
