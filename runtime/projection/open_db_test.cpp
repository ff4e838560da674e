/*
 * Opens the projection database in temporary directories and checks the file modes, the connection
 * settings and the kind of error each refusal gives. The fixture supplies one fresh directory per
 * test, plus helpers that plant files and read modes. The variant in OpenDbError tells which stage
 * refused: an IoError comes from the file checks, a DbError from the path check or SQLite. The
 * last test looks at the connection itself, to see that a kept statement is not compiled again.
 */
#include "runtime/projection/open_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

namespace fs = std::filesystem;
using testing::query_int;
using testing::query_text;

class OpenProjectionDbTest : public ::testing::Test {
 protected:
  // Creates or overwrites a file in the test's directory. The mode is set by a separate chmod
  // because the umask would otherwise strip bits from the mode the stream creates it with.
  fs::path make_file(const std::string& name, std::string_view bytes = "", mode_t mode = 0600) {
    fs::path path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
  // the file type and keeps the permission, set-id and sticky bits.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // The count includes the descriptor the iterator itself holds on /proc/self/fd. That one is
  // there in every count, so two counts can still be compared.
  static std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }

  testing::TempDir dir_;
};

TEST_F(OpenProjectionDbTest, FreshDirectoryGetsAPrivateDatabaseInWalMode) {
  auto connection = open_projection_db(dir_.path());
  ASSERT_TRUE(connection.ok()) << connection.error().describe();
  const fs::path db = dir_.path() / "local.sqlite3";
  EXPECT_EQ(mode_of(db), 0600);
  // Busy timeout, temp store, cache size, synchronous and foreign keys belong to a connection and
  // are not stored in the file, so they have to be asked of the connection that was just returned.
  EXPECT_EQ(query_text(*connection, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(*connection, "PRAGMA busy_timeout"), 2000);
  EXPECT_EQ(query_int(*connection, "PRAGMA temp_store"), 2);       // MEMORY
  EXPECT_EQ(query_int(*connection, "PRAGMA cache_size"), -16384);  // KiB
  EXPECT_EQ(query_int(*connection, "PRAGMA synchronous"), 2);      // FULL
  EXPECT_EQ(query_int(*connection, "PRAGMA foreign_keys"), 1);

  // The migration takes the connection from here; its first write brings the
  // log and its index into being, as private as the database.
  auto store = migrate_projection_store(std::move(connection).value(), nullptr);
  ASSERT_TRUE(store.ok()) << store.error().describe();
  EXPECT_EQ(mode_of(dir_.path() / "local.sqlite3-wal"), 0600);
  EXPECT_EQ(mode_of(dir_.path() / "local.sqlite3-shm"), 0600);
  // Left behind by a run that is still going (or crashed), they pass the
  // checks of the next opening.
  EXPECT_TRUE(open_projection_db(dir_.path()).ok());
}

TEST_F(OpenProjectionDbTest, ExistingDatabaseIsOpenedUnchanged) {
  {
    // The inner scope closes the first connection, so the second opening finds an existing file
    // and takes the kAlreadyExists branch, which verifies the file instead of creating it.
    auto first = open_projection_db(dir_.path());
    ASSERT_TRUE(first.ok());
    testing::run_sql(*first, "CREATE TABLE kept(x); INSERT INTO kept VALUES (7);");
  }
  auto second = open_projection_db(dir_.path());
  ASSERT_TRUE(second.ok()) << second.error().describe();
  EXPECT_EQ(query_int(*second, "SELECT x FROM kept"), 7);
}

TEST_F(OpenProjectionDbTest, LeftoverPrivateJournalIsAccepted) {
  // An empty journal holds nothing to roll back, and mode 0600 satisfies the sidecar check.
  make_file("local.sqlite3-journal");
  auto connection = open_projection_db(dir_.path());
  EXPECT_TRUE(connection.ok()) << connection.error().describe();
}

// Each case plants one file that breaks a single rule, wrong mode or wrong owner, in a directory
// of its own, so no case can be refused because of another's file.
TEST_F(OpenProjectionDbTest, FilesThatAreNotPrivateStopTheOpening) {
  struct Case {
    const char* name;
    const char* file;
    mode_t mode;
    uid_t owner;  // 0: the current user
  };
  const Case cases[] = {
      {.name = "database readable by others", .file = "local.sqlite3", .mode = 0644, .owner = 0},
      {.name = "database of another user", .file = "local.sqlite3", .mode = 0600, .owner = 12345},
      {.name = "log readable by group", .file = "local.sqlite3-wal", .mode = 0640, .owner = 0},
      {.name = "index of another user", .file = "local.sqlite3-shm", .mode = 0600, .owner = 12345},
      {.name = "journal writable by others",
       .file = "local.sqlite3-journal",
       .mode = 0602,
       .owner = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::path path = dir.path() / c.file;
    std::ofstream(path, std::ios::binary).flush();
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.owner != 0) {
      if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
      // A group of -1 leaves the group as it is, so only the owner changes.
      ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    auto connection = open_projection_db(dir.path());
    ASSERT_FALSE(connection.ok());
    EXPECT_TRUE(std::holds_alternative<ipc::IoError>(connection.error().cause));
    // Nothing was created or opened: the refused file is all there is.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST_F(OpenProjectionDbTest, SymbolicLinkToADatabaseIsRefused) {
  // The target is itself an empty file with mode 0600, so the link is the only ground for refusal.
  // The IoError shows that the file check stops it, before SQLite's own no-follow flag comes into
  // play.
  fs::path target = make_file("elsewhere.sqlite3");
  fs::create_symlink(target, dir_.path() / "local.sqlite3");
  auto connection = open_projection_db(dir_.path());
  ASSERT_FALSE(connection.ok());
  EXPECT_TRUE(std::holds_alternative<ipc::IoError>(connection.error().cause));
}

TEST_F(OpenProjectionDbTest, FileThatIsNotADatabaseFailsWithADatabaseError) {
  // The file is private and passes the file checks; what fails is its content, 4096 bytes without
  // a SQLite header. The unchanged size shows that it was not replaced by a new database.
  fs::path db = make_file("local.sqlite3", std::string(4096, 'x'));
  auto connection = open_projection_db(dir_.path());
  ASSERT_FALSE(connection.ok());
  EXPECT_TRUE(std::holds_alternative<DbError>(connection.error().cause));
  EXPECT_EQ(fs::file_size(db), 4096u);
}

TEST_F(OpenProjectionDbTest, PathThatIsNotUtf8IsRefusedAndTheNewFileClosed) {
  // The byte 0xff occurs in no valid UTF-8 text, yet it is a legal file name, so the database file
  // gets created first and the path is refused only afterwards.
  fs::path state = dir_.path() / "\xff";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  // Counted after the directory exists and before the opening, so a descriptor left over from the
  // created file would make the later count one higher.
  const std::size_t before = open_descriptors();
  auto connection = open_projection_db(state);
  ASSERT_FALSE(connection.ok());
  ASSERT_TRUE(std::holds_alternative<DbError>(connection.error().cause));
  EXPECT_EQ(std::get<DbError>(connection.error().cause).kind, DbErrorKind::kInvalidPath);
  EXPECT_EQ(open_descriptors(), before);
  // The created file stays, empty.
  EXPECT_EQ(fs::file_size(state / "local.sqlite3"), 0u);
}

// A page statement binds its LIMIT anew on every read; were the plan tied to
// the bound value, each use of the kept statement would compile it again.
TEST_F(OpenProjectionDbTest, AKeptStatementStaysCompiledWhenItsLimitIsBoundAgain) {
  auto connection = open_projection_db(dir_.path());
  ASSERT_TRUE(connection.ok()) << connection.error().describe();
  constexpr char kSql[] =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<9) "
      "SELECT x FROM n ORDER BY x DESC LIMIT ?1";
  // The query yields 9 down to 1, so a limit of 2 gives the two rows 9 and 8. The limits differ
  // from round to round, so each bind brings a new value, and all stay below 9, so the row count
  // must equal the limit.
  for (std::int64_t limit : {2, 5, 3}) {
    auto statement = connection->prepare_kept(kSql);
    ASSERT_TRUE(statement.ok());
    const Param values[] = {limit};
    ASSERT_TRUE(statement->bind_all(values).ok());
    std::int64_t rows = 0;
    for (;;) {
      auto row = statement->step();
      ASSERT_TRUE(row.ok());
      if (!*row) break;
      ++rows;
    }
    EXPECT_EQ(rows, limit);
  }
  // With a null statement SQLite returns the first one prepared on the connection that is not yet
  // finalized; comparing the SQL text makes sure the counter read below belongs to the kept query.
  sqlite3_stmt* kept = sqlite3_next_stmt(connection->handle(), nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(sqlite3_sql(kept), kSql);
  // This counter goes up each time SQLite compiles the statement again on its own; the final 0
  // reads it without resetting it.
  EXPECT_EQ(sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
}

}  // namespace
}  // namespace brackwen::projection
