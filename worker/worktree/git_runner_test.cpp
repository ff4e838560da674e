#include "worker/worktree/git_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace brackwen::worktree {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string stand_in_git() {
  const char* dir = std::getenv("BRACKWEN_TEST_BIN_DIR");
  fs::path base = dir != nullptr ? fs::path(dir)
                                 : fs::read_symlink("/proc/self/exe").parent_path() / "../../bin";
  return fs::weakly_canonical(base / "stand-in-git").string();
}

// A context whose only Git is the stand-in.
struct StandIn {
  std::string path = stand_in_git();
  std::vector<std::string_view> candidates{path};
  GitRunContext context() const { return GitRunContext{nullptr, kGitTimeLimit, candidates}; }
};

std::vector<std::string> lines_with(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    pos = end + 1;
  }
  return out;
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(GitRunner, RunsTheOpenedGitWithTheFixedEnvironmentArgumentsAndDirectory) {
  StandIn git;
  testing::TempDir work;
  // Variables of the caller never reach Git.
  ::setenv("GIT_DIR", "/elsewhere", 1);
  ::setenv("GIT_CONFIG_PARAMETERS", "'core.hooksPath'='/tmp'", 1);
  auto out = run_git_with_cancel(git.context(), work.path().string() + "//", {"print", "x y"});
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  ASSERT_TRUE(out.ok()) << out.error().describe();

  std::vector<std::string> expected_args = {git.path, "-C", work.path().string(), "-c",
                                            "core.hooksPath=" + git.path};
  for (const char* a : {"-c",
                        "hook.reference-transaction.enabled=false",
                        "-c",
                        "hook.post-index-change.enabled=false",
                        "-c",
                        "hook.post-merge.enabled=false",
                        "-c",
                        "hook.post-checkout.enabled=false",
                        "--no-pager",
                        "--no-optional-locks",
                        "--no-replace-objects",
                        "-c",
                        "core.attributesFile=/dev/null",
                        "-c",
                        "core.fsmonitor=false",
                        "-c",
                        "core.protectHFS=true",
                        "-c",
                        "core.protectNTFS=true",
                        "-c",
                        "core.fileMode=true",
                        "-c",
                        "core.ignoreStat=false",
                        "-c",
                        "core.untrackedCache=false",
                        "-c",
                        "core.sparseCheckout=false",
                        "-c",
                        "gc.auto=0",
                        "-c",
                        "maintenance.auto=false",
                        "-c",
                        "submodule.recurse=false",
                        "-c",
                        "protocol.allow=never",
                        "-c",
                        "worktree.useRelativePaths=false",
                        "print",
                        "x y"}) {
    expected_args.emplace_back(a);
  }
  EXPECT_EQ(lines_with(*out, "arg "), expected_args);
  EXPECT_EQ(
      lines_with(*out, "env "),
      (std::vector<std::string>{
          "PATH=/usr/bin:/bin", "LC_ALL=C", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_ATTR_NOSYSTEM=1", "GIT_DISCOVERY_ACROSS_FILESYSTEM=1", "GIT_NO_LAZY_FETCH=1",
          "GIT_GRAFT_FILE=/dev/null", "GIT_ALLOW_PROTOCOL=", "GIT_TERMINAL_PROMPT=0"}));
  EXPECT_EQ(lines_with(*out, "cwd "), std::vector<std::string>{"/"});
}

TEST(GitRunner, OutputIsBoundedPerStream) {
  StandIn git;
  struct Case {
    const char* mode;
    std::size_t bytes;
    bool ok;
  };
  const Case cases[] = {
      {"stdout", kGitStdoutLimit, true},
      {"stdout", kGitStdoutLimit + 1, false},
      {"stderr", kGitStderrLimit, true},
      {"stderr", kGitStderrLimit + 1, false},
  };
  // 32 MiB through a sanitizer build on a loaded machine may take longer
  // than a real Git run is given; the limits, not the time, are tested here.
  GitRunContext context = git.context();
  context.time_limit = std::chrono::seconds(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.bytes));
    auto out = run_git_output(context, "/", {c.mode, std::to_string(c.bytes)});
    if (c.ok) {
      ASSERT_TRUE(out.ok()) << out.error().describe();
      const std::string& bytes =
          std::string_view(c.mode) == "stdout" ? out->stdout_bytes : out->stderr_bytes;
      EXPECT_EQ(bytes.size(), c.bytes);
      EXPECT_EQ(out->exit_code, 0u);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(),
                (WorktreeError{ipc::IoKind::kInvalidData, std::string(kOutputLimit), {}}));
    }
  }
}

