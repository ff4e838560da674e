#include "worker/worktree/git_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "testing/worker/test_repo.h"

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
  // Must stay declared before `candidates`, which holds a view of this string.
  std::string path = stand_in_git();
  std::vector<std::string_view> candidates{path};
  // The context points into this object, so the StandIn has to outlive each run made with it.
  GitRunContext context() const { return GitRunContext{nullptr, kGitTimeLimit, candidates}; }
};

// Gives the rest of each line that starts with `prefix`, in order: "arg a\nenv B\narg c" with "arg
// " gives "a" and "c".
std::vector<std::string> lines_with(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline still counts; `pos` then lands past the end and stops the
    // loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    pos = end + 1;
  }
  return out;
}

// A missing or empty file leaves -1, and callers check for a positive value before using it.
pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Signal 0 delivers nothing and just asks whether the process exists. The pid must be positive
// because kill gives 0 and negative values a meaning of their own, and ESRCH is required because a
// refusal such as EPERM would mean the process is still there.
bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(GitRunner, RunsTheOpenedGitWithTheFixedEnvironmentArgumentsAndDirectory) {
  StandIn git;
  testing::TempDir work;
  // Variables of the caller never reach Git.
  ::setenv("GIT_DIR", "/elsewhere", 1);
  ::setenv("GIT_CONFIG_PARAMETERS", "'core.hooksPath'='/tmp'", 1);
  // The trailing "//" has to be gone from the "-C" argument below, which shows that the directory
  // is put into Git's form. "x y" holds a space to show that no shell splits the words.
  auto out = run_git_with_cancel(git.context(), work.path().string() + "//", {"print", "x y"});
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  ASSERT_TRUE(out.ok()) << out.error().describe();

  const std::vector<std::string> args = lines_with(*out, "arg ");
  // The pinned Git, the directory in Git's form and Git's hooks directory
  // pointed at a file come first; the caller's words come last and whole.
  const std::vector<std::string> leading = {git.path, "-C", work.path().string(), "-c",
                                            "core.hooksPath=" + git.path};
  const std::vector<std::string> trailing = {"print", "x y"};
  // Keeps the iterator arithmetic below inside the vector.
  ASSERT_GE(args.size(), leading.size() + trailing.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + leading.size()), leading);
  EXPECT_EQ(std::vector<std::string>(args.end() - trailing.size(), args.end()), trailing);
  // Between them only whole options, so that none takes the caller's first
  // word as its value. What each does is checked on a real Git below.
  for (std::size_t i = leading.size(); i < args.size() - trailing.size(); ++i) {
    // "-c" takes the following word as its value, so both are consumed together. The inner bound
    // fails if a "-c" stands last, where it would swallow the caller's "print".
    if (args[i] == "-c") {
      ++i;
      ASSERT_LT(i, args.size() - trailing.size());
      EXPECT_NE(args[i].find('='), std::string::npos) << args[i];
    } else {
      EXPECT_TRUE(args[i].starts_with("--no-")) << args[i];
    }
  }
  // The whole list is compared, in order, so a variable leaking in from the caller, such as the
  // GIT_DIR set above, fails the test as surely as a missing one.
  EXPECT_EQ(
      lines_with(*out, "env "),
      (std::vector<std::string>{
          "PATH=/usr/bin:/bin", "LC_ALL=C", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_ATTR_NOSYSTEM=1", "GIT_DISCOVERY_ACROSS_FILESYSTEM=1", "GIT_NO_LAZY_FETCH=1",
          "GIT_GRAFT_FILE=/dev/null", "GIT_ALLOW_PROTOCOL=", "GIT_TERMINAL_PROMPT=0"}));
  // The process starts in "/" although another directory was asked for; that one travels in "-C".
  EXPECT_EQ(lines_with(*out, "cwd "), std::vector<std::string>{"/"});
}

// Tries each stream at exactly its limit, which must pass, and one byte above it, which must fail.
// The two limits differ, so mixing up the streams would show as well.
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
    // The output form is used because the successful cases also check the size of stderr, which
    // the checked form does not return.
    auto out = run_git_output(context, "/", {c.mode, std::to_string(c.bytes)});
    if (c.ok) {
      ASSERT_TRUE(out.ok()) << out.error().describe();
      const std::string& bytes =
          std::string_view(c.mode) == "stdout" ? out->stdout_bytes : out->stderr_bytes;
      EXPECT_EQ(bytes.size(), c.bytes);
      EXPECT_EQ(out->exit_code, 0u);
    } else {
      ASSERT_FALSE(out.ok());
      // The error carries none of the output read so far; the whole run is given up.
      EXPECT_EQ(out.error(),
                (WorktreeError{ipc::IoKind::kInvalidData, std::string(kOutputLimit), {}}));
    }
  }
}

