#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/projection/reset.h"
#include "runtime/projection/store.h"
#include "testing/peers/runtime_projection.h"
#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

using namespace std::chrono_literals;

// Time enough for a free lock to be taken many times over. A held lock is
// never taken, however long this is, so a slow machine cannot fail the test.
constexpr auto kTimeToTakeAFreeLock = 50ms;

// clang's lock checks take a guard as holding its lock from construction on,
// so what follows a refused guard must run alone too: a second guard waits
// until the refused one is gone.
template <class Guard>
void expect_refused_guard_holds_its_lock(ProjectionStore& store) {
  std::atomic<bool> through{false};
  std::thread second;
  {
    Guard refused(store);
    ASSERT_FALSE(refused.ok());
    second = std::thread([&store, &through] {
      Guard next(store);
      through = true;
    });
    std::this_thread::sleep_for(kTimeToTakeAFreeLock);
    EXPECT_FALSE(through.load());
  }
  second.join();
  EXPECT_TRUE(through.load());
}

TEST(RefusedStoreGuards, HoldTheirLockUntilTheyGo) {
  struct Case {
    const char* what;
    void (*spoil)(ProjectionStore&);
    void (*check)(ProjectionStore&);
  };
  const Case cases[] = {
      {"broken sessions lock",
       [](ProjectionStore& store) { BreakableLockTestPeer::mark_broken(store.sessions()); },
       expect_refused_guard_holds_its_lock<SessionsGuard>},
      {"closed store",
       [](ProjectionStore& store) { ASSERT_TRUE(close_projection_store(store).ok()); },
       expect_refused_guard_holds_its_lock<SessionsGuard>},
      {"broken connection lock",
       [](ProjectionStore& store) { BreakableLockTestPeer::mark_broken(store.connection()); },
       expect_refused_guard_holds_its_lock<ConnectionGuard>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto store = testing::migrate_file(dir.path() / "local.sqlite3");
    ASSERT_NE(store, nullptr);
    c.spoil(*store);
    c.check(*store);
  }
}

}  // namespace
}  // namespace brackwen::projection
