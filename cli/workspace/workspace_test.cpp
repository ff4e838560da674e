// The workspace selection and the separate workspace against real Git in a
// temporary home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "cli/workspace/project_folder.h"
#include "cli/workspace/separate_workspace.h"
#include "cli/workspace/workspace_selection.h"
#include "local-ipc/local_id.h"
#include "testing/temp_dir.h"

namespace brackwen::cli {
namespace {

namespace fs = std::filesystem;

// Sets a variable for the life of the object.
class ScopedEnv {
 public:
  // An empty optional unsets the variable. The old value is copied before the change, because
  // setenv may invalidate what getenv returned. Only the name pointer is kept, so it must outlive
  // the object; the tests pass literals.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, not left as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Changes the working directory for the life of the object. It belongs to the whole process, so
// relative paths in every thread follow it.
class ScopedCwd {
 public:
  // old_ is read in the initializer list, before the body changes the directory.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Returns the status of std::system, where 0 means that both cd and git succeeded. The identity is
// given on the command line because the temporary home has no Git configuration to commit with.
// args is left unquoted so that the shell splits it into words.
int git(const fs::path& dir, const std::string& args) {
  const std::string line = "cd '" + dir.string() +
                           "' && git -c user.name=T -c user.email=t@t.invalid " + args +
                           " >/dev/null 2>&1";
  return std::system(line.c_str());
}

// Error output and exit status are dropped, so a failing command usually gives an empty string. A
// test expecting "" needs another check that the command could work at all.
std::string git_text(const fs::path& dir, const std::string& args) {
  const std::string line = "cd '" + dir.string() + "' && git " + args + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// Gives each test its own home with a config and a state folder, and points HOME and
// BRACKWEN_CONFIG_DIR there, so the real ones of the user stay out of play.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved here, because the tests compare whole path strings
    // with canonical results.
    root_ = fs::canonical(temp_.path());
    home_ = root_ / "home";
    config_ = home_ / "config";
    state_ = home_ / "state";
    // Mode 0700 gives group and others no access whatever the umask is. A failed ASSERT in SetUp
    // keeps the test body from running.
    for (const fs::path& dir : {home_, config_, state_}) ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    home_env_.emplace("HOME", home_.string());
    config_env_.emplace("BRACKWEN_CONFIG_DIR", config_.string());
  }

  // Makes a primary checkout on main with an empty first commit and a src subfolder that Git does
  // not track. It uses EXPECT because ASSERT needs a function returning void.
  fs::path project(const std::string& name) {
    const fs::path dir = home_ / name;
    fs::create_directories(dir / "src");
    EXPECT_EQ(git(dir, "init -q -b main ."), 0);
    EXPECT_EQ(git(dir, "commit -q --allow-empty -m start"), 0);
    return dir;
  }

  // Only the topic varies, so two owners from here differ in exactly one part of the key.
  WorkspaceOwner owner(const std::string& topic = "topic_1") const {
    return {"https://api.tolve.example", "usr_1", topic, "scout"};
  }
  fs::path repositories() const { return config_ / kAgentRepositoriesDir; }
  // Lists the "creating-" folders that a run builds in and should have moved or removed by its
  // end. The iterator throws when the parent folder is absent, so it is called only after a run
  // that made it.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(repositories())) {
      if (entry.path().filename().string().starts_with("creating-")) {
        found.push_back(entry.path().filename());
      }
    }
    return found;
  }

