/*
 * Exercises the private-directory functions on real files in a temporary directory, checking which
 * paths, modes, owners, ACLs, links and names are accepted and which error a refusal gives. The
 * fixture's tests build a small tree under base_ with exact modes, then either call the functions
 * that take a full path or open a PrivateDir and name entries inside it. Refusals are compared as
 * a whole error where the exact one matters and by kind otherwise. Tests that need root or POSIX
 * ACL support skip themselves without it.
 */
#include "local-ipc/platform/private_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace brackwen::ipc {
namespace {

namespace fs = std::filesystem;

// Must differ from the effective uid of the test run. chown and ACL entries take a bare number, so
// no such account has to exist.
constexpr uid_t kForeignUid = 12345;

class PrivateDirTest : public ::testing::Test {
 protected:
  // Makes one level only, so the parent must exist already. The umask can take bits from mkdir's
  // mode, so chmod sets the exact ones, including the sticky bit of 01777.
  fs::path make_dir(const fs::path& relative, mode_t mode = 0700) {
    const fs::path path = base_ / relative;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // The stream creates the file with a mode that depends on the umask; chmod then fixes it. An
  // existing file of that name is truncated.
  fs::path make_file(const fs::path& relative, std::string_view bytes = "", mode_t mode = 0600) {
    const fs::path path = base_ / relative;
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
  // type but keeps the setuid, setgid and sticky bits.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // ASSERT macros return void and cannot stand in a function with a result, so a failure is only
  // recorded here. Pass just directories that are expected to open.
  PrivateDir open_dir(const fs::path& path) {
    auto dir = open_existing_private_dir(path);
    EXPECT_TRUE(dir.ok()) << path << ": " << (dir.ok() ? "" : dir.error().describe());
    return std::move(dir).value();
  }

  ::brackwen::testing::TempDir temp_;
  // Has to stay declared after temp_, since members are initialised in order of declaration.
  fs::path base_ = temp_.path();
};

// A refusal for another reason, such as a missing directory, fails here too. ASSERT leaves only
// this helper, so the calling test goes on to its next case.
void expect_unsafe(const IoResult<PrivateDir>& result, const std::string& what) {
  ASSERT_FALSE(result.ok()) << what;
  EXPECT_EQ(result.error(), IoError::unsafe()) << what << ": " << result.error().describe();
}

// The ASSERT comes first so that error() is never asked of a successful result.
template <class T>
void expect_error(const IoResult<T>& result, const IoError& expected) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), expected) << result.error().describe();
}

// Looks at the kind alone, for failures such as a missing or existing file whose other details are
// not under test.
template <class T>
void expect_kind(const IoResult<T>& result, IoKind kind) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, kind) << result.error().describe();
}

TEST(IsSafeFileName, Table) {
  struct Case {
    std::string_view name;
    bool safe;
  };
  // The name with a NUL needs its explicit length; built from the bare literal it would end at the
  // NUL and test just "a". A dot or a space is refused at the end of a name but accepted
  // elsewhere.
  const Case cases[] = {
      {"", false},    {"a.", false}, {"a ", false},  {"a:b", false},
      {"a/b", false}, {".", false},  {"..", false},  {std::string_view("a\0b", 3), false},
      {".x", true},   {"a b", true}, {"a\\b", true}, {"session-00.json", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_safe_file_name(c.name), c.safe) << '"' << c.name << '"';
  }
}

// Both a and b exist, so "/a/../b" would lead to a real directory: it is refused for its spelling,
// not because something is missing.
TEST_F(PrivateDirTest, PathsThatAreNotPlainAbsoluteNamesAreRefused) {
  make_dir("a");
  make_dir("b");
  const std::string root = base_.native();
  for (const std::string& path : {std::string("/"), std::string("//"), std::string(""),
                                  std::string("relative/x"), root + "/a/../b", root + "/a/..",
                                  root + "/a.", root + "/a:b", root + "/x ", std::string("/./")}) {
    expect_unsafe(open_private_dir(path, true), path);
  }
  // Creation was asked for, so a name check made too late would have left this directory behind.
  EXPECT_FALSE(fs::exists(base_ / "a:b"));
}