TEST(GitRunner, ExitStatusIsAnAnswerOnlyForTheOutputForm) {
  StandIn git;
  auto out = run_git_output(git.context(), "/", {"fail"});
  ASSERT_TRUE(out.ok()) << out.error().describe();
  EXPECT_EQ(out->exit_code, 1u);
  EXPECT_EQ(out->stdout_bytes, "out\n");
  EXPECT_EQ(out->stderr_bytes, "err\n");
  auto checked = run_git_with_cancel(git.context(), "/", {"fail"});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, std::string(kBlockedPrefix) + std::string(kGitFailed));
  EXPECT_EQ(checked.error().kind, ipc::IoKind::kOther);
}

TEST(GitRunner, RunPastItsLimitIsKilledWithEverythingItStarted) {
  StandIn git;
  testing::TempDir work;
  const fs::path pid_file = work.path() / "pid";
  GitRunContext context = git.context();
  // Long enough for a loaded machine to start the stand-in and its
  // grandchild, far below the stand-in's own sleeps.
  context.time_limit = milliseconds(2000);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"slow Git", {"sleep", "6"}},
      {"grandchild holding the output", {"grandchild", pid_file.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    auto out = run_git_output(context, "/", c.args);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), (WorktreeError{ipc::IoKind::kTimedOut, std::string(kTimedOut), {}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(GitRunner, CancelStopsBeforeTheStartAndDuringTheRun) {
  StandIn git;
  testing::TempDir work;
  const fs::path pid_file = work.path() / "pid";
  std::atomic<bool> cancel = true;
  GitRunContext context = git.context();
  context.cancel = &cancel;
  const WorktreeError cancelled{ipc::IoKind::kInterrupted, std::string(kCancelled), {}};

  auto before = run_git_output(context, "/", {"wait", pid_file.string()});
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), cancelled);
  EXPECT_FALSE(fs::exists(pid_file));

  cancel = false;
  std::thread canceller([&] {
    for (int i = 0; i < 500 && !fs::exists(pid_file); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    cancel = true;
  });
  auto during = run_git_with_cancel(context, "/", {"wait", pid_file.string()});
  canceller.join();
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error(), cancelled);
  const pid_t waiting = read_pid(pid_file);
  ASSERT_GT(waiting, 0);
  EXPECT_TRUE(process_gone(waiting));
}

TEST(GitRunner, DiscoveryTakesTheFirstPinnableGitAndStopsAtAnUnsafeOne) {
  testing::TempDir dir;
  const std::string valid = stand_in_git();
  auto place = [&](const std::string& name, mode_t mode) {
    fs::create_directories(dir.path() / name);
    fs::path file = dir.path() / name / "git";
    fs::copy_file(valid, file);
    ::chmod(file.c_str(), mode);
    return file.string();
  };
  const std::string missing = (dir.path() / "missing" / "git").string();
  const std::string copied = place("copy", 0755);
  const std::string writable = place("writable", 0757);
  const std::string hard = place("hard", 0755);
  fs::create_hard_link(hard, dir.path() / "hard" / "git2");
  fs::create_directories(dir.path() / "link");
  const std::string link = (dir.path() / "link" / "git").string();
  fs::create_symlink(copied, link);

  struct Case {
    const char* what;
    std::vector<std::string_view> candidates;
    std::optional<std::string> runs;  // the Git that runs, or none for a failure
    ipc::IoKind kind = ipc::IoKind::kOther;
  };
  const Case cases[] = {
      {.what = "missing, then valid", .candidates = {missing, copied}, .runs = copied},
      {.what = "only missing",
       .candidates = {missing},
       .runs = std::nullopt,
       .kind = ipc::IoKind::kNotFound},
      {.what = "symlink",
       .candidates = {link, copied},
       .runs = std::nullopt,
       .kind = ipc::IoKind::kPermissionDenied},
      {.what = "hard link",
       .candidates = {hard, copied},
       .runs = std::nullopt,
       .kind = ipc::IoKind::kPermissionDenied},
      {.what = "writable by others",
       .candidates = {writable, copied},
       .runs = std::nullopt,
       .kind = ipc::IoKind::kPermissionDenied},
      {.what = "relative path",
       .candidates = {"git", copied},
       .runs = std::nullopt,
       .kind = ipc::IoKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GitRunContext context{nullptr, kGitTimeLimit, c.candidates};
    auto out = run_git_with_cancel(context, "/", {"print"});
    if (c.runs) {
      ASSERT_TRUE(out.ok()) << out.error().describe();
      EXPECT_EQ(lines_with(*out, "arg ").front(), *c.runs);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().kind, c.kind) << out.error().describe();
      if (c.kind == ipc::IoKind::kNotFound) {
        EXPECT_EQ(out.error().message, kGitNotFound);
      }
    }
  }
}

}  // namespace
}  // namespace brackwen::worktree