  // Declared first and therefore destroyed last: both variables are restored before the temporary
  // folder object goes away.
  testing::TempDir temp_;
  fs::path root_;
  fs::path home_;
  fs::path config_;
  fs::path state_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> config_env_;
};

TEST_F(WorkspaceTest, SelectionOptionsAndFolders) {
  const fs::path main = project("app");
  // The path is relative to main, so the checkout lands in home/linked. Git needs a commit to
  // check out, which project() supplied.
  ASSERT_EQ(git(main, "worktree add -q ../linked"), 0);
  const fs::path linked = home_ / "linked";
  const fs::path link = home_ / "link";
  fs::create_directories(link);
  // Following the link would make this folder look like a primary checkout; the table expects
  // project_not_primary.
  fs::create_directory_symlink(main / ".git", link / ".git");
  const fs::path plain = home_ / "plain";
  fs::create_directories(plain / "deeper");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // cases run.
  std::ofstream(home_ / "file") << "x";
  const fs::path above_home = root_;

  // An empty code means success, and project is then the expected root, with nullopt for the
  // standalone workspace. Rows with two faults at once pin which check comes first: read, full and
  // codex together must give invalid_usage, while full and codex give agent_harness_unsupported.
  const struct {
    const char* what;
    OptionMap options;
    std::string cwd;  // relative to home
    std::string code;
    std::optional<std::string> project;
  } cases[] = {
      {"no options", {}, "", "", std::nullopt},
      {"jcode", {{"harness", "jcode"}}, "", "", std::nullopt},
      {"codex, folder not examined",
       {{"harness", "codex"}, {"repo", "/nonexistent"}},
       "",
       "agent_harness_unsupported",
       std::nullopt},
      {"case matters", {{"harness", "Jcode"}}, "", "invalid_usage", std::nullopt},
      {"both access flags first",
       {{"workspace-read", "true"}, {"workspace-full", "true"}, {"harness", "codex"}},
       "",
       "invalid_usage",
       std::nullopt},
      {"harness before access",
       {{"workspace-full", "true"}, {"harness", "codex"}},
       "",
       "agent_harness_unsupported",
       std::nullopt},
      {"read access", {{"workspace-read", "true"}}, "", "workspace_read_unsupported", std::nullopt},
      {"full access", {{"workspace-full", "true"}}, "", "workspace_full_unsupported", std::nullopt},
      {"repo and current project",
       {{"repo", main}, {"current-project", "true"}},
       "",
       "invalid_usage",
       std::nullopt},
      {"blank repo", {{"repo", "  "}}, "", "invalid_usage", std::nullopt},
      {"main folder", {{"repo", main}}, "", "", main},
      {"relative main folder", {{"repo", "app"}}, "", "", main},
      {"blanks kept", {{"repo", " app"}}, "", "project_unavailable", std::nullopt},
      {"subfolder", {{"repo", main / "src"}}, "", "project_not_found", std::nullopt},
      {"current project from a subfolder", {{"current-project", "true"}}, "app/src", "", main},
      {"current project outside any",
       {{"current-project", "true"}},
       "plain/deeper",
       "project_not_found",
       std::nullopt},
      {"linked checkout", {{"repo", linked}}, "", "project_not_primary", std::nullopt},
      {".git a link", {{"repo", link}}, "", "project_not_primary", std::nullopt},
      {"home", {{"repo", home_}}, "", "project_too_broad", std::nullopt},
      {"above home", {{"repo", above_home}}, "", "project_too_broad", std::nullopt},
      {"root", {{"repo", "/"}}, "", "project_too_broad", std::nullopt},
      {"missing", {{"repo", home_ / "missing"}}, "", "project_unavailable", std::nullopt},
      {"a file", {{"repo", home_ / "file"}}, "", "project_unavailable", std::nullopt},
      {"baseline without a project", {{"baseline", "main"}}, "", "invalid_usage", std::nullopt},
      {"blank baseline", {{"repo", main}, {"baseline", " "}}, "", "invalid_usage", std::nullopt},
      {"baseline", {{"repo", main}, {"baseline", "dev"}}, "", "", main},
  };
  for (const auto& c : cases) {
    // An empty cwd stays in home itself, which is what lets the relative "app" resolve to
    // home/app. The old directory returns at the end of each round.
    ScopedCwd cwd(home_ / c.cwd);
    auto selection = run_agent_workspace_preview(c.options);
    if (c.code.empty()) {
      ASSERT_TRUE(selection.ok()) << c.what << ": " << selection.error().code;
      EXPECT_EQ(selection->project_root, c.project) << c.what;
      EXPECT_EQ(selection->harness, "jcode");
    } else {
      ASSERT_FALSE(selection.ok()) << c.what;
      EXPECT_EQ(selection.error().code, c.code) << c.what;
      // Every refusal in the table counts as a usage error, including those about folders on disk.
      EXPECT_EQ(selection.error().exit_status, kExitUsage) << c.what;
    }
  }
}

// An upward search from home/notes meets the repository in home. It must be passed over, and the
// answer is project_not_found, not the project_too_broad given when home is named directly.
TEST_F(WorkspaceTest, AGitHomeIsNeverTheProjectOfAFolderBelowIt) {
  ASSERT_EQ(git(home_, "init -q ."), 0);
  fs::create_directories(home_ / "notes");
  ScopedCwd cwd(home_ / "notes");
  auto selection = run_agent_workspace_preview({{"current-project", "true"}});
  ASSERT_FALSE(selection.ok());
  EXPECT_EQ(selection.error().code, "project_not_found");
}

// Compares the whole text, which fixes the member order, the null workspace_access and the absence
// of project_root for a standalone workspace.
TEST_F(WorkspaceTest, PreviewObjects) {
  const fs::path main = project("app");
  auto standalone = run_agent_workspace_command({});
  ASSERT_TRUE(standalone.ok());
  EXPECT_EQ(standalone->dump(),
            R"({"preview":true,"workspace_access":null,"workspace_mode":"standalone",)"
            R"("workspace_summary":"Separate empty workspace. No files from this folder are )"
            R"(included. Linux Jcode does not support file access."})");
  auto with_project = run_agent_workspace_command({{"repo", main}});
  ASSERT_TRUE(with_project.ok());
  EXPECT_EQ(with_project->dump(),
            R"({"preview":true,"project_root":")" + main.string() +
                R"(","workspace_access":null,"workspace_mode":"project",)"
                R"("workspace_summary":"Separate copy of the project's committed files. Linux )"
                R"(Jcode does not support file access."})");
}