TEST_F(PrivateDirTest, RepeatedSeparatorsAndDotsWalkTheSameComponents) {
  make_dir("a");
  make_dir("a/b");
  for (const std::string& path :
       {base_.native() + "//a//b", base_.native() + "/a/./b/", base_.native() + "/./a/b/."}) {
    auto dir = open_existing_private_dir(path);
    ASSERT_TRUE(dir.ok()) << path << ": " << dir.error().describe();
    // The stored path is the cleaned spelling, the same for all three inputs. As an example for
    // the count below, a base of /tmp/t iterates as "/", "tmp", "t", which is 3; plus one gives 4,
    // for tmp, t, a and b.
    EXPECT_EQ(dir->path(), base_.native() + "/a/b");
    // One descriptor per component below "/".
    EXPECT_EQ(dir->components().size(),
              static_cast<std::size_t>(std::distance(base_.begin(), base_.end())) + 1);
  }
}

TEST_F(PrivateDirTest, CreatedDirectoryPassesOpenExisting) {
  const fs::path path = base_ / "one" / "two" / "three";
  ASSERT_TRUE(create_private_dir(path).ok());
  auto dir = open_existing_private_dir(path);
  ASSERT_TRUE(dir.ok()) << dir.error().describe();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The expected numbers come from a separate stat by path, which shows that the handle refers to
  // the directory now found there.
  EXPECT_EQ(dir->device(), static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(dir->inode(), static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(dir->user().uid, ::geteuid());
  // The sid here is the uid in decimal: uid 1000 gives "1000".
  EXPECT_EQ(dir->user().sid, std::to_string(::geteuid()));
  // Each new level has to be private, not just the last one.
  for (const fs::path& p : {base_ / "one", base_ / "one" / "two", path}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  // Creating again over the existing chain is fine (a concurrent creator).
  EXPECT_TRUE(open_private_dir(path, true).ok());
}

TEST_F(PrivateDirTest, UmaskDoesNotChangeTheModesOfCreatedObjects) {
  // A umask of 0777 strips every permission bit from a plain mkdir or open, so the modes expected
  // below appear only if the creating code sets them itself. The umask belongs to the whole
  // process, so it is put back before an ASSERT can leave the test; the results are kept and
  // checked afterwards.
  const mode_t saved = ::umask(0777);
  const fs::path path = base_ / "masked" / "inner";
  const auto created = create_private_dir(path);
  const auto file = create_private_file(path / "f");
  ::umask(saved);
  ASSERT_TRUE(created.ok()) << created.error().describe();
  ASSERT_TRUE(file.ok()) << file.error().describe();
  EXPECT_EQ(mode_of(base_ / "masked"), 0700u);
  EXPECT_EQ(mode_of(path), 0700u);
  EXPECT_EQ(mode_of(path / "f"), 0600u);
}

TEST_F(PrivateDirTest, MissingDirectoryIsNotFoundAndNotCreated) {
  const auto missing = open_existing_private_dir(base_ / "missing" / "deeper");
  expect_kind(missing, IoKind::kNotFound);
  // A walk that creates would make this level first, so its absence shows that nothing was made.
  EXPECT_FALSE(fs::exists(base_ / "missing"));
}

// The path link/sub leads to a real directory with mode 0700, so the link itself is the only
// ground for refusing it.
TEST_F(PrivateDirTest, SymlinkAnywhereInTheChainIsUnsafe) {
  make_dir("real");
  make_dir("real/sub");
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  fs::create_directory_symlink(base_ / "nowhere", base_ / "dangling");
  expect_unsafe(open_existing_private_dir(base_ / "link"), "last component");
  expect_unsafe(open_existing_private_dir(base_ / "link" / "sub"), "middle component");
  // A dangling link is not a missing directory to create.
  expect_unsafe(open_private_dir(base_ / "dangling", true), "dangling");
  // Creating through the link would have made its target.
  EXPECT_FALSE(fs::exists(base_ / "nowhere"));
}

TEST_F(PrivateDirTest, NonDirectoryComponentIsUnsafe) {
  make_file("file");
  expect_unsafe(open_existing_private_dir(base_ / "file"), "last");
  // Even with creation on, a plain file in the way is unsafe, not a missing component.
  expect_unsafe(open_private_dir(base_ / "file" / "below", true), "middle");
}

TEST_F(PrivateDirTest, ModesOfTheDirectoryAndItsParents) {
  struct Case {
    mode_t parent_mode;
    mode_t last_mode;
    bool ok;
  };
  // The last directory may give nothing to group or others, so 0755, 0710 and 0701 fail there. A
  // parent may be readable, as with 0755, but not writable by group or others, as with 0770 and
  // 0707. The sticky 01777, the usual mode of /tmp, passes because the sticky bit keeps other
  // users from renaming or deleting entries they do not own.
  const Case cases[] = {
      {0700, 0700, true},  {0755, 0700, true},  {01777, 0700, true}, {0700, 0755, false},
      {0700, 0710, false}, {0700, 0701, false}, {0770, 0700, false}, {0707, 0700, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives each case a fresh parent, p0 to p7, so no mode carries over.
    const fs::path parent = make_dir("p" + std::to_string(n++), c.parent_mode);
    const fs::path last = parent / "last";
    ASSERT_EQ(::mkdir(last.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(last.c_str(), c.last_mode), 0);
    const auto dir = open_existing_private_dir(last);
    const std::string what = fmt::format("parent {:o}, last {:o}", c.parent_mode, c.last_mode);
    if (c.ok) {
      EXPECT_TRUE(dir.ok()) << what << ": " << dir.error().describe();
    } else {
      expect_unsafe(dir, what);
    }
  }
}

TEST_F(PrivateDirTest, OwnersOfTheDirectoryAndItsParents) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const fs::path foreign = make_dir("foreign");
  // A gid of -1 leaves the group unchanged.
  ASSERT_EQ(::chown(foreign.c_str(), kForeignUid, static_cast<gid_t>(-1)), 0);
  expect_error(open_existing_private_dir(foreign), IoError::unexpected_owner());

  // Root makes this one, so only its parent is foreign. A foreign parent is reported as unsafe,
  // while a foreign last directory has an error of its own.
  const fs::path inside = make_dir("foreign/inside");
  expect_unsafe(open_existing_private_dir(inside), "parent owned by another user");
}

// A POSIX ACL in the kernel's extended-attribute form.
std::string acl_blob(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string blob;
  // Writes the low byte first whatever the host's byte order, so put(2, 4) gives 02 00 00 00. An
  // entry takes 2 + 2 + 4 = 8 bytes, and a blob with five entries 4 + 5 * 8 = 44.
  auto put = [&blob](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) blob.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);  // version
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return blob;
}

TEST_F(PrivateDirTest, AclEntriesBeyondTheModeAreUnsafe) {
  // The kernel accepts entries only in the order owner, named users, owning group, mask, others.
  // The lists below follow it, and a new entry must keep to it.
  constexpr std::uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kMask = 0x10, kOther = 0x20;
  constexpr std::uint32_t kNoId = 0xffffffff;
  // A named user entry with an empty mask leaves the mode at 0700.
  const std::string access = acl_blob({{kUserObj, 7, kNoId},
                                       {kUser, 4, kForeignUid},
                                       {kGroupObj, 0, kNoId},
                                       {kMask, 0, kNoId},
                                       {kOther, 0, kNoId}});
  // As an access ACL these three entries would say no more than mode 0700. As a default ACL they
  // are still refused, since a default ACL decides the permissions of whatever is created inside.
  const std::string inherited =
      acl_blob({{kUserObj, 7, kNoId}, {kGroupObj, 0, kNoId}, {kOther, 0, kNoId}});

  const fs::path with_access = make_dir("access");
  // This first call doubles as the probe for ACL support; once it has worked, the later ones are
  // asserted.
  if (::setxattr(with_access.c_str(), "system.posix_acl_access", access.data(), access.size(), 0) !=
      0) {
    GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
  }
  // When an ACL has a mask, the group bits of the mode show the mask and not the group entry. The
  // empty mask therefore reads as 0700, and a look at the mode alone would miss the named user.
  ASSERT_EQ(mode_of(with_access), 0700u);
  expect_unsafe(open_existing_private_dir(with_access), "access ACL");

  const fs::path with_default = make_dir("default");
  ASSERT_EQ(::setxattr(with_default.c_str(), "system.posix_acl_default", inherited.data(),
                       inherited.size(), 0),
            0)
      << std::strerror(errno);
  expect_unsafe(open_existing_private_dir(with_default), "default ACL");

  // The directory has no ACL set on it, so the refusal has to come from the file.
  make_dir("plain");
  const fs::path file = make_file("plain/f");
  const std::string file_access = acl_blob({{kUserObj, 6, kNoId},
                                            {kUser, 4, kForeignUid},
                                            {kGroupObj, 0, kNoId},
                                            {kMask, 0, kNoId},
                                            {kOther, 0, kNoId}});
  ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", file_access.data(),
                       file_access.size(), 0),
            0);
  ASSERT_EQ(mode_of(file), 0600u);
  expect_error(open_private_file_readonly(file, OwnerMode::kFile), IoError::unsafe());
}

TEST_F(PrivateDirTest, FilesMustBePrivateRegularSingleLinkFiles) {
  const fs::path dir_path = make_dir("d");
  PrivateDir dir = open_dir(dir_path);
  make_file("d/good", "x");
  make_file("d/linked", "x");
  // Both names now share one inode with a link count of 2, so "linked" is refused as well as
  // "second".
  ASSERT_EQ(::link((dir_path / "linked").c_str(), (dir_path / "second").c_str()), 0);
  make_dir("d/subdir");
  make_file("d/open", "x", 0644);
  fs::create_symlink(dir_path / "good", dir_path / "symlink");
  // A blocking read-only open of a FIFO waits for a writer, and none comes here, so opening it
  // that way would hang the test.
  ASSERT_EQ(::mkfifo((dir_path / "fifo").c_str(), 0600), 0);

  EXPECT_TRUE(open_in_private_dir(dir, "good", O_RDONLY, false, OwnerMode::kFile).ok());
  EXPECT_TRUE(open_in_private_dir(dir, "good", O_RDWR, false, OwnerMode::kFile).ok());
  // Only the last component names the entry; the directory part is ignored.
  EXPECT_TRUE(open_in_private_dir(dir, "/elsewhere/good", O_RDONLY, false, OwnerMode::kFile).ok());
  for (const char* name : {"linked", "second", "subdir", "open", "symlink", "fifo"}) {
    // The system treats the two modes differently: a directory can be opened for reading but fails
    // with EISDIR for writing. Both have to come out as unsafe.
    for (int flags : {O_RDONLY, O_RDWR}) {
      const auto file = open_in_private_dir(dir, name, flags, false, OwnerMode::kFile);
      ASSERT_FALSE(file.ok()) << name;
      EXPECT_EQ(file.error(), IoError::unsafe()) << name << ": " << file.error().describe();
    }
  }
  // The last component of "/" is empty, so it is refused just as "" is.
  for (const char* name : {"", "a.", "..", "/"}) {
    expect_error(open_in_private_dir(dir, name, O_RDONLY, false, OwnerMode::kFile),
                 IoError::unsafe());
  }
  expect_kind(open_in_private_dir(dir, "missing", O_RDONLY, false, OwnerMode::kFile),
              IoKind::kNotFound);
  // Creating is exclusive: a file that is already there is not opened instead, even if it would
  // pass all the checks.
  expect_kind(open_in_private_dir(dir, "good", O_RDWR, true, OwnerMode::kFile),
              IoKind::kAlreadyExists);
  // Creating never follows a link planted at the name.
  expect_kind(open_in_private_dir(dir, "symlink", O_RDWR, true, OwnerMode::kFile),
              IoKind::kAlreadyExists);
}

TEST_F(PrivateDirTest, FileOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  make_dir("d");
  // Modes and parent are as required, which leaves the owner as the only reason to refuse.
  for (const char* name : {"local.sqlite3", "local.sqlite3-wal"}) {
    const fs::path file = make_file(fs::path("d") / name);
    ASSERT_EQ(::chown(file.c_str(), kForeignUid, static_cast<gid_t>(-1)), 0);
  }
  expect_error(verify_private_file(base_ / "d" / "local.sqlite3"), IoError::unexpected_owner());
  expect_error(verify_store_sidecar_file(base_ / "d" / "local.sqlite3-wal"),
               IoError::unexpected_owner());
}

TEST_F(PrivateDirTest, StoreSidecarNames) {
  make_dir("d");
  // All six files exist and are private, so a refusal below can only come from the name. "-wal2"
  // shows that a suffix must match to its end, and "other-wal" that the suffix alone is not
  // enough.
  for (const char* name : {"local.sqlite3-wal", "local.sqlite3-shm", "local.sqlite3-journal",
                           "local.sqlite3-wal2", "local.sqlite3", "other-wal"}) {
    make_file(fs::path("d") / name);
  }
  for (const char* name : {"local.sqlite3-wal", "local.sqlite3-shm", "local.sqlite3-journal"}) {
    const auto result = verify_store_sidecar_file(base_ / "d" / name);
    EXPECT_TRUE(result.ok()) << name << ": " << result.error().describe();
  }
  for (const char* name : {"local.sqlite3-wal2", "local.sqlite3", "other-wal"}) {
    const auto result = verify_store_sidecar_file(base_ / "d" / name);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), IoError::unsafe()) << name;
  }
  // The main file is not a sidecar but passes the general check.
  EXPECT_TRUE(verify_private_file(base_ / "d" / "local.sqlite3").ok());
}

