/*
 * Drives run_workspace_git against shell scripts that play Git, written to a temporary directory,
 * so a case decides what the child prints, how it ends and how long it lives. The script's path
 * goes in as a candidate with a deadline of the test's own, and the outcome shows which of the two
 * errors came back, if one did. The candidates are string views, so the strings holding the paths
 * must stay alive in the test body until the run is over.
 */
#include "cli/git/git_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace brackwen::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Its code differs from "workspace_git_unavailable", so a test can tell a Git that ran and failed
// from one that was not found.
CliError step_failed() { return new_cli_error(kExitFailure, "step_failed", "The step failed."); }

class GitRunnerTest : public ::testing::Test {
 protected:
  // A stand-in Git: a shell script that runs `body`.
  std::string stand_in(const std::string& name, const std::string& body) {
    const fs::path path = dir_.path() / name;
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed. A second call with the same name replaces the script.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path.string();
  }
  // A file that cannot be opened reads as empty text.
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir dir_;
};

TEST_F(GitRunnerTest, OnlyASilentZeroExitSucceeds) {
  // The million bytes are more than a pipe holds by default, so a runner that waited for the exit
  // without draining or closing the pipe would hang. `$$` is the shell's own process id, so the
  // signal ends the very process the runner started.
  const struct {
    const char* what;
    std::string body;
    bool ok;
  } cases[] = {
      {"silent", "exit 0", true},
      {"warnings on the error stream", "echo warning >&2; exit 0", true},
      {"one line of output", "echo hello; exit 0", false},
      {"a lot of output", "head -c 1000000 /dev/zero; exit 0", false},
      {"an exit status", "exit 3", false},
      {"killed by a signal", "kill -9 $$", false},
      {"killed by a signal after printing nothing", "kill -15 $$", false},
  };
  for (const auto& c : cases) {
    const std::string git = stand_in("git", c.body);
    const std::array<std::string_view, 1> candidates = {git};
    int failures = 0;
    auto outcome = run_workspace_git(
        dir_.path(), {},
        [&] {
          ++failures;
          return step_failed();
        },
        WorkspaceGit{candidates, 10s});
    EXPECT_EQ(outcome.ok(), c.ok) << c.what;
    // The failure function has to be asked exactly once for a failed run and not at all for a good
    // one.
    EXPECT_EQ(failures, c.ok ? 0 : 1) << c.what;
    if (!outcome.ok()) {
      EXPECT_EQ(outcome.error().code, "step_failed") << c.what;
    }
  }
}

TEST_F(GitRunnerTest, RunsTheFirstGitAtTheFixedPlacesWithAFixedEnvironment) {
  const fs::path log = dir_.path() / "log";
  // The script logs its folder and arguments one per line, then its environment, whose entries
  // /proc separates with NUL bytes. That file shows the environment as it was at exec, without
  // what the shell adds later. Everything goes to the log, so the run stays silent and counts as a
  // success.
  const std::string git =
      stand_in("git", "printf '%s\\n' \"$PWD\" \"$@\" > " + log.string() +
                          "; tr '\\0' '\\n' < /proc/$$/environ >> " + log.string());
  ::mkdir((dir_.path() / "folder").c_str(), 0700);
  ::mkdir((dir_.path() / "a-directory").c_str(), 0700);
  const std::string missing = (dir_.path() / "missing").string();
  const std::string directory = (dir_.path() / "a-directory").string();
  // Three entries that must be passed over come first: a path that does not exist, a directory and
  // a relative path.
  const std::array<std::string_view, 4> candidates = {missing, directory, "relative/git", git};
  ::setenv("GIT_DIR", "/elsewhere", 1);
  // GIT_DIR is set in the test's own process and would show up in the log if it were handed on. It
  // is unset before the first assertion, which could leave the test early.
  auto outcome = run_workspace_git(dir_.path() / "folder", {"status", "--short"}, step_failed,
                                   WorkspaceGit{candidates, 10s});
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(outcome.ok()) << outcome.error().code;
  EXPECT_EQ(read(log),
            (dir_.path() / "folder").string() +
                "\n--git-dir=.git\n--work-tree=.\n--no-replace-objects\n"
                "-c\ncore.hooksPath=/dev/null\n-c\ncore.fsmonitor=false\n"
                "-c\nprotocol.allow=never\n-c\nmaintenance.auto=false\n"
                "status\n--short\n"
                "PATH=/usr/bin:/bin\nGIT_CONFIG_NOSYSTEM=1\nGIT_CONFIG_GLOBAL=/dev/null\n"
                "GIT_TERMINAL_PROMPT=0\nGIT_NO_LAZY_FETCH=1\n");
}

TEST_F(GitRunnerTest, NoGitIsUnavailableAndNothingRuns) {
  const std::string directory = dir_.path().string();
  const std::array<std::string_view, 2> candidates = {"/nonexistent/git", directory};
  bool asked = false;
  auto outcome = run_workspace_git(
      dir_.path(), {},
      [&] {
        asked = true;
        return step_failed();
      },
      WorkspaceGit{candidates, 10s});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "workspace_git_unavailable");
  EXPECT_EQ(outcome.error().exit_status, kExitFailure);
  // Git never started, so the step's own error must not be built.
  EXPECT_FALSE(asked);
}

TEST_F(GitRunnerTest, AHangingGitIsKilledWithWhatItStartedAtTheDeadline) {
  const fs::path pid_file = dir_.path() / "grandchild";
  // The grandchild holds the output pipe open and would outlive Git.
  const std::string git = stand_in("git", "sleep 30 & echo $! > " + pid_file.string() + "; wait");
  const std::array<std::string_view, 1> candidates = {git};
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run_workspace_git(dir_.path(), {}, step_failed, WorkspaceGit{candidates, 500ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "step_failed");
  // The bound lies between the 500 ms deadline and the 30 s sleep: only a run ended by the
  // deadline, not by the sleep running out, passes.
  EXPECT_LT(took, 10s);
  // Signal 0 only asks whether the process exists. It is polled because a killed process keeps its
  // id until it is reaped.
  const pid_t grandchild = std::stoi(read(pid_file));
  EXPECT_TRUE(
      ::brackwen::testing::eventually([&] { return ::kill(grandchild, 0) != 0; }, 2s, 20ms));
}

}  // namespace
}  // namespace brackwen::cli
