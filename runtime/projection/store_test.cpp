/*
 * Runs the projection store's functions against a freshly migrated SQLite file and compares the
 * error kinds they give back. Two kinds of state are in play: rows in the database, reached under
 * the connection lock, and the sync state of each profile, kept in memory under the sessions lock.
 * Tests change one of them, or break its lock through a test peer, and watch which answer comes
 * out. The pass tests follow a fixed order: note_sync_pass hands out a permit and a generation,
 * the permit is taken, and then begin_sync_pass is given that generation.
 */
#include "runtime/projection/store.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "runtime/projection/reset.h"
#include "testing/peers/local_ipc.h"
#include "testing/peers/runtime_projection.h"
#include "testing/store_fixture.h"
#include "testing/token_fixtures.h"

namespace brackwen::projection {
namespace {

using ::brackwen::ipc::fixtures::human_token;

using testing::kTopic;
using testing::run_sql;

// Each refused case changes a single field of a valid principal, so the refusal can only come from
// that field. Changing the token or the origin while the key stays put shows that the key is
// checked against both.
TEST(CheckProfileKey, AcceptsOnlyTheKeyOfOriginAndToken) {
  struct Case {
    const char* name;
    auth::Principal principal;
    bool accepted;
  };
  // The principal comes in by value, so a change touches a copy and no case leaks into the next.
  auto with = [](auth::Principal p, auto change) {
    change(p);
    return p;
  };
  const Case cases[] = {
      {"human", testing::human(), true},
      {"agent", testing::agent(), true},
      {"one digit off",
       with(testing::human(), [](auth::Principal& p) { p.profile_key.back() = 'd'; }), false},
      {"upper-case digits",
       with(testing::human(),
            [](auth::Principal& p) {
              // toupper leaves the digits 0 to 9 alone, so this case rests on the key having at
              // least one lower-case letter.
              for (char& c : p.profile_key) c = static_cast<char>(std::toupper(c));
            }),
       false},
      {"key of another token",
       with(testing::human(), [](auth::Principal& p) { p.token = human_token("other"); }), false},
      {"origin with trailing slash",
       with(testing::human(), [](auth::Principal& p) { p.origin += "/"; }), false},
      {"kind outside the enumeration",
       with(testing::human(), [](auth::Principal& p) { p.kind = static_cast<ipc::TokenKind>(7); }),
       false},
      {"empty key", with(testing::human(), [](auth::Principal& p) { p.profile_key.clear(); }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_profile_key(c.principal);
    EXPECT_EQ(checked.ok(), c.accepted);
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().kind, StoreErrorKind::kUnauthorized);
    }
  }
}

// The statuses these codes leave the Daemon with are the Daemon's mapping,
// tested there.
TEST(StoreErrorCode, MapsEveryKind) {
  struct Case {
    StoreError error;
    std::string_view code;
  };
  // The remote rows turn on the pair of status and code: 401 with "unauthorized" keeps its code,
  // but 403 with the same word and 401 with "token_expired" both end as "network_error", as does a
  // 500 without a code.
  const Case cases[] = {
      {StoreError::of(StoreErrorKind::kCacheError), "cache_error"},
      {StoreError::of(StoreErrorKind::kCacheMiss), "cache_miss"},
      {StoreError::of(StoreErrorKind::kUnauthorized), "unauthorized"},
      {StoreError::of(StoreErrorKind::kInsufficientScope), "insufficient_scope"},
      {StoreError::of(StoreErrorKind::kInvalidCursor), "invalid_cursor"},
      {StoreError::of(StoreErrorKind::kMobileSyncExpired), "mobile_sync_expired"},
      {StoreError::of(StoreErrorKind::kInvalidRoom), "invalid_room"},
      {StoreError::of(StoreErrorKind::kInvalidResponse), "invalid_response"},
      {StoreError::of(StoreErrorKind::kTransportFailure), "network_error"},
      {StoreError::of(StoreErrorKind::kSuperseded), "network_error"},
      {StoreError::remote(401, "unauthorized"), "unauthorized"},
      {StoreError::remote(403, "insufficient_scope"), "insufficient_scope"},
      {StoreError::remote(401, "token_expired"), "network_error"},
      {StoreError::remote(403, "unauthorized"), "network_error"},
      {StoreError::remote(500, std::nullopt), "network_error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_error_code(c.error), c.code) << c.code;
  }
}

// Gives each test a store of its own in a temporary directory, so rows, sync state and broken
// locks do not carry over from one test to another.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::migrate_file(dir_.path() / "local.sqlite3");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may dereference
    // store_ without a check.
    ASSERT_NE(store_, nullptr);
  }
  void sql(const std::string& text) {
    testing::with_connection(*store_, [&](const Connection& c) { run_sql(c, text); });
  }