TEST_F(PrivateDirTest, ConvenienceFormsNeedAPrivateParent) {
  make_dir("open", 0755);
  make_file("open/f");
  make_dir("d");
  // The file itself is 0600; its parent's 0755 is what fails.
  expect_error(verify_private_file(base_ / "open" / "f"), IoError::unsafe());
  // Neither "f" nor "/f" has a parent that can be opened as a private directory: the first has
  // none and the second has the root.
  expect_error(verify_private_file("f"), IoError::unsafe());
  expect_error(verify_private_file("/f"), IoError::unsafe());
  // Joining an empty path only adds a trailing slash, so the file name is empty.
  expect_error(verify_private_file(base_ / "d" / ""), IoError::unsafe());
  expect_kind(verify_private_file(base_ / "missing" / "f"), IoKind::kNotFound);

  auto created = create_private_file(base_ / "d" / "new");
  ASSERT_TRUE(created.ok()) << created.error().describe();
  EXPECT_EQ(::write(created->get(), "abc", 3), 3);
  EXPECT_EQ(mode_of(base_ / "d" / "new"), 0600u);
  expect_kind(create_private_file(base_ / "d" / "new"), IoKind::kAlreadyExists);
  auto read_only = open_private_file_readonly(base_ / "d" / "new", OwnerMode::kFile);
  ASSERT_TRUE(read_only.ok());
  // The descriptor was opened read-only, so the write fails although the file's mode would allow
  // it, even for root.
  EXPECT_EQ(::write(read_only->get(), "x", 1), -1);
}

