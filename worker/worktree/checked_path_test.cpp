/*
 * Covers the path rule, the resolving of gitdir values, reads of small pinned files and the
 * overlap test. The first two work on text alone, while the others create real files and
 * directories under a temporary directory. Each test walks a table, and a row without an expected
 * value stands for a refusal.
 */
#include "worker/worktree/checked_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"
#include "worker/worktree/linked_checkout.h"

namespace brackwen::worktree {
namespace {

namespace fs = std::filesystem;

TEST(PathRule, AcceptsPlainAbsolutePathsOnly) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The C1 row is the two-byte form of U+0085, so it fails only if the rule looks at decoded
  // characters.
  const Case cases[] = {
      {"/home/user/project", true},
      {"/home//user/project/", true},  // doubled and trailing separators are skipped
      {"/", true},
      {"/home/user/con", true},  // names reserved elsewhere are ordinary here
      {"/home/user/name.", true},
      {"/home/ü/project", true},
      {"relative/project", false},
      {"", false},
      {"/home/./project", false},
      {"/home/../project", false},
      {"/home/a\\b", false},
      {std::string("/home/a\tb"), false},
      {"/home/a\x7f", false},
      {"/home/a\xc2\x85", false},  // C1
      {"/home/\xff", false},       // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = check_local_drive_path(c.path);
    EXPECT_EQ(result.ok(), c.ok);
    // A refusal must also carry the one shared message, whichever part of the rule was broken.
    if (!c.ok) {
      EXPECT_EQ(result.error().message,
                std::string(kBlockedPrefix) + "workspace or Git path is not a local drive path");
    }
  }
  EXPECT_EQ(*to_git_path("/home//user/project/"), "/home/user/project");
  EXPECT_EQ(*to_git_path("/"), "/");
}

TEST(GitdirValue, ResolvesAbsoluteAndLeadingRelativeValuesOnly) {
  struct Case {
    std::string value;
    std::optional<std::string> resolved;
  };
  const std::string base = "/repo/.git/worktrees/w";
  // The base has four names: "../.." drops w and worktrees and leaves "/repo/.git", while six
  // steps up would pass the root. Leading "." and ".." segments are resolved, but after a name, or
  // in an absolute value, ".." is refused.
  const Case cases[] = {
      {"/repo/.git", "/repo/.git"},
      {"../..", "/repo/.git"},
      {"./../../x", "/repo/.git/x"},
      {"gitdir", "/repo/.git/worktrees/w/gitdir"},
      {"../../../../../..", std::nullopt},  // above the root
      {"a/../b", std::nullopt},             // ".." after a name
      {"a//b", std::nullopt},
      {"", std::nullopt},
      {"..\\..", std::nullopt},  // Git on Linux never writes a backslash
      {"/repo/../x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto result = resolve_gitdir_value(base, c.value);
    if (c.resolved) {
      ASSERT_TRUE(result.ok()) << result.error().describe();
      EXPECT_EQ(*result, *c.resolved);
    } else {
      EXPECT_FALSE(result.ok());
    }
  }
}

TEST(PinnedSmallFile, ReadsUpTo8192BytesLessOneLineEnd) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> read;
  };
  // The last two rows sit on either side of the limit, 8192 and 8193 bytes. The second row shows
  // that a single line end is removed, not all of them.
  const Case cases[] = {
      {"x\r\n", "x"},
      {"x\n\n", "x\n"},
      {"x", "x"},
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8193, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path() / "f";
    // The temporary stream is destroyed at the end of this statement, so the content is written
    // out before the file is opened below.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto pinned = open_pinned_file(file.string());
    // Opening succeeds for the oversized file too; only the read refuses it.
    ASSERT_TRUE(pinned.ok()) << pinned.error().describe();
    auto read = read_pinned_small_file(*pinned);
    if (c.read) {
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, std::string(kBlockedPrefix) + std::string(kNotRegistered));
    }
  }
}

TEST(CheckoutOverlap, FindsACheckoutInsideAboveOrAtTheSource) {
  testing::TempDir dir;
  const fs::path source = dir.path() / "src";
  fs::create_directories(source / "inner");
  struct Case {
    fs::path checkout;
    bool overlaps;
  };
  // Each row settles at a different point. The first has a parent inside the source, so "co" need
  // not exist. The source itself has an outside parent and is caught by the reverse test, which
  // counts a directory as containing itself. The temporary directory lies above the source, and
  // the sibling was not created, so it counts as absent.
  const Case cases[] = {
      {source / "inner" / "co", true},
      {source, true},
      {dir.path(), true},
      {dir.path() / "sibling", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checkout.string());
    auto result = checkout_overlaps_source(source.string(), c.checkout.string());
    ASSERT_TRUE(result.ok()) << result.error().describe();
    EXPECT_EQ(*result, c.overlaps);
  }
}

}  // namespace
}  // namespace brackwen::worktree
