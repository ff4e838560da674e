/*
 * Runs the SQLite wrapper against a real database file and checks the outcome of a call twice
 * where it matters: by its result or error kind, and by counting the rows left behind. The tests
 * go from single calls (parameter counts, storage classes) to transactions and then to the
 * statements a connection keeps compiled between uses.
 */
#include "runtime/projection/sqlite.h"

#include <gtest/gtest.h>

#include "testing/peers/runtime_projection.h"
#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

using testing::query_int;
using testing::run_sql;

class SqliteTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so t starts empty. In a STRICT table an ANY column
  // stores values without conversion, which the storage class test depends on.
  void SetUp() override {
    db_ = testing::open_raw(dir_.path() / "t.sqlite3");
    run_sql(db_, "CREATE TABLE t(a INTEGER, b ANY) STRICT;");
  }
  // Declared before db_, so the connection is destroyed before the directory that holds its file.
  testing::TempDir dir_;
  Connection db_;
};

// The fixture's connection has started SQLite: its locking can no longer
// change, the call says so, and the connection works on as before.
TEST_F(SqliteTest, LockingModeStaysOnceSqliteIsInUse) {
  EXPECT_FALSE(use_connections_from_one_thread_at_a_time());
  ASSERT_TRUE(execute(db_, "INSERT INTO t VALUES (?,?)", {1, 2}).ok());
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteTest, ExecuteRefusesAWrongParameterCountWithoutRunning) {
  // One value too few, then one too many. SQLite reads an unbound parameter as NULL, so without
  // the count check the short list would insert (1, NULL).
  for (std::initializer_list<Param> values :
       {std::initializer_list<Param>{1}, std::initializer_list<Param>{1, 2, 3}}) {
    auto inserted = execute(db_, "INSERT INTO t VALUES (?,?)", values);
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.error().kind, DbErrorKind::kParameterCount);
  }
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM t"), 0);

  auto inserted = execute(db_, "INSERT INTO t VALUES (?,?)", {1, 2});
  ASSERT_TRUE(inserted.ok());
  EXPECT_EQ(*inserted, 1);
}

TEST_F(SqliteTest, ExecuteRefusesRowsAndSecondStatements) {
  auto row = execute(db_, "SELECT 1");
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().kind, DbErrorKind::kUnexpectedRow);

  // The insert comes first, so a count of zero rules out that it ran alone before the second
  // statement was noticed.
  auto two = execute(db_, "INSERT INTO t VALUES (1,1); DELETE FROM t");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM t"), 0);
}

TEST_F(SqliteTest, ValuesKeepTheirStorageClassAndReadsAreStrict) {
  ASSERT_TRUE(execute(db_, "INSERT INTO t VALUES (1,?)", {Blob{""}}).ok());
  // A default string_view has a null data pointer, which sqlite3_bind_text would store as NULL;
  // the row must still come out as empty text.
  ASSERT_TRUE(execute(db_, "INSERT INTO t VALUES (2,?)", {std::string_view()}).ok());
  ASSERT_TRUE(execute(db_, "INSERT INTO t VALUES (3,?)", {nullptr}).ok());
  ASSERT_TRUE(execute(db_, "INSERT INTO t VALUES (4,?)", {true}).ok());
  auto types = collect_rows(db_, "SELECT typeof(b) FROM t ORDER BY a", {},
                            [](const Statement& row) { return row.column_text(0); });
  ASSERT_TRUE(types.ok());
  EXPECT_EQ(*types, (std::vector<std::string>{"blob", "text", "null", "integer"}));

  // Only success matters here: SQLite's own column functions convert between types, while these
  // readers must fail on another storage class.
  auto read = [&](int a, auto reader) {
    return query_row(db_, "SELECT b FROM t WHERE a=?", {a}, reader).ok();
  };
  auto blob = [](const Statement& row) { return row.column_blob(0); };
  auto text = [](const Statement& row) { return row.column_text(0); };
  auto integer = [](const Statement& row) { return row.column_integer(0); };
  EXPECT_TRUE(read(1, blob));
  EXPECT_FALSE(read(1, text));
  EXPECT_TRUE(read(2, text));
  EXPECT_FALSE(read(2, blob));
  EXPECT_FALSE(read(3, text));
  EXPECT_FALSE(read(3, integer));
  EXPECT_TRUE(read(4, integer));
  EXPECT_FALSE(read(4, text));

  auto none = query_row(db_, "SELECT b FROM t WHERE a=9", {}, integer);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, DbErrorKind::kNoRows);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // Leaving the scope without a commit makes the destructor roll back.
    auto transaction = Transaction::begin(db_);
    ASSERT_TRUE(transaction.ok());
    run_sql(db_, "INSERT INTO t VALUES (1,1)");
    EXPECT_TRUE(db_.in_transaction());
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM t"), 0);

  // Immediate mode takes the write lock at BEGIN instead of at the first write.
  auto transaction = Transaction::begin(db_, Transaction::Mode::kImmediate);
  ASSERT_TRUE(transaction.ok());
  run_sql(db_, "INSERT INTO t VALUES (1,1)");
  ASSERT_TRUE(transaction->commit().ok());
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM t"), 1);
}

