/*
 * Shapes Git repositories with real Git commands and compares what the checks say of them. Two
 * tables share one runner, which gives each case a fresh fixture and compares block codes. A case
 * with an empty baseline goes through the source head first, and the branch found there feeds the
 * project check; a case with a baseline reaches the project check directly, so that entry has to
 * refuse by itself. The last two tests call one check each and compare the whole message, prefix
 * included.
 */
#include "worker/worktree/source_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "testing/worker/test_repo.h"

namespace brackwen::worktree {
namespace {

using test::git_ok;
using test::RepoFixture;
using test::write_file;
namespace fs = std::filesystem;

struct Outcome {
  std::optional<BlockCode> block;  // none: success
};

struct Case {
  const char* what;
  // Shapes the fixture; gives the path handed to the checks.
  std::function<fs::path(RepoFixture&)> arrange;
  std::string baseline;  // empty: the source head is asked for
  // An empty optional means the checks must succeed; otherwise the error must carry exactly this
  // code.
  std::optional<BlockCode> expected;
};

// Runs the enrolment's two entries as the management command does: the
// source head when no baseline is given, then the project checks.
void run_enrolment_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepoFixture fixture;
    const std::string path = c.arrange(fixture).string();
    std::string baseline = c.baseline;
    GitResult<void> result;
    // An empty baseline stands for "not given", so a case cannot test an empty branch name.
    if (baseline.empty()) {
      auto head = check_enrollment_source_head(path);
      if (head) {
        EXPECT_EQ(*head, "main");
        baseline = *head;
      } else {
        // A refused head is kept as the result, so the project check below is skipped and the code
        // compared is that of the head read.
        result = fail(std::move(head).error());
      }
    }
    if (result.ok()) result = check_enrollment_project(path, baseline);
    if (!c.expected) {
      EXPECT_TRUE(result.ok()) << result.error().describe();
    } else {
      // Leaves the function on an unexpected success, because there would be no error to read; the
      // rest of the table is then not run.
      ASSERT_FALSE(result.ok());
      // Both sides are optionals, so an error without a block code fails here too.
      EXPECT_EQ(result.error().block, c.expected) << result.error().describe();
      EXPECT_TRUE(result.error().message.starts_with(kBlockedPrefix));
    }
  }
}

