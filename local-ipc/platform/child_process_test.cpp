/*
 * Starts real child processes and checks what their parent can observe: exit status, pipe output,
 * inherited state, and which processes remain afterwards. Commands mostly run through `shell`, and
 * the pipe readers give up after a deadline, so a hang becomes a failed check. Grandchildren
 * report their pid over the stdout pipe, and the tests then probe that pid with `kill` and
 * `/proc`. Several checks look at the children of the whole test process, so a test must leave no
 * unreaped child behind. One test restarts this same binary to run the disabled helper test at the
 * end, then kills it to see that its descendants end too.
 */
#include "local-ipc/platform/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process_test_support.h"
#include "testing/eventually.h"

extern char** environ;

namespace brackwen::ipc {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::shell;

constexpr auto kReadTimeout = milliseconds(10000);
constexpr auto kGoneTimeout = milliseconds(5000);
// Guards the helper test: it skips itself unless this variable is set, and the test that starts
// the helper sets it.
constexpr const char* kHelperVariable = "BRACKWEN_CHILD_PROCESS_HELPER";
// Must match the suite and test name of the helper below, as it is used as the gtest filter; with
// no match the helper would report no pids.
constexpr const char* kHelperTest = "ChildProcessHelper.DISABLED_SpawnAndReport";

// A shell that starts a grandchild in the background, reports its pid and
// waits for it.
ChildCommand shell_with_grandchild() { return shell("sleep 100 & echo $!; wait"); }

// Reads up to end-of-file, or gives up after kReadTimeout.
std::string read_all(int fd) {
  // On a timeout or a read error the bytes collected so far are returned, so the caller's
  // comparison fails instead of the test hanging.
  std::string out;
  const auto deadline = steady_clock::now() + kReadTimeout;
  char buffer[4096];
  while (steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at again even when no data comes. A
    // closed write end also wakes the poll, and the read then returns 0.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Reads one line (without its newline), or nothing after kReadTimeout.
std::optional<std::string> read_line(int fd) {
  std::string line;
  const auto deadline = steady_clock::now() + kReadTimeout;
  while (steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // Reads byte by byte so that nothing after the newline is consumed; the next call on the same
    // descriptor continues with the following line.
    char c = 0;
    // End-of-file before a newline gives nothing, and an unfinished line is dropped.
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

std::optional<pid_t> read_pid(int fd) {
  auto line = read_line(fd);
  if (!line || line->empty()) return std::nullopt;
  // The line must start with a number, because `std::stol` throws otherwise.
  return static_cast<pid_t>(std::stol(*line));
}

// A process that has ended; a zombie counts, since it runs no more.
bool process_gone(pid_t pid) {
  // Signal 0 only probes the pid. ESRCH means that it has been reaped, while a zombie still
  // answers and needs the look into `/proc` below.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the name in parentheses, and the name may itself contain a
  // parenthesis, hence the search from the end. In "42 (sh) Z 1" the last ')' is at index 6 and
  // the state at index 8. If the file has vanished meanwhile, the text is empty and the answer is
  // false.
  auto end_of_name = text.rfind(')');
  return end_of_name != std::string::npos && text.size() > end_of_name + 2 &&
         text[end_of_name + 2] == 'Z';
}

// For processes whose end cannot be awaited directly: the predicate probes all the pids afresh,
// and zombies among them already count as gone.
bool all_gone_within(const std::vector<pid_t>& pids, milliseconds timeout) {
  return ::brackwen::testing::eventually(
      [&] { return std::all_of(pids.begin(), pids.end(), process_gone); }, timeout,
      milliseconds(5));
}

bool has_no_children() {
  siginfo_t info{};
  // WNOWAIT leaves an ended child waitable, so the probe takes no status away from a handle. A
  // running child makes the call return 0 and a zombie does too; only ECHILD proves that there are
  // none.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Runs one table of commands through the same steps: spawn, feed stdin, read the output to its
// end, wait. A pipe that a case did not ask for is skipped.
TEST(ChildProcess, RunsCommandWithItsPipesEnvironmentAndDirectory) {
  struct Case {
    const char* what;
    ChildCommand command;
    std::string input;
    std::string expected_out;
    std::string expected_err;
    int expected_code;
  };
  ChildCommand echo = shell("echo hello; echo oops >&2; exit 3");
  echo.stderr_mode = ChildCommand::Stdio::kPipe;
  ChildCommand cat = shell("cat");
  cat.stdin_mode = ChildCommand::Stdio::kPipe;
  // HOME is not passed on, so the shell falls back to the word "unset"; an inherited HOME would
  // show up in the output. The quotes keep the blank in "bar baz".
  ChildCommand env = shell("echo \"$FOO\" \"${HOME-unset}\"");
  env.env.push_back("FOO=bar baz");
  ChildCommand cwd = shell("pwd");
  cwd.cwd = "/usr";
  ChildCommand null_stdin = shell("cat; echo done");  // reads /dev/null: ends at once
  // The opened file runs, not the path: argv[0] names a file that does not
  // exist, and the shell reports it as $0.
  const UniqueFd sh_file(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(sh_file);
  ChildCommand by_descriptor = shell("echo \"$0\"");
  by_descriptor.program = "/nonexistent/argv0";
  // `sh_file` keeps ownership of the descriptor, so it has to stay open until the loop has spawned
  // this case.
  by_descriptor.program_fd = sh_file.get();
  Case cases[] = {
      {.what = "pipes",
       .command = echo,
       .input = "",
       .expected_out = "hello\n",
       .expected_err = "oops\n",
       .expected_code = 3},
      {.what = "stdin",
       .command = cat,
       .input = "line one\nline two",
       .expected_out = "line one\nline two",
       .expected_err = "",
       .expected_code = 0},
      {.what = "environment is exactly the given one",
       .command = env,
       .input = "",
       .expected_out = "bar baz unset\n",
       .expected_err = "",
       .expected_code = 0},
      {.what = "working directory",
       .command = cwd,
       .input = "",
       .expected_out = "/usr\n",
       .expected_err = "",
       .expected_code = 0},
      {.what = "null stdin",
       .command = null_stdin,
       .input = "",
       .expected_out = "done\n",
       .expected_err = "",
       .expected_code = 0},
      {.what = "program descriptor",
       .command = by_descriptor,
       .input = "",
       .expected_out = "/nonexistent/argv0\n",
       .expected_err = "",
       .expected_code = 0},
  };
  for (Case& c : cases) {
    auto child = spawn_child_in_job(c.command);
    ASSERT_TRUE(child.ok()) << c.what << ": " << child.error().describe();
    EXPECT_GT(child->pid(), 0);
    EXPECT_GE(child->pidfd(), 0);
    if (child->stdin_pipe()) {
      // The whole input is written before any output is read. That cannot block here, since the 17
      // bytes fit into the pipe.
      ASSERT_EQ(::write(child->stdin_pipe().get(), c.input.data(), c.input.size()),
                static_cast<ssize_t>(c.input.size()));
      // Closing the write end gives `cat` its end-of-file; without it the child would keep running
      // and `read_all` would time out.
      child->stdin_pipe().reset();
    }
    // Reading stdout to its end before stderr works because the cases write only a few bytes; a
    // child that filled the stderr pipe would stall here.
    EXPECT_EQ(read_all(child->stdout_pipe().get()), c.expected_out) << c.what;
    if (child->stderr_pipe()) {
      EXPECT_EQ(read_all(child->stderr_pipe().get()), c.expected_err) << c.what;
    }
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error().describe();
    EXPECT_EQ(*status, (ExitStatus{c.expected_code, std::nullopt})) << c.what;
    // A second wait gives the same status.
    EXPECT_EQ(*child->wait(), *status);
  }
  // The first spawn made this process the reaper of its orphans.
  int subreaper = 0;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
  EXPECT_EQ(subreaper, 1);
}

// Dirties the state of the test process on purpose, spawns two children under it, and lets the
// children report what they see of it.
TEST(ChildProcess, ChildStartsCleanOfTheStartersState) {
  // A descriptor without close-on-exec, an ignored signal and a blocked one,
  // none of which the child may inherit.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigset_t previous_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);

  // The shell expands `$$` to its own pid, so the test looks into the descriptor table of the
  // child and not of this process.
  auto fd_check = spawn_child_in_job(
      shell(fmt::format("test -e /proc/$$/fd/{} && echo open || echo closed", leaked.get())));
  // grep reports its own signal state; a shell would show the mask it sets
  // for itself while it waits.
  ChildCommand signal_check = shell("");
  signal_check.program = "/bin/grep";
  signal_check.args = {"-E", "^(SigBlk|SigIgn)", "/proc/self/status"};
  auto child = spawn_child_in_job(signal_check);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  // Checked only after the signal action and mask are restored: a failed ASSERT returns at once
  // and would leave them changed for later tests.
  ASSERT_TRUE(fd_check.ok()) << fd_check.error().describe();
  ASSERT_TRUE(child.ok()) << child.error().describe();

  EXPECT_EQ(read_all(fd_check->stdout_pipe().get()), "closed\n");
  // Each mask is a bit set in which signal n is bit n-1. Where SIGUSR1 is 10 and SIGUSR2 is 12, as
  // on x86, a leak would show as 200 in SigIgn or 800 in SigBlk.
  EXPECT_EQ(read_all(child->stdout_pipe().get()),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // Nobody has waited for this child yet, so its pid still names it even if it has already ended.
  EXPECT_EQ(::getpgid(child->pid()), child->pid()) << "leads a group of its own";
}

// A command that cannot be executed must fail in the spawn call itself, with the errno of the
// failing step, and not come back as a child with an odd exit code.
TEST(ChildProcess, ProgramThatCannotRunFailsAndLeavesNothing) {
  struct Case {
    const char* what;
    std::string program;
    std::optional<std::filesystem::path> cwd;
    int expected_errno;
  };
  const Case cases[] = {
      {.what = "missing program",
       .program = "/nonexistent/brackwen-program",
       .cwd = std::nullopt,
       .expected_errno = ENOENT},
      {.what = "directory", .program = "/usr", .cwd = std::nullopt, .expected_errno = EACCES},
      {.what = "missing working directory",
       .program = "/bin/sh",
       .cwd = "/nonexistent/brackwen-dir",
       .expected_errno = ENOENT},
  };
  for (const Case& c : cases) {
    ChildCommand command = shell("exit 0");
    command.program = c.program;
    command.cwd = c.cwd;
    auto child = spawn_child_in_job(command);
    ASSERT_FALSE(child.ok()) << c.what;
    EXPECT_EQ(child.error(), IoError::from_errno(c.expected_errno)) << c.what;
    // Looks at all children of this process, so one left unreaped by an earlier test would fail it
    // as well.
    EXPECT_TRUE(has_no_children()) << c.what;
  }
  // The explicit length of 8 keeps the NUL and the "b" behind it; without it the string would end
  // after "echo a" and there would be nothing to refuse.
  ChildCommand with_nul = shell(std::string("echo a\0b", 8));
  auto refused = spawn_child_in_job(with_nul);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), IoError::unsafe());
}

TEST(ChildProcess, DestroyingTheChildEndsItsWholeGroup) {
  pid_t child_pid = 0;
  std::optional<pid_t> grandchild;
  {
    auto child = spawn_child_in_job(shell_with_grandchild());
    ASSERT_TRUE(child.ok()) << child.error().describe();
    child_pid = child->pid();
    // Once the pid has arrived, the grandchild exists, so the checks below do not race with its
    // start.
    grandchild = read_pid(child->stdout_pipe().get());
    ASSERT_TRUE(grandchild);
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    // An empty result means still running, so it is the scope's end that ends the child.
    EXPECT_FALSE(*running);
    EXPECT_FALSE(process_gone(*grandchild));
  }
  // Both were reaped by the destructor, not merely killed.
  EXPECT_NE(::kill(child_pid, 0), 0);
  // `process_gone` would accept a zombie, so the pid is probed directly.
  EXPECT_NE(::kill(*grandchild, 0), 0);
  EXPECT_TRUE(has_no_children());
}

TEST(ChildProcess, KillJobProcessesEndsTheGroupWithSigkill) {
  auto child = spawn_child_in_job(shell_with_grandchild());
  ASSERT_TRUE(child.ok()) << child.error().describe();
  auto grandchild = read_pid(child->stdout_pipe().get());
  ASSERT_TRUE(grandchild);

  auto killed = kill_job_processes(*child);
  ASSERT_TRUE(killed.ok()) << killed.error().describe();
  // There is no polling here: when the kill call returns, the grandchild must already have ended.
  EXPECT_TRUE(process_gone(*grandchild));
  auto status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error().describe();
  // Ending the group does not use up the leader's status; `wait` still reports the signal, and no
  // exit code.
  EXPECT_EQ(*status, (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_FALSE(status->success());
  // Killing an ended group again is harmless.
  EXPECT_TRUE(kill_job_processes(*child).ok());
}

TEST(ChildProcess, GroupOutlivingItsLeaderIsStillEnded) {
  // The shell leaves a grandchild behind and exits by itself; the grandchild
  // is reparented to this process and must end with the group.
  auto child = spawn_child_in_job(shell("sleep 100 & echo $!"));
  ASSERT_TRUE(child.ok()) << child.error().describe();
  auto grandchild = read_pid(child->stdout_pipe().get());
  ASSERT_TRUE(grandchild);
  // This waits for the shell alone; the sleep keeps running in its group.
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(process_gone(*grandchild));

  // The leader is already reaped, but its group lives on while the grandchild is a member, and the
  // kernel does not reuse the number for a new process meanwhile.
  ASSERT_TRUE(kill_job_processes(*child).ok());
  EXPECT_NE(::kill(*grandchild, 0), 0);
}

TEST(ChildProcess, SpawnsFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 3;
  std::vector<std::string> outputs(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &outputs] {
      for (int i = 0; i < kEach; ++i) {
        // Gives every iteration a slot of its own, so the threads need no lock: t = 2 and i = 1
        // give 2 * 3 + 1 = 7.
        int n = t * kEach + i;
        auto child = spawn_child_in_job(shell(fmt::format("echo {}", n)));
        // A failed spawn leaves its slot empty, which the comparison after the joins reports.
        if (!child.ok()) continue;
        outputs[n] = read_all(child->stdout_pipe().get());
        static_cast<void>(child->wait());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int n = 0; n < kThreads * kEach; ++n) EXPECT_EQ(outputs[n], fmt::format("{}\n", n));
}

// SIGKILL gives the starter no chance to run destructors, so its child and grandchild must end
// without any help from it.
TEST(ChildProcess, StarterKilledEndsChildAndGrandchild) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ChildCommand helper;
  helper.program = self;
  helper.args = {fmt::format("--gtest_filter={}", kHelperTest), "--gtest_also_run_disabled_tests"};
  // The child gets exactly the environment it is given, so the current one is copied entry by
  // entry before the helper variable is added.
  for (char** entry = environ; *entry != nullptr; ++entry) helper.env.emplace_back(*entry);
  helper.env.push_back(fmt::format("{}=1", kHelperVariable));
  helper.stdout_mode = ChildCommand::Stdio::kPipe;
  auto starter = spawn_child_in_job(helper);
  ASSERT_TRUE(starter.ok()) << starter.error().describe();

  pid_t child = 0;
  pid_t grandchild = 0;
  // Skips the lines gtest itself prints until the report matches. End-of-file or a timeout fails
  // the assertion, so the loop cannot run for ever.
  for (;;) {
    auto line = read_line(starter->stdout_pipe().get());
    ASSERT_TRUE(line) << "the helper reported no pids";
    if (std::sscanf(line->c_str(), "PIDS %d %d", &child, &grandchild) == 2) break;
  }
  // Both must be alive before the kill, otherwise their absence afterwards would prove nothing.
  ASSERT_FALSE(process_gone(child));
  ASSERT_FALSE(process_gone(grandchild));

  ASSERT_EQ(::kill(starter->pid(), SIGKILL), 0);
  auto status = starter->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  // The starter's status says nothing about its descendants, which may take a moment longer to
  // end, hence the polling.
  EXPECT_TRUE(all_gone_within({child, grandchild}, kGoneTimeout));

  // What the helper left was reparented to this process; reap it.
  int raw = 0;
  const auto deadline = steady_clock::now() + kGoneTimeout;
  // A negative pid waits for any child in the group that `child` leads, which includes the
  // grandchild. A reaped pid or 0 for still running continues the loop; -1 ends it once none is
  // left. Zombies left here would disturb `has_no_children` in other tests.
  while (::waitpid(-child, &raw, WNOHANG) >= 0 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// The counterpart to the job children: destroying the handle neither kills nor reaps, so the test
// has to do both itself.
TEST(PlainChild, StaysInTheStartersGroupAndOutlivesItsHandle) {
  pid_t pid = 0;
  {
    auto child = spawn_plain_child(shell("sleep 30"));
    ASSERT_TRUE(child.ok()) << child.error().describe();
    pid = child->pid();
    EXPECT_EQ(::getpgid(pid), ::getpgrp());
  }
  // The handle is gone; the child is not.
  EXPECT_EQ(::kill(pid, 0), 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(raw));

  auto killed = spawn_plain_child(shell("kill -9 $$"));
  ASSERT_TRUE(killed.ok());
  auto status = killed->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->success());
  // A death by signal maps to 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(status->shell_code(), 128 + SIGKILL);

  ChildCommand missing = shell("");
  missing.program = "/nonexistent/program";
  auto refused = spawn_plain_child(missing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IoKind::kNotFound);
}

// Runs only as the starter process of the test above: spawns a shell with a
// grandchild, reports both pids and waits to be killed.
TEST(ChildProcessHelper, DISABLED_SpawnAndReport) {
  // Without this guard, a plain run that includes disabled tests would block for ever in the loop
  // at the end.
  if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP();
  auto child = spawn_child_in_job(shell_with_grandchild());
  ASSERT_TRUE(child.ok()) << child.error().describe();
  auto grandchild = read_pid(child->stdout_pipe().get());
  ASSERT_TRUE(grandchild);
  // The leading newline puts the report on a line of its own, whatever gtest has printed before
  // it.
  std::string report = fmt::format("\nPIDS {} {}\n", child->pid(), *grandchild);
  // Written directly to the descriptor, because buffered output to a pipe might not be flushed
  // before the process is killed.
  ASSERT_EQ(::write(STDOUT_FILENO, report.data(), report.size()),
            static_cast<ssize_t>(report.size()));
  // `pause` returns after a handled signal, hence the loop. Not returning also keeps `child`
  // alive, so its destructor cannot end the group before the starter is killed.
  for (;;) ::pause();
}

}  // namespace
}  // namespace brackwen::ipc
