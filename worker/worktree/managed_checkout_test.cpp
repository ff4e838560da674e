/*
 * Runs creation, verification and synchronisation of a managed checkout against real Git
 * repositories and compares results, error texts and what is left on disk. Creation tests start
 * from a bare RepoFixture and call create_managed_checkout, while sync and tamper tests start from
 * CheckoutFixture, where the checkout is already in place. Tables of cases arrange a repository,
 * make one call and compare the message exactly. Refusals are checked for side effects too: HEAD
 * must not move, and nothing may be registered or written elsewhere. A fixture is changed by its
 * case, so table loops that alter one build a new one per row.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <thread>

#include "testing/eventually.h"
#include "testing/worker/test_repo.h"
#include "worker/worktree/checkout_sync.h"
#include "worker/worktree/create_checkout.h"

namespace brackwen::worktree {
namespace {

using test::git_in;
using test::git_ok;
using test::RepoFixture;
using test::write_file;
namespace fs = std::filesystem;

constexpr const char* kBranch = "brackwen/a1-0123456789abcdef0123456789abcdef";

// Blocked errors carry a fixed prefix before their detail, so the tables hold the detail and this
// adds the rest. Comparing the whole message tells one refusal from another; a case that fails for
// the wrong reason does not pass.
std::string blocked_text(std::string_view detail) {
  return std::string(kBlockedPrefix) + std::string(detail);
}

// A fixture with the managed checkout already in place. Git makes it
// directly, as creation leaves it, which is far quicker than creating it
// through all its checks; the creation tests cover those.
struct CheckoutFixture : RepoFixture {
  // The checkout starts on the same commit as main. --no-track leaves the new branch without an
  // upstream, which the first test checks.
  CheckoutFixture() {
    git_ok(project(), {"worktree", "add", "-q", "--no-track", "-b", kBranch, checkout(), "main"});
    // Git creates the directory under the process umask, so the mode is replaced with 0700, the
    // value the first test expects.
    fs::permissions(checkout(), fs::perms::owner_all, fs::perm_options::replace);
    // Taken once, from the project's HEAD. When a case later commits to main this keeps the old
    // id, which is what lets it serve as the previous baseline in the sync cases.
    baseline = head(project());
  }
  // An empty `previous` stands for a first sync. The two paths are kept in named locals so that
  // they outlive the request, whether it refers to them or copies them.
  GitResult<CheckoutSync> sync(std::string_view previous, bool workspace_read = false,
                               const std::atomic<bool>* cancel = nullptr) {
    const std::string source = project().string();
    const std::string workspace = checkout();
    SyncRequest request{source, "main", workspace, kBranch, previous, workspace_read, cancel};
    return sync_managed_checkout(request);
  }
  std::string baseline;
};

// Whether a process that this one started is there (running, or ended and
// not yet reaped); while a sync runs and the test starts nothing, that is the
// sync's Git.
bool child_present() {
  // WNOWAIT leaves an ended child unreaped, so the sync can still collect its exit status. With
  // WNOHANG the call returns 0 at once even if the child is still running; with no child at all it
  // fails with ECHILD, and the result is false.
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Nothing of a creation is left: no directory, no branch, no registration.
void expect_nothing_left(RepoFixture& f) {
  // symlink_status does not follow links, so a dangling link left at the path would count as a
  // leftover too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.checkout())));
  // show-ref answers 1 when the ref is missing. Asking for exactly 1 keeps another failure, such
  // as a broken repository, from passing as a missing branch.
  EXPECT_EQ(
      git_in(f.project(), {"show-ref", "--verify", "--quiet", std::string("refs/heads/") + kBranch})
          .code,
      1);
  // The porcelain listing labels an entry with "worktree" and a space. The hyphenated form
  // therefore skips the label of the primary checkout, which is still listed, and matches a
  // directory name such as worktree-a1.
  EXPECT_EQ(git_ok(f.project(), {"worktree", "list", "--porcelain"}).find("worktree-"),
            std::string::npos);
}

// Pins down the state CheckoutFixture leaves behind. The tamper and sync tests rely on it: their
// refusals mean something only if the untouched checkout is accepted here.
TEST(CreateCheckout, MakesAPrivateCleanLinkedCheckoutOnTheManagedBranchAtTheBaseline) {
  CheckoutFixture f;
  ASSERT_FALSE(f.baseline.empty());
  EXPECT_EQ(f.baseline, f.head(f.project()));
  const fs::path co = f.checkout();
  EXPECT_EQ(git_ok(co, {"symbolic-ref", "HEAD"}), std::string("refs/heads/") + kBranch);
  EXPECT_EQ(f.head(co), f.baseline);
  EXPECT_EQ(git_ok(co, {"status", "--porcelain=v1", "-z"}), "");
  // A linked checkout has its own index, and --git-path resolves to that one. Its presence shows
  // that the checkout was populated and not merely registered.
  EXPECT_TRUE(fs::is_regular_file(git_ok(co, {"rev-parse", "--git-path", "index"})));
  EXPECT_NE(git_in(co, {"rev-parse", "--abbrev-ref", "@{upstream}"}).code, 0);
  EXPECT_EQ(test::read_text(co / "a.txt"), "one\n");
  struct stat st {};
  ASSERT_EQ(::stat(co.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so equality with 0700 also shows
  // that none of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_TRUE(verify_managed_checkout(f.project().string(), "main", f.checkout(), kBranch, false));
  EXPECT_TRUE(check_managed_checkout_paths(f.project().string(), f.checkout()));
  EXPECT_TRUE(read_checkout_head_branch(f.project().string(), "main", f.checkout(), kBranch));
  // Same checkout and same managed branch, with another baseline name: the answer depends on the
  // baseline branch as well.
  EXPECT_FALSE(read_checkout_head_branch(f.project().string(), "other", f.checkout(), kBranch));
}

// A refusal must come with its exact message and block code, and must leave the target path as it
// was, present or absent.
TEST(CreateCheckout, RefusesBeforeMakingAnything) {
  // `arrange` prepares the repository before the call. An empty `checkout_name` selects a
  // directory inside the project. A row that leaves `block` unset requires the error to carry no
  // block code.
  struct Case {
    const char* what;
    std::function<void(RepoFixture&)> arrange;
    std::string checkout_name;
    std::string branch;
    std::string detail;
    std::optional<BlockCode> block = std::nullopt;
  };
  // The first row spells .GIT in capitals, so the name has to be refused in that spelling too.
  // Rows with an unusual branch keep an ordinary path, and rows with an unusual path keep the
  // ordinary branch, so that one thing is wrong at a time.
  const Case cases[] = {
      {.what = "final name .git",
       .arrange = [](RepoFixture&) {},
       .checkout_name = ".GIT",
       .branch = kBranch,
       .detail = std::string(kNotRegistered)},
      {.what = "leftover directory",
       .arrange = [](RepoFixture& f) { fs::create_directories(f.checkout()); },
       .checkout_name = "worktree-a1",
       .branch = kBranch,
       .detail = "new checkout path must not exist"},
      {.what = "managed branch exists",
       .arrange =
           [](RepoFixture& f) {
             git_ok(f.project(), {"branch", kBranch});
           },
       .checkout_name = "worktree-a1",
       .branch = kBranch,
       .detail = "managed branch must not already exist"},
      {.what = "managed branch is a symbolic ref",
       .arrange =
           [](RepoFixture& f) {
             // The symbolic ref points at main, which exists, so the name resolves to a commit
             // although no direct branch was made. It must count as taken.
             git_ok(f.project(),
                    {"symbolic-ref", std::string("refs/heads/") + kBranch, "refs/heads/main"});
           },
       .checkout_name = "worktree-a1",
       .branch = kBranch,
       .detail = "managed branch must not already exist"},
      {.what = "invalid managed branch",
       .arrange = [](RepoFixture&) {},
       .checkout_name = "worktree-a1",
       .branch = "brackwen/-x",
       .detail = "invalid managed branch"},
      {.what = "managed branch is the baseline",
       .arrange = [](RepoFixture&) {},
       .checkout_name = "worktree-a1",
       .branch = "main",
       .detail = "invalid managed branch"},
      {.what = "checkout inside the source",
       .arrange = [](RepoFixture&) {},
       .checkout_name = "",
       .branch = kBranch,
       .detail = "managed checkout must be outside the source repository"},
      {.what = "submodule in the baseline",
       .arrange =
           [](RepoFixture& f) {
             // Mode 160000 marks a gitlink. The project's own HEAD serves as the recorded commit,
             // so the row needs neither a second repository nor a .gitmodules file.
             git_ok(f.project(), {"update-index", "--add", "--cacheinfo",
                                  "160000," + f.head(f.project()) + ",sub"});
             // The submodule check lists the tree of a commit, not the index, so the entry has to
             // be committed to be seen.
             git_ok(f.project(), {"commit", "-q", "-m", "gitlink"});
           },
       .checkout_name = "worktree-a1",
       .branch = kBranch,
       .detail = "managed checkout does not support submodules",
       .block = BlockCode::kRepoUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepoFixture f;
    c.arrange(f);
    const std::string checkout = c.checkout_name.empty() ? (f.project() / "inner").string()
                                                         : (f.state() / c.checkout_name).string();
    // Recorded after `arrange`, because the leftover-directory row creates the path itself. There
    // the directory must survive the refusal; in the other rows the path must still be absent.
    const bool existed = fs::exists(fs::symlink_status(checkout));
    auto made = create_managed_checkout(f.project().string(), "main", checkout, c.branch);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, blocked_text(c.detail)) << made.error().describe();
    EXPECT_EQ(made.error().block, c.block);
    EXPECT_EQ(fs::exists(fs::symlink_status(checkout)), existed);
  }
}

// The failure comes late, while files are being written, after the checkout and its branch have
// been registered. The test therefore covers the undo path, which the early refusals above do not
// reach.
TEST(CreateCheckout, PopulationFailureUndoesTheRegistrationAndWritesNothingOutside) {
  for (const char* entry : {"..", ".git"}) {
    SCOPED_TRACE(entry);
    RepoFixture f;
    // A tree Git would never make: one entry named `entry`, holding a
    // directory with a file that would land outside the checkout. Trees are
    // written in Git's binary form: mode, name, NUL, the raw object id.
    const std::string blob = git_ok(f.project(), {"rev-parse", "HEAD:a.txt"});
    const fs::path inner_spec = f.root() / "inner.txt";
    // An mktree input line holds mode, type and id separated by spaces, then a tab and the name.
    // This inner tree is ordinary; the bad name is in the outer one.
    write_file(inner_spec, "100644 blob " + blob + "\tescaped.txt\n");
    const std::string inner = git_ok(f.project(), {"mktree"}, inner_spec);
    // The NUL is appended as a character, since a string literal would end at it. A tree's mode is
    // stored without a leading zero, hence 40000.
    std::string tree = std::string("40000 ") + entry + '\0';
    // Turns the hexadecimal id into raw bytes, two digits at a time: "1f" becomes the byte 31, and
    // 40 digits become 20 bytes. The bound i + 1 keeps an odd last character from being read as
    // half a pair.
    for (std::size_t i = 0; i + 1 < inner.size(); i += 2) {
      tree += static_cast<char>(std::stoi(inner.substr(i, 2), nullptr, 16));
    }
    const fs::path outer_spec = f.root() / "outer.bin";
    write_file(outer_spec, tree);
    // --literally skips the format checks hash-object makes before writing, which would otherwise
    // stand in the way of such a tree.
    const std::string outer = git_ok(
        f.project(), {"hash-object", "-t", "tree", "--literally", "-w", outer_spec.string()});
    const std::string commit =
        git_ok(f.project(), {"commit-tree", outer, "-p", "HEAD", "-m", "hostile"});
    // update-ref moves main without touching the project's files, so the first attempt to write
    // this tree to disk is the one made by the creation under test.
    git_ok(f.project(), {"update-ref", "refs/heads/main", commit});

    auto made = create_managed_checkout(f.project().string(), "main", f.checkout(), kBranch);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, blocked_text("cannot populate new managed checkout"));
    expect_nothing_left(f);
    // For the entry "..", escaped.txt would resolve into the parent of the checkout. The fixture
    // root is checked as well, one level further up.
    EXPECT_FALSE(fs::exists(f.state() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(f.root() / "escaped.txt"));
  }
}

// The scripts append to one marker file if they run. Its absence at the end covers creation,
// verification and sync together, so a failure does not tell which of them ran a script.
TEST(ManagedCheckout, HostileRepositoryRunsNoHookFilterOrMonitor) {
  RepoFixture f;
  const fs::path marker = f.root() / "marker";
  const std::string touch = "#!/bin/sh\necho ran >> " + marker.string() + "\n";
  const fs::path hooks_dir = f.root() / "hooks";
  // core.hooksPath replaces .git/hooks when it is honoured. Scripts in both places catch a run
  // that follows the setting and one that falls back to the default directory.
  for (const fs::path& dir : {f.project() / ".git" / "hooks", hooks_dir}) {
    for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change",
                             "post-merge", "pre-commit", "pre-merge-commit"}) {
      write_file(dir / hook, touch);
      // Git skips a hook that is not executable; without this step the test would pass for the
      // wrong reason.
      fs::permissions(dir / hook, fs::perms::owner_all);
    }
  }
  write_file(f.root() / "monitor", touch);
  fs::permissions(f.root() / "monitor", fs::perms::owner_all);
  // One repository with the hooks directory set, one with the monitor; the
  // hooks under .git/hooks are there in both.
  git_ok(f.project(), {"config", "core.hooksPath", hooks_dir.string()});
  git_ok(f.project(), {"config", "core.fsmonitor", (f.root() / "monitor").string()});
  ::setenv("GIT_DIR", (f.root() / "nowhere").c_str(), 1);
  ::setenv("GIT_CONFIG_PARAMETERS", "'core.hooksPath'='/tmp'", 1);

  // GIT_DIR now names a directory the test does not create. Success therefore also shows that the
  // inherited variables did not steer the Git commands of the creation.
  auto made = create_managed_checkout(f.project().string(), "main", f.checkout(), kBranch);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  // The variables are cleared before this assertion because a failed ASSERT returns from the test
  // and would leave them set for later tests in the same process.
  ASSERT_TRUE(made.ok()) << made.error().describe();
  // Setting up the test's own commit must not run hooks either.
  git_ok(f.project(), {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "commit",
                       "-q", "--allow-empty", "-m", "next"});
  const std::string next = f.head(f.project());
  ::setenv("GIT_DIR", (f.root() / "nowhere").c_str(), 1);
  // main is one commit past the checkout by now. Full verification must still accept it, since
  // being behind the baseline is what a sync repairs.
  EXPECT_TRUE(verify_managed_checkout(f.project().string(), "main", f.checkout(), kBranch, false));
  const std::string source = f.project().string();
  const std::string workspace = f.checkout();
  // The commit returned by creation is passed as the previous baseline. The sync then has to
  // fast-forward to `next`, a step at which merge and checkout hooks could run.
  auto synced = sync_managed_checkout(SyncRequest{source, "main", workspace, kBranch, *made});
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(synced.ok()) << synced.error().describe();
  EXPECT_EQ(synced->baseline_commit, next);
  EXPECT_FALSE(fs::exists(marker));
}

// Three entry points must refuse the same tampered checkout: verification, the path check and the
// reading of the head branch. Verification is called with its last argument true, the form that
// also tolerates local commits, so the refusals rest on structure.
TEST(ManagedCheckout, TamperedCheckoutIsNotTheRegisteredOne) {
  struct Case {
    const char* what;
    std::function<void(CheckoutFixture&)> tamper;
  };
  // Git names the administrative directory after the last component of the checkout path, here
  // worktree-a1.
  const auto admin = [](CheckoutFixture& f) {
    return f.project() / ".git" / "worktrees" / "worktree-a1";
  };
  const Case cases[] = {
      {".git is a symbolic link",
       [](CheckoutFixture& f) {
         // The content read through the link is unchanged, so the refusal has to come from the
         // kind of the entry.
         const fs::path dotgit = fs::path(f.checkout()) / ".git";
         fs::rename(dotgit, f.root() / "dotgit");
         fs::create_symlink(f.root() / "dotgit", dotgit);
       }},
      {".git is a hard link",
       [](CheckoutFixture& f) {
         // Path, type and content stay as they were. What changes is the link count: the file can
         // now be edited through a name outside the checkout.
         fs::create_hard_link(fs::path(f.checkout()) / ".git", f.root() / "dotgit-link");
       }},
      {"gitdir names another file",
       [admin](CheckoutFixture& f) {
         // The other .git file points back to the same administrative directory, so those two
         // agree with each other. The refusal has to come from comparing the gitdir value with the
         // checkout actually asked about.
         write_file(f.root() / "other" / ".git", "gitdir: " + admin(f).string() + "\n");
         write_file(admin(f) / "gitdir", (f.root() / "other" / ".git").string() + "\n");
       }},
      {"commondir leads elsewhere",
       [admin](CheckoutFixture& f) {
         // A real repository is made, so the row cannot pass merely because the commondir target
         // is missing.
         const fs::path other = f.root() / "other";
         fs::create_directories(other);
         git_ok(other, {"init", "-q"});
         write_file(admin(f) / "commondir", (other / ".git").string() + "\n");
       }},
      {"commondir with a backslash",
       [admin](CheckoutFixture& f) { write_file(admin(f) / "commondir", "..\\..\n"); }},
      {"checkout reached through a symbolic link",
       [](CheckoutFixture& f) {
         // The directory stays whole at its new place and the registered path still leads to it;
         // the link alone is the fault.
         fs::rename(f.checkout(), f.root() / "moved");
         fs::create_symlink(f.root() / "moved", f.checkout());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckoutFixture f;
    // Proves the checkout was accepted before the change, so the later refusals are due to the
    // tampering.
    ASSERT_TRUE(verify_managed_checkout(f.project().string(), "main", f.checkout(), kBranch, true));
    c.tamper(f);
    EXPECT_FALSE(
        verify_managed_checkout(f.project().string(), "main", f.checkout(), kBranch, true).ok());
    EXPECT_FALSE(check_managed_checkout_paths(f.project().string(), f.checkout()).ok());
    EXPECT_FALSE(read_checkout_head_branch(f.project().string(), "main", f.checkout(), kBranch));
  }
}

TEST(ManagedCheckout, VerificationOfContentAndTheRosterAnswer) {
  CheckoutFixture f;
  const std::string source = f.project().string();
  f.commit("local.txt", "mine\n", f.checkout());
  // A local commit ahead of the baseline is a structure the Agent may keep,
  // but not a checkout to reuse as if freshly made.
  EXPECT_TRUE(verify_managed_checkout(source, "main", f.checkout(), kBranch, true));
  // With the last argument false the local commit matters: the same checkout that passed a line
  // earlier is refused.
  auto full = verify_managed_checkout(source, "main", f.checkout(), kBranch, false);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message, blocked_text(kNotRegistered));
  EXPECT_TRUE(read_checkout_head_branch(source, "main", f.checkout(), kBranch));
  // Detaching keeps the commit and drops the branch name, so the head-branch reading has nothing
  // to match against the managed branch.
  git_ok(f.checkout(), {"checkout", "-q", "--detach"});
  EXPECT_FALSE(read_checkout_head_branch(source, "main", f.checkout(), kBranch));
}

// The link leads to the fixture's own state directory, a parent the other tests use. The refusal
// is therefore about the link and not about the place it leads to.
TEST(ManagedCheckout, SymlinkedParentIsRefused) {
  RepoFixture f;
  fs::create_directory_symlink(f.state(), f.root() / "state-link");
  const std::string checkout = (f.root() / "state-link" / "worktree-a1").string();
  auto made = create_managed_checkout(f.project().string(), "main", checkout, kBranch);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message,
            blocked_text("workspace or Git directory must be local NTFS without reparse points"));
  // Looks at the real path under the state directory, where a creation through the link would have
  // landed.
  expect_nothing_left(f);
}

struct SyncCase {
  const char* what;
  // Changes the fixture; gives the previous baseline to pass.
  std::function<std::string(CheckoutFixture&)> arrange;
  std::string detail;  // empty: success
  // On success: whether HEAD ends at the new baseline head.
  bool moves = false;
};

// The sync's decisions, one row each; split in two tests only to keep each
// within its time on a slow machine.
std::vector<SyncCase> sync_cases() {
  // Commits to main in the project and returns the new id. Most rows ignore that id and pass
  // f.baseline, the commit main had before.
  const auto advance = [](CheckoutFixture& f) { return f.commit("b.txt", "two\n"); };
  // The previous baseline is tested for form as well as meaning. Forty letters "a" are well formed
  // but name no object, so Git fails. Sixty-four satisfy is_commit_id too, yet are refused as
  // invalid because ids in this repository have 40 digits.
  return {
      {"first sync of a fresh checkout", [](CheckoutFixture&) { return std::string(); }, ""},
      {"previous equals baseline", [](CheckoutFixture& f) { return f.baseline; }, ""},
      {"previous equals baseline, dirty tree passes untouched",
       [](CheckoutFixture& f) {
         write_file(fs::path(f.checkout()) / "a.txt", "edited\n");
         write_file(fs::path(f.checkout()) / "new.txt", "new\n");
         return f.baseline;
       },
       ""},
      {"baseline moved ahead",
       [advance](CheckoutFixture& f) {
         advance(f);
         return f.baseline;
       },
       "", true},
      {"baseline moved ahead, first sync",
       [advance](CheckoutFixture& f) {
         advance(f);
         return std::string();
       },
       "", true},
      {"local commit, baseline still",
       [](CheckoutFixture& f) {
         f.commit("local.txt", "mine\n", f.checkout());
         return f.baseline;
       },
       ""},
      {"local commit, baseline moved",
       [advance](CheckoutFixture& f) {
         // Both sides gain one commit on top of the old baseline, so neither contains the other
         // and no fast-forward exists.
         f.commit("local.txt", "mine\n", f.checkout());
         advance(f);
         return f.baseline;
       },
       "managed branch diverged from its baseline"},
      {"baseline moved backward",
       [advance](CheckoutFixture& f) {
         const std::string first = f.baseline;
         const std::string second = advance(f);
         // The checkout must contain `second`; otherwise the row could be refused because the
         // branch lacks its previous baseline, which is another case. After main returns to
         // `first`, the previous baseline is ahead of the present one.
         git_ok(f.checkout(), {"merge", "-q", "--ff-only", second});
         git_ok(f.project(), {"update-ref", "refs/heads/main", first});
         return second;
       },
       "managed baseline moved backward or diverged"},
      {"previous baseline not in the branch",
       [](CheckoutFixture& f) {
         git_ok(f.project(), {"checkout", "-q", "-b", "side"});
         const std::string side = f.commit("side.txt", "s\n");
         // Back to main, so the source is in its usual state and `side` is a real commit that the
         // managed branch does not contain.
         git_ok(f.project(), {"checkout", "-q", "main"});
         return side;
       },
       "managed branch no longer contains its previous baseline"},
      {"previous baseline names no object", [](CheckoutFixture&) { return std::string(40, 'a'); },
       std::string(kGitFailed)},
      {"previous baseline of 39 characters",
       [](CheckoutFixture& f) { return f.baseline.substr(1); }, "invalid previous baseline"},
      {"previous baseline with an upper-case letter",
       [](CheckoutFixture& f) { return "A" + f.baseline.substr(1); }, "invalid previous baseline"},
      {"previous baseline of the other length",
       [](CheckoutFixture&) { return std::string(64, 'a'); }, "invalid previous baseline"},
      {"dirty tree, baseline moved",
       [advance](CheckoutFixture& f) {
         // The edit is to a.txt while main gains b.txt, so Git alone could fast-forward without
         // conflict. The refusal comes from the rule that a checkout with changes is not moved.
         write_file(fs::path(f.checkout()) / "a.txt", "edited\n");
         advance(f);
         return f.baseline;
       },
       "managed checkout has tracked or untracked changes"},
      {"untracked file, baseline moved",
       [advance](CheckoutFixture& f) {
         write_file(fs::path(f.checkout()) / "new.txt", "new\n");
         advance(f);
         return f.baseline;
       },
       "managed checkout has tracked or untracked changes"},
      {"ignored file in the way",
       [](CheckoutFixture& f) {
         f.commit("b.txt", "two\n");
         // The exclude file belongs to the common Git directory and so covers the linked checkout.
         // Its b.txt does not show as a change, and the refusal comes from the fast-forward
         // instead. The commit comes first because git add refuses an ignored path.
         write_file(f.project() / ".git" / "info" / "exclude", "b.txt\n");
         write_file(fs::path(f.checkout()) / "b.txt", "mine\n");
         return f.baseline;
       },
       "fast-forward refused; check ignored files and Git state"},
      {"pending merge",
       [advance](CheckoutFixture& f) {
         // A linked checkout keeps its merge state in its own administrative directory, not in the
         // project's .git. The absolute form makes the path usable from the test's working
         // directory.
         const std::string admin =
             git_ok(f.checkout(), {"rev-parse", "--path-format=absolute", "--git-dir"});
         write_file(fs::path(admin) / "MERGE_HEAD", f.baseline + "\n");
         advance(f);
         return f.baseline;
       },
       "managed checkout has a pending Git operation"},
      {"detached checkout",
       [](CheckoutFixture& f) {
         git_ok(f.checkout(), {"checkout", "-q", "--detach"});
         return f.baseline;
       },
       std::string(kNotRegistered)},
  };
}

void run_sync_cases(bool refusals) {
  for (const SyncCase& c : sync_cases()) {
    // Skips rows of the other kind. With `refusals` false, a row that has a detail gives false ==
    // false and is passed over, while a success row gives true == false and runs.
    if (c.detail.empty() == refusals) continue;
    SCOPED_TRACE(c.what);
    CheckoutFixture f;
    const std::string previous = c.arrange(f);
    // Both heads are read after `arrange`, which may itself commit, merge or move main. What is
    // measured is the effect of the sync alone.
    const std::string head_before = f.head(f.checkout());
    const std::string baseline_now = f.head(f.project());
    auto synced = f.sync(previous);
    if (c.detail.empty()) {
      ASSERT_TRUE(synced.ok()) << synced.error().describe();
      // The answer is the head of main even if the checkout stays put or is ahead with a local
      // commit.
      EXPECT_EQ(synced->baseline_commit, baseline_now);
      EXPECT_FALSE(synced->identity.has_value());
      EXPECT_EQ(f.head(f.checkout()), c.moves ? baseline_now : head_before);
    } else {
      ASSERT_FALSE(synced.ok());
      EXPECT_EQ(synced.error().message, blocked_text(c.detail)) << synced.error().describe();
      EXPECT_EQ(f.head(f.checkout()), head_before);
    }
  }
}

TEST(SyncCheckout, KeepsOrFastForwardsTheCheckout) { run_sync_cases(false); }

TEST(SyncCheckout, RefusesWithoutChangingTheCheckout) { run_sync_cases(true); }

TEST(SyncCheckout, WorkspaceReadAnswersWithTheCheckoutIdentity) {
  CheckoutFixture f;
  // The local commit makes the checkout's head differ from the baseline, so the identity cannot
  // pass by reporting the baseline.
  const std::string local = f.commit("local.txt", "mine\n", f.checkout());
  auto synced = f.sync(f.baseline, true);
  ASSERT_TRUE(synced.ok()) << synced.error().describe();
  ASSERT_TRUE(synced->identity.has_value());
  EXPECT_EQ(synced->identity->head, local);
  EXPECT_EQ(synced->identity->path, f.checkout());
  // The common directory is the primary .git, not the administrative directory of this checkout.
  EXPECT_EQ(synced->identity->common_dir.path, (f.project() / ".git").string());
}

// A plain workspace is a directory without Git: the baseline branch, managed branch and previous
// baseline are passed empty. It is accepted when source and workspace are the same directory and
// workspace-read is off.
TEST(SyncCheckout, PlainWorkspace) {
  RepoFixture f;
  const fs::path plain = f.root() / "plain";
  fs::create_directories(plain);
  const std::string source = plain.string();
  const std::string other = f.state().string();
  struct Case {
    std::string workspace;
    bool workspace_read;
    std::string detail;
  };
  const Case cases[] = {
      {source, false, ""},
      {source, true, "workspace-read requires a committed managed checkout"},
      {other, false, "plain workspace must use its registered directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workspace);
    auto synced =
        sync_managed_checkout(SyncRequest{source, "", c.workspace, "", "", c.workspace_read});
    if (c.detail.empty()) {
      ASSERT_TRUE(synced.ok()) << synced.error().describe();
      EXPECT_EQ(synced->baseline_commit, "");
    } else {
      ASSERT_FALSE(synced.ok());
      EXPECT_EQ(synced.error().message, blocked_text(c.detail));
    }
  }
}

TEST(SyncCheckout, CancelBeforeAndDuringTheSync) {
  CheckoutFixture f;
  // Gives the sync something to do. An uncancelled run would move HEAD, so an unchanged HEAD at
  // the end is evidence that cancelling stopped it.
  f.commit("b.txt", "two\n");
  const std::string head_before = f.head(f.checkout());
  const WorktreeError cancelled{ipc::IoKind::kInterrupted, std::string(kCancelled), {}};
  std::atomic<bool> cancel = true;
  auto before = f.sync(f.baseline, false, &cancel);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), cancelled);

  cancel = false;
  // A child left from earlier would make the canceller fire at once, before the sync had started
  // its Git.
  ASSERT_FALSE(child_present());
  // Cancelled once the sync runs its first Git command.
  std::thread canceller([&] {
    ::brackwen::testing::eventually(child_present, std::chrono::seconds(10),
                                    std::chrono::microseconds(200));
    // Set even if the wait ends without having seen a child.
    cancel = true;
  });
  auto during = f.sync(f.baseline, false, &cancel);
  // Joined before the assertions, since a failed ASSERT would return while the thread is joinable,
  // and destroying such a std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error(), cancelled);
  EXPECT_EQ(f.head(f.checkout()), head_before);
}

}  // namespace
}  // namespace brackwen::worktree