TEST_F(SqliteTest, FailedCommitIsRolledBack) {
  // A deferred foreign key is checked at COMMIT, so inserting 5 without a parent row succeeds and
  // the commit is what fails.
  run_sql(db_,
          "CREATE TABLE p(id INTEGER PRIMARY KEY) STRICT;"
          "CREATE TABLE c(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED) STRICT;");
  auto transaction = Transaction::begin(db_);
  ASSERT_TRUE(transaction.ok());
  run_sql(db_, "INSERT INTO c VALUES (5)");
  auto committed = transaction->commit();
  ASSERT_FALSE(committed.ok());
  // SQLite keeps the transaction open after such a failure, so commit() has to roll back itself.
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(query_int(db_, "SELECT count(*) FROM c"), 0);
}

TEST_F(SqliteTest, KeptStatementsAreReusedAndCompiledAgainAfterAFailure) {
  // The unique index makes a second row with a = 1 fail while the statement runs, not while it
  // compiles.
  run_sql(db_, "CREATE UNIQUE INDEX t_a ON t(a);");
  const std::string insert = "INSERT INTO t VALUES (?,?)";
  ASSERT_TRUE(execute(db_, insert, {1, 2}).ok());
  ASSERT_TRUE(execute(db_, insert, {2, 2}).ok());
  const std::size_t kept = compiled_statement_count(db_);
  // A failed run throws its statement away; the next use compiles it again.
  ASSERT_FALSE(execute(db_, insert, {1, 3}).ok());
  // Same text after the failure: the count returns to its earlier value, and t now holds 1, 2 and
  // 3 for the nested reads below.
  ASSERT_TRUE(execute(db_, insert, {3, 3}).ok());
  EXPECT_EQ(compiled_statement_count(db_), kept);

  // While the kept statement of a text is in use, a nested use of the same
  // text runs one of its own.
  const std::string select = "SELECT a FROM t ORDER BY a";
  auto outer = db_.prepare_kept(select);
  ASSERT_TRUE(outer.ok());
  auto first = outer->step();
  ASSERT_TRUE(first.ok() && *first);
  // The outer statement stands on row 1 while this reads all three rows. Sharing one statement
  // would move the outer cursor, and its next step would not give 2.
  auto inner =
      collect_rows(db_, select, {}, [](const Statement& row) { return row.column_integer(0); });
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(*inner, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(outer->column_integer(0).value(), 1);
  auto second = outer->step();
  ASSERT_TRUE(second.ok() && *second);
  EXPECT_EQ(outer->column_integer(0).value(), 2);

  // Many texts do not grow the connection without bound.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(query_int(db_, "SELECT " + std::to_string(i)), i);
  // The loop used 200 different texts, so a connection that kept each of them would exceed this
  // limit.
  EXPECT_LT(compiled_statement_count(db_), 100u);
}

}  // namespace
}  // namespace brackwen::projection
