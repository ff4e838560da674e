/*
 * Runs `RemovedConnections` and the store functions against a database file in a temporary
 * directory, with a clock that moves only when a test advances it. The cases follow a key from its
 * first record, through a refused write and its retry, to a second object that starts with an
 * empty map and knows the key from the store alone. Stored times are read back with plain SQL,
 * apart from the object's own answers.
 */
#include "runtime/agents/removed_connections.h"

#include <gtest/gtest.h>

#include "testing/manual_clock.h"
#include "testing/peers/runtime_agents.h"
#include "testing/store_fixture.h"

namespace brackwen::agents {
namespace {

using namespace std::chrono_literals;
using projection::testing::query_int;
using projection::testing::query_text;
using projection::testing::run_sql;

const std::string kApiOrigin = "https://api.tolve.example";
const std::string kConnection = "agtc_" + std::string(32, 'a');

TEST(PendingTimestamp, NumericZeroOffsetAndTheShortestFraction) {
  const auto whole = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 10h;
  EXPECT_EQ(pending_timestamp(whole), "2025-03-01T10:00:00+00:00");
  // Half a second needs three digits; the microsecond below needs six.
  EXPECT_EQ(pending_timestamp(whole + 500ms), "2025-03-01T10:00:00.500+00:00");
  EXPECT_EQ(pending_timestamp(whole + 1us), "2025-03-01T10:00:00.000001+00:00");
}

class RemovedConnectionsTest : public ::testing::Test {
 protected:
  // A null store ends the test here, before `with_db` dereferences it.
  void SetUp() override { ASSERT_TRUE(store_); }
  template <class Fn>
  void with_db(Fn&& fn) {
    projection::testing::with_connection(*store_, fn);
  }

  // Declaration order matters: the directory must exist before the store opens a file in it and
  // outlast the store, and `removed_` keeps a reference to `clock_`.
  projection::testing::TempDir dir_;
  std::shared_ptr<projection::ProjectionStore> store_ =
      projection::testing::migrate_file(dir_.path() / "local.sqlite3");
  ManualClock clock_{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}};
  RemovedConnections removed_{clock_};
};

TEST_F(RemovedConnectionsTest, ARevocationIsHeldAtOnceAndWrittenOnceWithItsFirstTime) {
  const auto key = RemovalKey::revocation(kApiOrigin, kConnection);
  ASSERT_TRUE(removed_.record(*store_, key).ok());
  // Had the second call written a new time, the row below would read 00:00:05 instead of 00:00:00.
  clock_.advance(5s);
  ASSERT_TRUE(removed_.record(*store_, key).ok());
  EXPECT_FALSE(removed_.unconfirmed());
  with_db([&](const projection::Connection& db) {
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM roster_revocations"), 1);
    EXPECT_EQ(query_text(db, "SELECT revoked_at FROM roster_revocations"),
              "2025-03-01T00:00:00+00:00");
  });
  EXPECT_TRUE(removed_.contains(kApiOrigin, kConnection));
  EXPECT_TRUE(removed_.has_revocation(kApiOrigin, kConnection));
  EXPECT_FALSE(RemovedConnectionsTestPeer::has_removal(removed_, kApiOrigin, kConnection));
  // The same identifier under another origin is a different connection.
  EXPECT_FALSE(removed_.contains("https://other.example", kConnection));
}

TEST_F(RemovedConnectionsTest, AFailedWriteStaysPendingUntilAPassWritesIt) {
  with_db([&](const projection::Connection& db) {
    // The table is made by hand so that a trigger can be put on it; the later CREATE TABLE IF NOT
    // EXISTS leaves both in place. Only the insert is refused, so the failure comes from inside
    // the transaction.
    run_sql(db,
            "CREATE TABLE roster_revocations (api_base TEXT NOT NULL, connection_id TEXT NOT "
            "NULL, revoked_at TEXT NOT NULL, PRIMARY KEY(api_base, connection_id)) STRICT;"
            "CREATE TRIGGER refuse BEFORE INSERT ON roster_revocations "
            "BEGIN SELECT RAISE(FAIL, 'refused'); END;");
  });
  const auto key = RemovalKey::revocation(kApiOrigin, kConnection);
  auto recorded = removed_.record(*store_, key);
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error(), AgentsError(AgentsErrorCode::kAgentRevocationIncomplete));
  EXPECT_TRUE(removed_.unconfirmed());
  EXPECT_TRUE(removed_.contains(kApiOrigin, kConnection));  // refused at once all the same
  auto retried = removed_.persist_pending(*store_);
  ASSERT_FALSE(retried.ok());
  EXPECT_EQ(agents_error_code_name(retried.error().code), "agent_revocation_incomplete");

  with_db([&](const projection::Connection& db) { run_sql(db, "DROP TRIGGER refuse"); });
  // The write succeeds three seconds after the record, yet the stored time must be that of the
  // record.
  clock_.advance(3s);
  ASSERT_TRUE(removed_.persist_pending(*store_).ok());
  EXPECT_FALSE(removed_.unconfirmed());
  with_db([&](const projection::Connection& db) {
    EXPECT_EQ(query_text(db, "SELECT revoked_at FROM roster_revocations"),
              "2025-03-01T00:00:00+00:00");
  });
}

TEST_F(RemovedConnectionsTest, RemovalsAndStoredRowsCountAsRemoved) {
  // A store error fails the test and also reads as not removed, so `*answer` is never taken from a
  // failed result.
  auto removed = [&](const std::string& id) {
    auto answer = is_connection_removed(removed_, *store_, kApiOrigin, id);
    EXPECT_TRUE(answer.ok());
    return answer.ok() && *answer;
  };
  EXPECT_FALSE(removed(kConnection));
  auto legacy = read_legacy_revocations(*store_);  // never created: no error
  ASSERT_TRUE(legacy.ok());
  EXPECT_TRUE(legacy->empty());

  const std::string owner = "usr_" + std::string(32, 'b');
  // A removal goes to `roster_tombstones`, so the later answers do not depend on a revocations
  // table.
  ASSERT_TRUE(removed_.record(*store_, RemovalKey::removal(kApiOrigin, owner, kConnection)).ok());
  EXPECT_TRUE(RemovedConnectionsTestPeer::has_removal(removed_, kApiOrigin, kConnection));
  // A fresh Daemon knows it from the store alone, detached or not.
  RemovedConnections restarted(clock_);
  EXPECT_TRUE(*is_connection_removed(restarted, *store_, kApiOrigin, kConnection));
  auto rows = read_roster_tombstones(*store_);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // Detaching sets a flag and keeps the row, so the connection must still count as removed
  // afterwards.
  ASSERT_TRUE(mark_tombstone_detached(*store_, rows->front()));
  EXPECT_TRUE(read_roster_tombstones(*store_)->front().detached);
  EXPECT_TRUE(*is_connection_removed(restarted, *store_, kApiOrigin, kConnection));
}

}  // namespace
}  // namespace brackwen::agents