// The same failing command is run through both forms: one hands back exit code 1 with both
// streams, the other turns it into an error.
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

// Covers a Git that is itself slow and one whose own child must be killed with it.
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
      {"slow Git", {"sleep", "60"}},
      {"grandchild holding the output", {"grandchild", pid_file.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    auto out = run_git_output(context, "/", c.args);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), (WorktreeError{ipc::IoKind::kTimedOut, std::string(kTimedOut), {}}));
    // Ended by the 2 s limit, not by the stand-in's 60 s: the bound leaves a
    // loaded machine many seconds either way.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  // Read after both runs; a positive pid proves that the grandchild did start, without which
  // finding it gone would mean nothing.
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(GitRunner, CancelStopsBeforeTheStartAndDuringTheRun) {
  StandIn git;
  testing::TempDir work;
  const fs::path pid_file = work.path() / "pid";
  // Set from the beginning, so the first run has to stop before anything is started.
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
    ::brackwen::testing::eventually([&] { return fs::exists(pid_file); }, milliseconds(5000));
    cancel = true;
  });
  auto during = run_git_with_cancel(context, "/", {"wait", pid_file.string()});
  // Joined before the assertions, because an ASSERT returns from the test and destroying a
  // joinable thread ends the program.
  canceller.join();
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error(), cancelled);
  const pid_t waiting = read_pid(pid_file);
  ASSERT_GT(waiting, 0);
  EXPECT_TRUE(process_gone(waiting));
}