TEST_F(PrivateDirTest, ReadFileLimited) {
  const fs::path dir_path = make_dir("d");
  make_file("d/eight", "12345678");
  make_file("d/nine", "123456789");
  make_file("d/empty", "");
  PrivateDir dir = open_dir(dir_path);
  const IoError too_large = IoError::fixed(IoKind::kInvalidData, kFileTooLarge);

  // The limit is inclusive: with 8, eight bytes come back whole, while nine are an error and not a
  // shortened result.
  auto eight = read_file_limited(dir_path / "eight", 8);
  ASSERT_TRUE(eight.ok());
  EXPECT_EQ(*eight, "12345678");
  expect_error(read_file_limited(dir_path / "nine", 8), too_large);
  auto empty = read_file_limited(dir_path / "empty", 8);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  expect_kind(read_file_limited(dir_path / "missing", 8), IoKind::kNotFound);

  // The form that takes an open directory keeps the same limit.
  auto through_dir = read_file_limited(dir, "eight", 8);
  ASSERT_TRUE(through_dir.ok());
  EXPECT_EQ(*through_dir, "12345678");
  expect_error(read_file_limited(dir, "nine", 8), too_large);
}

TEST_F(PrivateDirTest, RenameNeverReplacesAndReplaceDoes) {
  const fs::path dir_path = make_dir("d");
  make_file("d/old", "old");
  make_file("d/taken", "taken");
  PrivateDir dir = open_dir(dir_path);

  // A plain rename would silently replace "taken". Both files must survive this for the steps
  // below.
  expect_kind(rename_in_private_dir(dir, "old", "taken"), IoKind::kAlreadyExists);
  // A directory part is refused here, not ignored as open_in_private_dir does: "../d/old" would
  // lead to the very file "old".
  for (auto [from, to] : {std::pair{"old", "a/b"}, std::pair{"old", ".."},
                          std::pair{"../d/old", "new"}, std::pair{"old", ""}}) {
    expect_error(rename_in_private_dir(dir, from, to), IoError::unsafe());
  }
  expect_kind(rename_in_private_dir(dir, "missing", "new"), IoKind::kNotFound);

  ASSERT_TRUE(rename_in_private_dir(dir, "old", "new").ok());
  EXPECT_FALSE(fs::exists(dir_path / "old"));
  EXPECT_EQ(*read_file_limited(dir, "new", 100), "old");

  ASSERT_TRUE(replace_in_private_dir(dir, "new", "taken").ok());
  EXPECT_FALSE(fs::exists(dir_path / "new"));
  // The bytes have moved from "old" to "new" and then over "taken", so reading them back shows
  // which file won.
  EXPECT_EQ(*read_file_limited(dir, "taken", 100), "old");

  // Only private single-link files are moved.
  make_file("d/shared", "s", 0644);
  expect_error(rename_in_private_dir(dir, "shared", "elsewhere"), IoError::unsafe());
  EXPECT_TRUE(fs::exists(dir_path / "shared"));
}