TEST(EnrolmentChecks, RefuseARepositoryOrBaselineOfTheWrongShape) {
  run_enrolment_cases({
      {"primary checkout", [](RepoFixture& f) { return f.project(); }, "", std::nullopt},
      {"primary checkout, given baseline", [](RepoFixture& f) { return f.project(); }, "main",
       std::nullopt},
      {"primary with a .git file",
       [](RepoFixture& f) {
         const fs::path p = f.root() / "separate";
         fs::create_directories(p);
         // The Git directory goes to separate.git and the project keeps a .git file naming it.
         // That is still a primary checkout, so a .git file alone must not lead to a refusal.
         git_ok(p, {"init", "-q", "--separate-git-dir", (f.root() / "separate.git").string()});
         f.commit("b.txt", "b\n", p);
         return p;
       },
       "", std::nullopt},
      {"linked checkout",
       [](RepoFixture& f) {
         // Without a branch argument Git creates one named after the directory, here "linked". The
         // runner accepts only "main" as a head, so the case passes only if the head read itself
         // refuses the checkout.
         git_ok(f.project(), {"worktree", "add", "-q", (f.root() / "linked").string()});
         return f.root() / "linked";
       },
       "", BlockCode::kRepoNotPrimary},
      {"subdirectory",
       [](RepoFixture& f) {
         f.commit("sub/c.txt", "c\n");
         return f.project() / "sub";
       },
       "main", BlockCode::kRepoNotPrimary},
      {"bare repository",
       [](RepoFixture& f) {
         git_ok(f.root(), {"clone", "-q", "--bare", f.project().string(), "bare.git"});
         return f.root() / "bare.git";
       },
       "main", BlockCode::kRepoNotPrimary},
      {"core.worktree elsewhere",
       [](RepoFixture& f) {
         fs::create_directories(f.root() / "elsewhere");
         // Git now takes the other directory as the work tree, though the path handed over still
         // holds .git.
         git_ok(f.project(), {"config", "core.worktree", (f.root() / "elsewhere").string()});
         return f.project();
       },
       "main", BlockCode::kRepoNotPrimary},
      {"detached HEAD",
       [](RepoFixture& f) {
         // HEAD then holds a commit id and names no branch, so the head read has nothing to
         // return.
         git_ok(f.project(), {"checkout", "-q", "--detach"});
         return f.project();
       },
       "", BlockCode::kBaselineInvalid},
      {"symbolic ref as baseline",
       [](RepoFixture& f) {
         // The alias resolves to the same commit as main, so comparing commits would not tell them
         // apart; the refusal rests on the ref being symbolic.
         git_ok(f.project(), {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
         return f.project();
       },
       "alias", BlockCode::kBaselineInvalid},
      {"annotated tag as baseline",
       [](RepoFixture& f) {
         // An annotated tag is an object of its own, so rev-parse gives the tag's id. The branch
         // written below reaches a commit only through that tag.
         git_ok(f.project(), {"tag", "-a", "-m", "t", "v1"});
         // Git refuses to point a branch at a tag itself; the ref file can.
         write_file(f.project() / ".git" / "refs" / "heads" / "tagged",
                    git_ok(f.project(), {"rev-parse", "v1"}) + "\n");
         return f.project();
       },
       "tagged", BlockCode::kBaselineInvalid},
      {"missing branch", [](RepoFixture& f) { return f.project(); }, "nope",
       BlockCode::kBaselineInvalid},
      {"branch name Git refuses", [](RepoFixture& f) { return f.project(); }, "a..b",
       BlockCode::kBaselineInvalid},
      {"unborn branch",
       [](RepoFixture& f) {
         const fs::path p = f.root() / "fresh";
         fs::create_directories(p);
         // HEAD names a branch that has no ref yet. This must give a different code from the
         // missing branch "nope" above.
         git_ok(p, {"init", "-q"});
         return p;
       },
       "", BlockCode::kBaselineNoCommit},
      {"unborn branch, given baseline",
       [](RepoFixture& f) {
         const fs::path p = f.root() / "fresh";
         fs::create_directories(p);
         git_ok(p, {"init", "-q"});
         return p;
       },
       "main", BlockCode::kBaselineNoCommit},
  });
}

TEST(EnrolmentChecks, RefuseConfigurationOrContentThatWouldRunOrFetch) {
  const auto config = [](std::string key, std::string value) {
    // Captures copies, since the returned function runs after the parameters are gone.
    return [key, value](RepoFixture& f) {
      git_ok(f.project(), {"config", key, value});
      return f.project();
    };
  };
  const auto included = [](std::string key, std::string value) {
    return [key, value](RepoFixture& f) {
      // The key sits in a file outside the project, whose own configuration holds only
      // include.path; the check must follow includes to find it.
      const fs::path extra = f.root() / "extra.config";
      git_ok(f.root(), {"config", "--file", extra.string(), key, value});
      git_ok(f.project(), {"config", "include.path", extra.string()});
      return f.project();
    };
  };
  run_enrolment_cases({
      {"filter", config("filter.lfs.smudge", "cat"), "main", BlockCode::kRepoUnsupported},
      {"promisor remote", config("remote.origin.promisor", "true"), "main",
       BlockCode::kRepoUnsupported},
      {"partial clone", config("extensions.partialclone", "origin"), "main",
       BlockCode::kRepoUnsupported},
      {"branch merge options", config("branch.main.mergeoptions", "--no-ff"), "main",
       BlockCode::kRepoUnsupported},
      {"hook command", config("hook.x.command", "touch /tmp/x"), "main",
       BlockCode::kRepoUnsupported},
      {"hook command through include.path", included("hook.x.command", "touch /tmp/x"), "main",
       BlockCode::kRepoUnsupported},
      {"filter through include.path", included("filter.x.clean", "cat"), "main",
       BlockCode::kRepoUnsupported},
      {"core.hooksPath is allowed", config("core.hooksPath", "/tmp"), "main", std::nullopt},
      {"gitlink",
       [](RepoFixture& f) {
         const std::string head = f.head(f.project());
         // Puts a commit entry in the index without any .gitmodules file, so the refusal must come
         // from the tree. The commit below is needed to carry the entry from the index into the
         // branch.
         git_ok(f.project(), {"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"});
         git_ok(f.project(), {"commit", "-q", "-m", "gitlink"});
         return f.project();
       },
       "main", BlockCode::kRepoUnsupported},
  });
}

TEST(EnrolmentChecks, ProjectPathMustBeAbsoluteAndValid) {
  // The second path does start with "/", so only its line feed can cause the refusal.
  for (const char* path : {"relative/project", "/tmp/a\nb", ""}) {
    auto result = check_enrollment_project(path, "main");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              std::string(kBlockedPrefix) + "project path must be absolute and valid");
  }
}

TEST(PlainWorkspace, RefusesADirectoryBelowAnyGitEntry) {
  RepoFixture fixture;
  const fs::path below_file = fixture.root() / "outer" / "state";
  fs::create_directories(below_file);
  // The target does not exist, so Git could not open this as a repository; the entry's presence in
  // a parent directory must be enough.
  write_file(fixture.root() / "outer" / ".git", "gitdir: /nowhere\n");
  const fs::path plain = fixture.root() / "plain";
  fs::create_directories(plain);
  struct Case {
    fs::path path;
    // Null when the directory must be accepted.
    const char* detail;
  };
  const Case cases[] = {
      {below_file, "plain workspace or checkout parent is inside a Git repository"},
      {fixture.project() / "sub", "plain workspace or checkout parent is inside a Git repository"},
      {plain, nullptr},
  };
  // The table above holds only paths, so creating the directory here, before the loop, is early
  // enough.
  fs::create_directories(fixture.project() / "sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto result = check_plain_workspace(kDefaultGitContext, c.path.string());
    if (c.detail == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error().describe();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, std::string(kBlockedPrefix) + c.detail);
    }
  }
}

}  // namespace
}  // namespace brackwen::worktree