  // Declared before store_ because members are destroyed in reverse order: the fixture lets go of
  // the store before the directory under its file goes.
  testing::TempDir dir_;
  std::shared_ptr<ProjectionStore> store_;
  const auth::Principal human_ = testing::human();
};

TEST_F(StoreTest, CheckProfileNotDeniedReadsRowsAndState) {
  // A failed check also returns false here, but the EXPECT_TRUE has by then failed the test, so an
  // error cannot pass for "not denied".
  auto denied = [&] {
    auto answer = check_profile_not_denied(*store_, human_);
    EXPECT_TRUE(answer.ok());
    return answer.ok() && *answer;
  };
  EXPECT_FALSE(denied());  // no row, no state
  sql("INSERT INTO profiles(key,credential_grant,identity,denied) VALUES ('" + human_.profile_key +
      "',X'',X'',1)");
  EXPECT_FALSE(denied());  // cleared is not denied
  // 1 leaves the profile usable while 2 denies it, so the check has to tell the two apart and not
  // just test for nonzero.
  sql("UPDATE profiles SET denied=2");
  EXPECT_TRUE(denied());

  // With the state denied the database is not asked: a broken connection lock
  // does not matter.
  sql("UPDATE profiles SET denied=0");
  {
    // The guard has a block of its own because the checks below need the sessions lock to read
    // this same state.
    SessionsGuard sessions(*store_);
    ASSERT_TRUE(sessions.ok());
    sync_state_for(*sessions, human_.profile_key).denied = true;
  }
  BreakableLockTestPeer::mark_broken(store_->connection());
  EXPECT_TRUE(denied());

  // Nothing in memory denies the agent, so its check has to go on to the database and meets the
  // broken connection lock.
  auto other = check_profile_not_denied(*store_, testing::agent());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind, StoreErrorKind::kCacheError);

  // The key is still that of the denied profile, but it no longer fits the token. Getting
  // kUnauthorized and not a plain "denied" shows that the key is checked before the state is
  // looked up.
  auth::Principal wrong = human_;
  wrong.token = human_token("other");
  auto refused = check_profile_not_denied(*store_, wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, StoreErrorKind::kUnauthorized);
}

// An exception that leaves a scope with a live SessionsGuard breaks the lock, since the state
// behind it may be half changed.
TEST_F(StoreTest, ABrokenLockStaysBroken) {
  EXPECT_THROW(
      {
        SessionsGuard sessions(*store_);
        ASSERT_TRUE(sessions.ok());
        throw std::runtime_error("failed while holding the lock");
      },
      std::runtime_error);
  // Two rounds, because a refused guard takes the lock and lets it go too: the release at the end
  // of the first round must not mend it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SessionsGuard sessions(*store_);
    ASSERT_FALSE(sessions.ok());
    EXPECT_EQ(sessions.error().kind, StoreErrorKind::kCacheError);
  }
  // The connection lock is separate and still works.
  EXPECT_TRUE(ConnectionGuard(*store_).ok());
}

TEST_F(StoreTest, AgentPrincipalsAreCheckedForTombstonesAndRevocations) {
  const auth::Principal agent = testing::agent();
  const std::string connection_id = "agtc_0123456789abcdef0123456789abcdef";
  // Answers with the error kind of a refusal, or nothing when the principal passes.
  auto tombstoned = [&](std::string_view type) {
    std::optional<StoreErrorKind> kind;
    testing::with_connection(*store_, [&](const Connection& c) {
      auto checked = principal_is_tombstoned(c, agent, type, connection_id);
      if (!checked.ok()) kind = checked.error().kind;
    });
    return kind;
  };
  // roster_revocations does not exist yet, or the plain CREATE TABLE below would fail. The check
  // must therefore take a missing table as "nothing revoked".
  EXPECT_EQ(tombstoned("agent"), std::nullopt);

  sql("CREATE TABLE roster_revocations(api_base TEXT NOT NULL, connection_id TEXT NOT NULL, "
      "revoked_at TEXT NOT NULL, PRIMARY KEY(api_base, connection_id)) STRICT;"
      "INSERT INTO roster_revocations VALUES ('" +
      agent.origin + "','" + connection_id + "','');");
  EXPECT_EQ(tombstoned("agent"), StoreErrorKind::kUnauthorized);  // even an empty revoked_at

  // The revocation is deleted first, so the refusal that follows can only come from the tombstone.
  sql("DELETE FROM roster_revocations; INSERT INTO roster_tombstones VALUES ('" + agent.origin +
      "','usr_someone','" + connection_id + "','2024-01-01T00:00:00Z',0);");
  EXPECT_EQ(tombstoned("agent"), StoreErrorKind::kUnauthorized);
  EXPECT_EQ(tombstoned("human"), std::nullopt);
}