TEST_F(WorkspaceTest, TheSeparateWorkspaceIsMadeOnceAndReused) {
  auto first = create_separate_workspace(owner(), state_);
  ASSERT_TRUE(first.ok()) << first.error().code;
  // Derived again here from the four owner fields in their declared order, so a change in how the
  // folder name is formed fails the test.
  const std::string id =
      ipc::derive_local_id("https://api.tolve.example", "usr_1", "topic_1", "scout");
  EXPECT_EQ(*first, (repositories() / id).string());
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The format prints author and subject on two lines per commit, so this text also proves that
  // main has exactly one commit.
  EXPECT_EQ(git_text(*first, "log --format=%an%n%s main"),
            "TOLVE\nStart a separate TOLVE workspace\n");
  // An empty listing means an empty tree here, since the log above has shown that main can be
  // read.
  EXPECT_EQ(git_text(*first, "ls-tree main"), "");
  const std::string head = git_text(*first, "rev-parse main");

  auto again = create_separate_workspace(owner(), state_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(git_text(*first, "rev-parse main"), head);
  EXPECT_TRUE(leftovers().empty());

  auto other_topic = create_separate_workspace(owner("topic_2"), state_);
  ASSERT_TRUE(other_topic.ok());
  EXPECT_NE(*other_topic, *first);
}

// Each case damages a finished workspace, then asks for it again. The second call must refuse and
// must not repair, replace or remove the folder.
TEST_F(WorkspaceTest, AChangedStartingPointIsRefusedAndLeftAlone) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"a file on main",
       [](const fs::path& dir) {
         std::ofstream(dir / "added") << "x";
         // A failing ASSERT leaves only this lambda; the test itself goes on with the folder as it
         // is.
         ASSERT_EQ(git(dir, "add added"), 0);
         ASSERT_EQ(git(dir, "commit -q -m more"), 0);
       }},
      {"no main", [](const fs::path& dir) { ASSERT_EQ(git(dir, "branch -q -m main other"), 0); }},
      {"no .git", [](const fs::path& dir) { fs::rename(dir / ".git", dir / "git-moved"); }},
      {".git a file",
       [](const fs::path& dir) {
         // Git follows such a pointer file and would still find the repository, so the refusal has
         // to come from .git not being a real directory.
         fs::rename(dir / ".git", dir / "git-moved");
         std::ofstream(dir / ".git") << "gitdir: git-moved\n";
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new topic for each case, topic_change_0 to topic_change_3, keeps the damage of one case
    // out of the next.
    const WorkspaceOwner who = owner("topic_change_" + std::to_string(n++));
    auto made = create_separate_workspace(who, state_);
    ASSERT_TRUE(made.ok()) << c.what;
    c.change(*made);
    // Taken after the damage, so it covers the second call alone. A folder's time moves when an
    // entry directly in it is added, removed or renamed, not when something deeper changes.
    const auto before = fs::last_write_time(*made);
    auto checked = create_separate_workspace(who, state_);
    ASSERT_FALSE(checked.ok()) << c.what;
    EXPECT_EQ(checked.error().code, "workspace_baseline_changed") << c.what;
    EXPECT_EQ(checked.error().exit_status, kExitFailure);
    EXPECT_EQ(fs::last_write_time(*made), before) << c.what;
    EXPECT_TRUE(fs::exists(*made)) << c.what;
  }
}

