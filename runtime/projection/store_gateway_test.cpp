#include "runtime/projection/store_gateway.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "local-ipc/event_loop_thread.h"
#include "testing/run_to_end.h"
#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

namespace asio = boost::asio;

using ::brackwen::testing::run_to_end;

class StoreGatewayTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::shared_ptr<ProjectionStore> store_ = testing::migrate_file(dir_.path() / "local.sqlite3");
  // Outlives the pool: a pool thread may still be inside its post of the
  // last completion when the coroutine has already ended.
  asio::io_context io_;
  asio::thread_pool pool_{1};
  StoreGateway gateway_{store_, pool_};
};

// An exception inside a store operation fails that operation alone: the
// caller gets a cache error and the pool runs the next operation.
TEST_F(StoreGatewayTest, ExceptionBecomesCacheErrorAndThePoolGoesOn) {
  auto failed = run_to_end(io_, gateway_.run([](ProjectionStore&) -> Result<int, StoreError> {
    throw std::runtime_error("fault inside a store operation");
  }));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), StoreError::cache_error());

  auto next = run_to_end(io_, gateway_.run([](ProjectionStore& store) -> Result<int, StoreError> {
    ConnectionGuard connection(store);
    if (!connection.ok()) return fail(connection.error());
    return 7;
  }));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 7);
}

// A fault while a store lock is held leaves that lock broken: later holders
// are refused rather than reading half-changed state.
TEST_F(StoreGatewayTest, ExceptionUnderTheConnectionLockBreaksIt) {
  auto failed = run_to_end(io_, gateway_.run([](ProjectionStore& store) -> Result<int, StoreError> {
    ConnectionGuard connection(store);
    if (connection.ok()) throw std::runtime_error("fault under the lock");
    return 0;
  }));
  EXPECT_EQ(failed.error(), StoreError::cache_error());
  auto later = run_to_end(io_, gateway_.run([](ProjectionStore& store) -> Result<int, StoreError> {
    ConnectionGuard connection(store);
    if (!connection.ok()) return fail(connection.error());
    return 1;
  }));
  EXPECT_EQ(later.error(), StoreError::cache_error());
}

// The work never runs on the caller's event loop.
TEST_F(StoreGatewayTest, WorkRunsOffTheEventLoop) {
  std::thread loop([&] {
    ipc::mark_event_loop_thread();
    auto ran = run_to_end(io_, gateway_.run([](ProjectionStore&) -> Result<bool, StoreError> {
      return ipc::on_event_loop_thread();
    }));
    ASSERT_TRUE(ran.ok());
    EXPECT_FALSE(*ran);
  });
  loop.join();
}

}  // namespace
}  // namespace brackwen::projection