// Copies of a permit share one semaphore, so a waiter queued through one copy is served when a
// hold taken through another is dropped.
TEST(ProfileSyncPermit, HandsThePermitToWaitersInOrder) {
  ProfileSyncPermit permit;
  ProfileSyncPermit shared = permit;
  EXPECT_TRUE(ipc::SinglePermitTestPeer::same_semaphore(shared, permit));
  EXPECT_FALSE(ipc::SinglePermitTestPeer::same_semaphore(ProfileSyncPermit(), permit));

  std::vector<int> order;
  std::optional<ProfileSyncPermit::Hold> first;
  // The permit is free, so the callback runs before acquire returns. Moving the hold out into
  // `first` is what keeps the permit taken afterwards.
  permit.acquire([&](ProfileSyncPermit::Hold hold) {
    order.push_back(1);
    first.emplace(std::move(hold));
  });
  ASSERT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(shared.try_acquire().has_value());

  std::optional<ProfileSyncPermit::Hold> second;
  shared.acquire([&](ProfileSyncPermit::Hold hold) {
    order.push_back(2);
    second.emplace(std::move(hold));
  });
  permit.acquire([&](ProfileSyncPermit::Hold) { order.push_back(3); });
  EXPECT_EQ(order, std::vector<int>{1});

  // Dropping a hold runs the next waiter's callback inside reset(), which is why the order already
  // reads 1, 2 on the next line.
  first.reset();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Still held by the second waiter: the permit never looked free between.
  EXPECT_FALSE(permit.try_acquire().has_value());
  second.reset();  // the third waiter drops its hold at once
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(permit.try_acquire().has_value());
}

TEST_F(StoreTest, PassesOfOneProfileRunOneAfterTheOther) {
  // Both passes are noted before either starts, so they carry the same generation and the second
  // can be overtaken while it waits.
  auto first = note_sync_pass(*store_, human_);
  auto second = note_sync_pass(*store_, human_);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(ipc::SinglePermitTestPeer::same_semaphore(first->permit, second->permit));
  EXPECT_EQ(first->noted_generation, second->noted_generation);

  std::optional<ProfileSyncPermit::Hold> first_hold = first->permit.try_acquire();
  ASSERT_TRUE(first_hold.has_value());
  auto first_pass = begin_sync_pass(*store_, human_, first->noted_generation);
  ASSERT_TRUE(first_pass.ok());

  // The outer optional tells whether the callback has run at all, the inner Result how the start
  // went.
  std::optional<Result<std::uint64_t, StoreError>> second_pass;
  second->permit.acquire([&](ProfileSyncPermit::Hold) {
    second_pass = begin_sync_pass(*store_, human_, second->noted_generation);
  });
  EXPECT_FALSE(second_pass.has_value());

  // A reset before the first pass's first guarded write.
  ASSERT_TRUE(reset_profile_target(*store_, human_, RoomTarget{"topics", kTopic}).ok());
  {
    SessionsGuard sessions(*store_);
    ASSERT_TRUE(sessions.ok());
    auto current = check_pass_current(*sessions, human_.profile_key, *first_pass);
    ASSERT_FALSE(current.ok());
    EXPECT_EQ(current.error().kind, StoreErrorKind::kSuperseded);
  }

  // This runs the waiting callback on this thread. The sessions guard above had to go first, since
  // begin_sync_pass needs the state behind that lock.
  first_hold.reset();
  ASSERT_TRUE(second_pass.has_value());
  ASSERT_FALSE(second_pass->ok());
  EXPECT_EQ(second_pass->error().kind, StoreErrorKind::kSuperseded);

  auto third = note_sync_pass(*store_, human_);
  ASSERT_TRUE(third.ok());
  auto third_hold = third->permit.try_acquire();
  ASSERT_TRUE(third_hold.has_value());
  auto third_pass = begin_sync_pass(*store_, human_, third->noted_generation);
  ASSERT_TRUE(third_pass.ok());
  // The reset, the refused second start and the third start together move the generation on by
  // exactly one, so a refused start uses none up.
  EXPECT_EQ(*third_pass, *first_pass + 1);
  SessionsGuard sessions(*store_);
  ASSERT_TRUE(sessions.ok());
  EXPECT_TRUE(sync_state_for(*sessions, human_.profile_key).target_generations.empty());
}

// The denial is met at the start of the pass: noting it still succeeds, and begin_sync_pass is
// what refuses.
TEST_F(StoreTest, PassStartOfADeniedProfileIsUnauthorized) {
  sql("INSERT INTO profiles(key,credential_grant,identity,denied) VALUES ('" + human_.profile_key +
      "',X'',X'',2)");
  auto ticket = note_sync_pass(*store_, human_);
  ASSERT_TRUE(ticket.ok());
  auto pass = begin_sync_pass(*store_, human_, ticket->noted_generation);
  ASSERT_FALSE(pass.ok());
  EXPECT_EQ(pass.error().kind, StoreErrorKind::kUnauthorized);
}

}  // namespace
}  // namespace brackwen::projection