// Covers overlap in all three directions, state folder inside, equal to and around the
// repositories folder, and then paths that are relative, too broad or absent.
TEST_F(WorkspaceTest, StorageThatCannotServe) {
  const fs::path inside = repositories() / "state";
  const struct {
    const char* what;
    std::optional<std::string> config;
    fs::path state;
    std::string code;
  } cases[] = {
      {"state dir inside", config_.string(), inside, "workspace_storage_overlap"},
      {"state dir is it", config_.string(), repositories(), "workspace_storage_overlap"},
      {"state dir contains it", config_.string(), config_, "workspace_storage_overlap"},
      {"relative config", std::string("config"), state_, "workspace_storage_unavailable"},
      {"root config", std::string("/"), state_, "workspace_storage_unavailable"},
      {"missing config", (home_ / "absent").string(), state_, "workspace_storage_unavailable"},
      {"missing state", config_.string(), home_ / "absent", "workspace_storage_unavailable"},
  };
  // Made beforehand so that the overlap cases name folders that exist. The chmod follows because
  // create_directories leaves the mode to the umask.
  fs::create_directories(inside);
  ::chmod(repositories().c_str(), 0700);
  for (const auto& c : cases) {
    // Overrides the value set by the fixture for one round and then puts it back.
    ScopedEnv config("BRACKWEN_CONFIG_DIR", c.config);
    auto made = create_separate_workspace(owner(), c.state);
    ASSERT_FALSE(made.ok()) << c.what;
    EXPECT_EQ(made.error().code, c.code) << c.what;
  }
  // Refusing a missing folder must not create it. The single entry counted below is the "state"
  // folder made above.
  EXPECT_FALSE(fs::exists(home_ / "absent"));
  // Nothing was made on the way to a refusal.
  EXPECT_EQ(std::distance(fs::directory_iterator(repositories()), fs::directory_iterator()), 1);
}

TEST_F(WorkspaceTest, AFailingGitStepLeavesNothingBehind) {
  const fs::path printing = root_ / "printing-git";
  std::ofstream(printing) << "#!/bin/sh\necho noise\n";
  ::chmod(printing.c_str(), 0700);
  const std::string program = printing.string();
  // The array holds a view into program, which therefore has to stay unchanged until the call has
  // returned.
  const std::array<std::string_view, 1> candidates = {program};
  auto made = create_separate_workspace(owner(), state_, WorkspaceGit{candidates});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code, "workspace_init_failed");
  EXPECT_TRUE(leftovers().empty());
  // Zero entries means that neither a half-built folder nor the final one is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(repositories()), fs::directory_iterator()), 0);
}

TEST_F(WorkspaceTest, ARunThatLosesTheRaceUsesTheWinnersWorkspace) {
  // Another run's finished workspace appears while this one builds its own.
  auto winner = create_separate_workspace(owner("topic_w"), state_);
  ASSERT_TRUE(winner.ok());
  const std::string id =
      ipc::derive_local_id("https://api.tolve.example", "usr_1", "topic_r", "scout");
  // The target path is worked out in advance because the script below has to fill it during the
  // run.
  const fs::path target = repositories() / id;
  const fs::path racing = root_ / "racing-git";
  // Passes each command to the real Git and hands on its failure status. After a command
  // containing "commit" it copies the finished workspace to the target, so the target appears once
  // building has begun but before the result is moved in. cp -a keeps the modes, among them the
  // private 0700 of the folder.
  std::ofstream(racing) << "#!/bin/sh\n/usr/bin/git \"$@\" || exit $?\n"
                        << "case \"$*\" in *commit*) cp -a '" << *winner << "' '" << target.string()
                        << "';; esac\n";
  ::chmod(racing.c_str(), 0700);
  const std::string program = racing.string();
  const std::array<std::string_view, 1> candidates = {program};
  auto loser = create_separate_workspace(owner("topic_r"), state_, WorkspaceGit{candidates});
  ASSERT_TRUE(loser.ok()) << loser.error().code;
  EXPECT_EQ(*loser, target.string());
  EXPECT_EQ(git_text(target, "rev-parse main"), git_text(*winner, "rev-parse main"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WorkspaceTest, RacingCreatorsAgreeOnOneWorkspace) {
  constexpr int kRunners = 4;
  // Each slot starts as a failure, so a thread that stored nothing would be noticed below.
  std::vector<Result<std::string, CliError>> results(kRunners, fail(workspace_storage_error()));
  std::vector<std::thread> runners;
  for (int i = 0; i < kRunners; ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes only its own
    // element and the vector is not resized, so no lock is needed.
    runners.emplace_back([&, i] { results[i] = create_separate_workspace(owner(), state_); });
  }
  // Joining comes before any result is read; it is what makes the writes of the threads visible
  // here.
  for (auto& runner : runners) runner.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.ok()) << result.error().code;
    EXPECT_EQ(*result, *results.front());
  }
  EXPECT_TRUE(leftovers().empty());
  // One commit shows that the runs did not each add a starting commit to the shared repository.
  EXPECT_EQ(git_text(*results.front(), "rev-list --count main"), "1\n");
}

}  // namespace
}  // namespace brackwen::cli
