/*
 * Table-driven tests that build a small tree in a temporary directory, then check which paths the
 * open functions accept and which error kind each refusal carries. The directory test compares an
 * opened handle's identity with what stat reports for the same path. The file test first opens the
 * temporary directory itself, since files are opened by name relative to that handle.
 */
#include "local-ipc/platform/checked_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/temp_dir.h"

namespace brackwen::ipc {
namespace {

namespace fs = std::filesystem;

TEST(CheckedDir, OpensOnlyDirectoriesReachedWithoutLinks) {
  ::brackwen::testing::TempDir dir;
  const fs::path real = dir.path() / "real" / "inner";
  fs::create_directories(real);
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  std::ofstream(dir.path() / "file") << "x";
  const fs::path open_to_all = dir.path() / "open";
  fs::create_directories(open_to_all / "below");
  // Replacing the mode with 0777 leaves no sticky bit, so anyone could rename entries here. The
  // case for "below" thus expects refusal because of its parent, not its own mode.
  fs::permissions(open_to_all, fs::perms::all, fs::perm_options::replace);

  struct Case {
    fs::path path;
    std::optional<IoKind> error;  // none: opens
  };
  // Joining paths with / does not normalize them, so "." and ".." reach the function as written.
  // real/../real leads back to an accepted directory and must still be refused.
  const Case cases[] = {
      {real, std::nullopt},
      {dir.path() / "real" / "." / "inner/", std::nullopt},
      {"/", std::nullopt},
      {dir.path() / "missing", IoKind::kNotFound},
      {dir.path() / "link" / "inner", IoKind::kPermissionDenied},
      {dir.path() / "link", IoKind::kPermissionDenied},
      {dir.path() / "file", IoKind::kPermissionDenied},
      {dir.path() / "real" / ".." / "real", IoKind::kPermissionDenied},
      {open_to_all / "below", IoKind::kPermissionDenied},
      {"relative", IoKind::kPermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto opened = open_checked_dir(c.path);
    if (!c.error) {
      ASSERT_TRUE(opened.ok()) << opened.error().describe();
      struct stat st {};
      ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
      EXPECT_EQ(opened->id(), file_id_of(st));
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().kind, *c.error) << opened.error().describe();
    }
  }
  EXPECT_EQ(open_checked_dir(real)->path(), real.string());
}

TEST(CheckedDir, PinnableFilesAreSingleLinkRegularFilesNobodyElseMayWrite) {
  ::brackwen::testing::TempDir dir;
  auto place = [&](const char* name, fs::perms perms) {
    std::ofstream(dir.path() / name) << "x";
    // Setting the mode explicitly keeps the umask from deciding it, so "shared" really is writable
    // by others (0702).
    fs::permissions(dir.path() / name, perms, fs::perm_options::replace);
  };
  place("plain", fs::perms::owner_read | fs::perms::owner_write);
  place("shared", fs::perms::owner_all | fs::perms::others_write);
  place("linked", fs::perms::owner_read);
  // The second name raises the link count of "linked" to 2; its owner-read mode gives no other
  // ground for refusal.
  fs::create_hard_link(dir.path() / "linked", dir.path() / "linked2");
  fs::create_symlink(dir.path() / "plain", dir.path() / "symlink");
  fs::create_directories(dir.path() / "subdir");
  ::mkfifo((dir.path() / "fifo").c_str(), 0600);
  auto parent = open_checked_dir(dir.path());
  ASSERT_TRUE(parent.ok());

  struct Case {
    const char* name;
    std::optional<IoKind> error;
  };
  const Case cases[] = {
      {"plain", std::nullopt},
      {"missing", IoKind::kNotFound},
      {"shared", IoKind::kPermissionDenied},
      {"linked", IoKind::kPermissionDenied},
      {"symlink", IoKind::kPermissionDenied},
      {"subdir", IoKind::kPermissionDenied},
      {"fifo", IoKind::kPermissionDenied},
      {"..", IoKind::kPermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = open_pinnable_file(*parent, c.name);
    if (!c.error) {
      ASSERT_TRUE(file.ok()) << file.error().describe();
      // A second, independent open gives another descriptor, which must still compare as the same
      // file.
      auto again = open_pinnable_file(*parent, c.name);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(same_file_identity(file->get(), again->get()).value(), true);
    } else {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().kind, *c.error) << file.error().describe();
    }
  }
}

}  // namespace
}  // namespace brackwen::ipc