TEST_F(PrivateDirTest, WriteAtomicReplacesWholeAndLeavesNoTemporaryFiles) {
  const fs::path dir_path = make_dir("d");
  PrivateDir dir = open_dir(dir_path);
  ASSERT_TRUE(write_private_file_atomic(dir, "state.json", "first").ok());
  ASSERT_TRUE(write_private_file_atomic(dir, "state.json", "second, longer").ok());
  EXPECT_EQ(*read_file_limited(dir, "state.json", 100), "second, longer");
  EXPECT_EQ(mode_of(dir_path / "state.json"), 0600u);
  std::vector<std::string> names;
  // The order of directory entries is unspecified; the comparison below holds because just one
  // name is expected.
  for (const auto& entry : fs::directory_iterator(dir_path)) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});

  expect_error(write_private_file_atomic(dir, "a/b", "x"), IoError::unsafe());
  // A directory in the way fails the rename; the temporary file goes away.
  make_dir("d/blocked");
  EXPECT_FALSE(write_private_file_atomic(dir, "blocked", "x").ok());
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_path)) ++count;
  // The two are state.json and the directory "blocked"; a third would be a leftover temporary
  // file.
  EXPECT_EQ(count, 2u);
}

TEST_F(PrivateDirTest, TryLockWouldBlockWhileAnotherDescriptorHoldsIt) {
  const fs::path dir_path = make_dir("d");
  PrivateDir dir = open_dir(dir_path);
  // A full path here and the bare name below reach the same lock file.
  auto first = open_lock_file(dir, dir_path / "x.lock", true);
  ASSERT_TRUE(first.ok()) << first.error().describe();
  EXPECT_EQ(mode_of(dir_path / "x.lock"), 0600u);
  // Within one process too: the lock belongs to the descriptor.
  expect_kind(open_lock_file(dir, "x.lock", true), IoKind::kWouldBlock);
  // Closing the descriptor releases the lock, as nothing else refers to this open file.
  first->reset();
  // The result is a temporary, so its lock is gone again at the end of the statement. The flock
  // further down would otherwise wait forever.
  EXPECT_TRUE(open_lock_file(dir, "x.lock", true).ok());

  // A lock taken by someone else by hand counts the same.
  UniqueFd other(::open((dir_path / "x.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  expect_kind(open_lock_file(dir, "x.lock", true), IoKind::kWouldBlock);
}

TEST_F(PrivateDirTest, BlockingLockWaitsUntilReleased) {
  const fs::path dir_path = make_dir("d");
  PrivateDir dir = open_dir(dir_path);
  auto held = open_lock_file(dir, "x.lock", false);
  ASSERT_TRUE(held.ok());

  std::atomic<bool> acquired{false};
  // Until the join, checks use EXPECT: an ASSERT that returned early would destroy a joinable
  // thread and end the whole process.
  std::thread waiter([&] {
    auto lock = open_lock_file(dir, "x.lock", false);
    acquired = lock.ok();
  });
  // The kernel lists a request that waits for a lock with "->" before it.
  struct stat file {};
  EXPECT_EQ(::stat((dir_path / "x.lock").c_str(), &file), 0);
  // A line in /proc/locks names the file as major:minor:inode and a space. The colon and the space
  // keep inode 12 from matching 112 or 120.
  const std::string inode = ":" + std::to_string(file.st_ino) + " ";
  const auto waiting = [&] {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // Waits for the kernel's own record of the blocked request. Without it, a thread that had not
  // yet started would also leave acquired false, and the next check would prove nothing.
  EXPECT_TRUE(::brackwen::testing::eventually(waiting, std::chrono::seconds(10),
                                              std::chrono::milliseconds(1)));
  EXPECT_FALSE(acquired.load());
  // Must come before the join, or both threads would wait for each other.
  held->reset();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

}  // namespace
}  // namespace brackwen::ipc