// Puts different files at the front of the candidate list. Where the first one exists but is
// refused, a good copy follows it, so a failure proves that the search stopped instead of moving
// on.
TEST(GitRunner, DiscoveryTakesTheFirstPinnableGitAndStopsAtAnUnsafeOne) {
  testing::TempDir dir;
  const std::string valid = stand_in_git();
  // Gives each copy a directory of its own. The mode is set after copying, so neither the source's
  // mode nor the umask affects it.
  auto place = [&](const std::string& name, mode_t mode) {
    fs::create_directories(dir.path() / name);
    fs::path file = dir.path() / name / "git";
    fs::copy_file(valid, file);
    ::chmod(file.c_str(), mode);
    return file.string();
  };
  const std::string missing = (dir.path() / "missing" / "git").string();
  const std::string copied = place("copy", 0755);
  // The last digit, 7, gives write permission to users outside the owner and group.
  const std::string writable = place("writable", 0757);
  const std::string hard = place("hard", 0755);
  // A second name for the same file raises its link count to 2, which is enough for it to be
  // refused.
  fs::create_hard_link(hard, dir.path() / "hard" / "git2");
  fs::create_directories(dir.path() / "link");
  const std::string link = (dir.path() / "link" / "git").string();
  // The target is itself an acceptable Git, so only the symlink can be the cause of the refusal.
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
    // The context views the candidates of `c`, which in turn view the strings built above; all of
    // them live until the test ends.
    GitRunContext context{nullptr, kGitTimeLimit, c.candidates};
    auto out = run_git_with_cancel(context, "/", {"print"});
    if (c.runs) {
      ASSERT_TRUE(out.ok()) << out.error().describe();
      // The first "arg" line is the program path, which tells which candidate really ran.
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

using Args = std::vector<std::string>;

// What the repository's own configuration and files could make Git do, each
// shown first through plain Git, then refused by the runner's Git: start a
// program, reach a remote, show history or a working tree other than the
// one stored, or write where a read was asked for.
struct GuardCase {
  const char* what;
  // Sets the project up; returns what `seen` compares against (may be empty).
  std::function<std::string(test::RepoFixture&)> arrange;
  // Built from the fixture, since some arguments hold paths inside it; the words may begin with
  // global Git options.
  std::function<Args(test::RepoFixture&)> args;
  // What the run did, from its exit code, its output and the project.
  std::function<std::string(test::RepoFixture&, const std::string& before, int code,
                            const std::string& out)>
      seen;
  // What `seen` must give after plain Git, proving that the arrangement works at all.
  std::string plain;
  // What `seen` must give after the same arguments went through the runner.
  std::string guarded;
};

// The one place that names the marker, so the scripts that write it and program_ran, which looks
// for it, agree.
std::string marker_of(const test::RepoFixture& f) { return (f.root() / "marker").string(); }

// Judges by the marker file alone, because Git may succeed or fail whether or not the program was
// started.
std::string program_ran(test::RepoFixture& f, const std::string&, int, const std::string&) {
  return fs::exists(marker_of(f)) ? "program ran" : "nothing ran";
}

std::string output_only(test::RepoFixture&, const std::string&, int, const std::string& out) {
  return out;
}

// A script that leaves the marker behind.
std::string marking_script(const test::RepoFixture& f, const std::string& name) {
  // `name` may include a directory, as in "hooks/post-checkout"; the case that does so creates the
  // directory first.
  const fs::path script = f.root() / name;
  test::write_file(script, "#!/bin/sh\necho ran >> '" + marker_of(f) + "'\n");
  // Git does not run a hook that is not executable.
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

// Counts only ".pack" files, as Git stores an index and possibly other files beside each pack; the
// comparison adds 0 or 1.
std::size_t pack_count(const test::RepoFixture& f) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(f.project() / ".git" / "objects" / "pack")) {
    count += entry.path().extension() == ".pack";
  }
  return count;
}

const std::vector<GuardCase>& guard_cases() {
  using test::git_ok;
  using test::RepoFixture;
  // Built once and shared. The functions capture nothing and receive the fixture as an argument,
  // so one case can be run on several fresh repositories.
  static const std::vector<GuardCase> cases = {
      {.what = "hooks in a directory the repository names",
       .arrange =
           [](RepoFixture& f) {
             fs::create_directories(f.root() / "hooks");
             for (const char* hook :
                  {"post-checkout", "reference-transaction", "post-index-change"}) {
               marking_script(f, std::string("hooks/") + hook);
             }
             // Written to the repository's configuration, which the runner's own core.hooksPath on
             // the command line outranks.
             git_ok(f.project(), {"config", "core.hooksPath", (f.root() / "hooks").string()});
             return std::string();
           },
       .args = [](RepoFixture&) -> Args {
         // Creating and switching to a branch updates a reference and finishes a checkout, so it
         // sets off hooks among those installed.
         return {"checkout", "-q", "-b", "other"};
       },
       .seen = program_ran,
       .plain = "program ran",
       .guarded = "nothing ran"},
      {.what = "a file system monitor the repository names",
       .arrange =
           [](RepoFixture& f) {
             git_ok(f.project(), {"config", "core.fsmonitor", marking_script(f, "monitor")});
             return std::string();
           },
       .args = [](RepoFixture&) -> Args {
         return {"status", "--porcelain"};
       },
       .seen = program_ran,
       .plain = "program ran",
       .guarded = "nothing ran"},
      {.what = "an attributes file the repository names",
       .arrange =
           [](RepoFixture& f) {
             test::write_file(f.root() / "attributes", "* diff=odd\n");
             git_ok(f.project(),
                    {"config", "core.attributesFile", (f.root() / "attributes").string()});
             return std::string();
           },
       .args = [](RepoFixture&) -> Args {
         // Prints the attribute's value directly, so the attributes file shows in the output
         // without any diff being made.
         return {"check-attr", "diff", "a.txt"};
       },
       .seen = output_only,
       .plain = "a.txt: diff: odd\n",
       .guarded = "a.txt: diff: unspecified\n"},
      {.what = "a repository on this machine",
       .arrange =
           [](RepoFixture& f) {
             git_ok(f.root(), {"init", "-q", "other"});
             git_ok(f.root() / "other", {"commit", "-q", "--allow-empty", "-m", "o"});
             return std::string();
           },
       .args = [](RepoFixture& f) -> Args {
         // A path on this machine still goes through Git's file transport, so the protocol
         // settings apply to it.
         return {"ls-remote", (f.root() / "other").string()};
       },
       .seen = [](RepoFixture&, const std::string&, int code,
                  const std::string&) { return std::string(code == 0 ? "reached" : "refused"); },
       .plain = "reached",
       .guarded = "refused"},
      {.what = "a command as remote helper, allowed by the repository",
       .arrange =
           [](RepoFixture& f) {
             git_ok(f.project(), {"config", "protocol.allow", "always"});
             // A setting for one protocol beats the general protocol.allow in Git, so the runner's
             // "protocol.allow=never" alone would not stop this. GIT_ALLOW_PROTOCOL does, since
             // Git lets that variable override the configuration.
             git_ok(f.project(), {"config", "protocol.ext.allow", "always"});
             return std::string();
           },
       .args = [](RepoFixture& f) -> Args {
         // In an "ext::" address "% " stands for a literal space, so sh gets "touch" and the
         // marker's path as one command after "-c".
         return {"ls-remote", "ext::sh -c touch% " + marker_of(f)};
       },
       .seen = program_ran,
       .plain = "program ran",
       .guarded = "nothing ran"},
      {.what = "a replacement of the checked-out commit",
       .arrange =
           [](RepoFixture& f) {
             const std::string first = f.head(f.project());
             const std::string second = f.commit("b.txt", "two\n");
             // The second commit, which is checked out, is to be shown as the first. Plain Git
             // therefore prints the first commit's subject, while "--no-replace-objects" brings
             // back the stored one.
             git_ok(f.project(), {"replace", second, first});
             return std::string();
           },
       .args = [](RepoFixture&) -> Args {
         return {"log", "-1", "--format=%s"};
       },
       .seen = output_only,
       .plain = "change a.txt\n",
       .guarded = "change b.txt\n"},
      {.what = "a graft that cuts the history",
       .arrange =
           [](RepoFixture& f) {
             // A graft line with a commit and no parents makes that commit a root, so plain Git
             // counts 1 commit where 2 are stored.
             test::write_file(f.project() / ".git" / "info" / "grafts",
                              f.commit("b.txt", "two\n") + "\n");
             return std::string();
           },
       .args = [](RepoFixture&) -> Args {
         return {"rev-list", "--count", "HEAD"};
       },
       .seen = output_only,
       .plain = "1\n",
       .guarded = "2\n"},
      {.what = "a mode change the repository ignores",
       .arrange =
           [](RepoFixture& f) {
             git_ok(f.project(), {"config", "core.fileMode", "false"});
             // With core.fileMode off, plain Git does not report the added execute bit; the runner
             // turns the setting on again and the file shows as modified.
             fs::permissions(f.project() / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
             return std::string();
           },
       .args = [](RepoFixture&) -> Args {
         return {"status", "--porcelain"};
       },
       .seen = output_only,
       .plain = "",
       .guarded = " M a.txt\n"},
      {.what = "automatic maintenance the repository asks for",
       .arrange =
           [](RepoFixture& f) {
             for (const char* name : {"b.txt", "c.txt"}) {
               // Repacking before each commit and once after the loop puts new objects into
               // separate packs, so that there are more than the limit of 1 set below.
               git_ok(f.project(), {"repack", "-q"});
               f.commit(name, "more\n");
             }
             git_ok(f.project(), {"repack", "-q"});
             git_ok(f.project(), {"config", "gc.autoPackLimit", "1"});
             // Keeps the maintenance in the foreground, so the packs are already rewritten when
             // the commit returns and they are counted.
             git_ok(f.project(), {"config", "gc.autoDetach", "false"});
             return std::to_string(pack_count(f));
           },
       .args = [](RepoFixture&) -> Args {
         // The identity is given with the command because the runner shuts out global
         // configuration. It also shows that a caller's own "-c" options work behind the fixed
         // ones.
         return {"-c",
                 "user.name=Test",
                 "-c",
                 "user.email=test@example.invalid",
                 "commit",
                 "-q",
                 "--allow-empty",
                 "-m",
                 "more"};
       },
       .seen =
           [](RepoFixture& f, const std::string& before, int, const std::string&) {
             return std::string(std::to_string(pack_count(f)) == before ? "packs kept"
                                                                        : "packs rewritten");
           },
       .plain = "packs rewritten",
       .guarded = "packs kept"},
      {.what = "an index refresh during a read",
       .arrange =
           [](RepoFixture& f) {
             // Moving the file's time back a day makes it differ from what the index recorded.
             // Status then compares the content, finds it unchanged and would store the new time
             // in the index, unless "--no-optional-locks" forbids that write.
             fs::last_write_time(f.project() / "a.txt", fs::last_write_time(f.project() / "a.txt") -
                                                            std::chrono::hours(24));
             return test::read_text(f.project() / ".git" / "index");
           },
       .args = [](RepoFixture&) -> Args {
         return {"status", "--porcelain"};
       },
       .seen =
           [](RepoFixture& f, const std::string& before, int, const std::string&) {
             // Compares the index byte for byte with the copy that `arrange` returned.
             return std::string(test::read_text(f.project() / ".git" / "index") == before
                                    ? "index kept"
                                    : "index written");
           },
       .plain = "index written",
       .guarded = "index kept"},
  };
  return cases;
}

TEST(GitRunner, TheRepositorysOwnSettingsStartNothingReachNothingAndHideNothing) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "no system Git at /usr/bin/git";
  for (const GuardCase& c : guard_cases()) {
    SCOPED_TRACE(c.what);
    {
      // Each half gets its own repository, since a marker, a rewritten index or merged packs left
      // by plain Git would spoil the check of the runner.
      test::RepoFixture f;
      const std::string before = c.arrange(f);
      const test::GitRun run = test::git_in(f.project(), c.args(f));
      EXPECT_EQ(c.seen(f, before, run.code, run.out), c.plain) << "through plain Git";
    }
    {
      test::RepoFixture f;
      const std::string before = c.arrange(f);
      // The output form is needed because a refusal shows as a non-zero exit code, which must
      // reach `seen` as an answer and not as an error.
      auto run = run_git_output(kDefaultGitContext, f.project().string(), c.args(f));
      ASSERT_TRUE(run.ok()) << run.error().describe();
      EXPECT_EQ(c.seen(f, before, static_cast<int>(run->exit_code), run->stdout_bytes), c.guarded)
          << "through the runner: " << run->stderr_bytes;
    }
  }
}

}  // namespace
}  // namespace brackwen::worktree
