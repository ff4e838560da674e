#include "worker/worktree/interrupted_checkout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "testing/worker/test_repo.h"
#include "worker/worktree/checkout_sync.h"

namespace brackwen::worktree {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTakenUpBranch = "brackwen/a1-00112233445566778899aabbccddeeff";

// A finishing of a registered checkout can itself be cut short, after it
// wrote the index of the checkout's commit and before all the files; the
// next one goes on from there. An index someone changed, with a lock beside
// it, is not a creation's: both stay as they are.
TEST(InterruptedCheckout, AFinishingCutShortIsFinishedByTheNext) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& checkout, const fs::path& admin)> leave;
    TakenUp want;
  };
  const Case cases[] = {
      {"index of the commit, no files", [](const fs::path&, const fs::path&) {},
       TakenUp::kFinished},
      {"index of the commit, one file, a stale lock",
       [](const fs::path& checkout, const fs::path& admin) {
         test::write_file(checkout / "a.txt", "one\n");
         test::write_file(admin / "index.lock", "");
       },
       TakenUp::kFinished},
      {"a change staged, a lock",
       [](const fs::path& checkout, const fs::path& admin) {
         test::write_file(checkout / "a.txt", "mine\n");
         test::git_ok(checkout, {"add", "--", "a.txt"});
         test::write_file(admin / "index.lock", "");
       },
       TakenUp::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::RepoFixture repo;
    const fs::path checkout = repo.checkout();
    test::git_ok(repo.project(), {"worktree", "add", "-q", "--no-checkout", "--no-track", "-b",
                                  kTakenUpBranch, checkout.string(), "main"});
    fs::permissions(checkout, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path admin = repo.project() / ".git" / "worktrees" / checkout.filename();
    test::git_ok(checkout, {"read-tree", "main"});
    c.leave(checkout, admin);

    auto taken = take_up_interrupted_checkout(kDefaultGitContext, repo.project().string(), "main",
                                              checkout.string(), kTakenUpBranch);
    ASSERT_TRUE(taken.ok()) << taken.error().message;
    EXPECT_EQ(*taken, c.want);
    if (c.want == TakenUp::kFinished) {
      EXPECT_TRUE(verify_managed_checkout(repo.project().string(), "main", checkout.string(),
                                          kTakenUpBranch, false)
                      .ok());
      EXPECT_EQ(test::read_text(checkout / "a.txt"), "one\n");
    } else {
      EXPECT_TRUE(fs::exists(admin / "index.lock"));
      EXPECT_EQ(test::read_text(checkout / "a.txt"), "mine\n");
      EXPECT_NE(test::git_in(checkout, {"diff", "--cached", "--quiet"}).code, 0);
    }
  }
}

}  // namespace
}  // namespace brackwen::worktree
