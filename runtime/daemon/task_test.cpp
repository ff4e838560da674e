#include "runtime/daemon/task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>

namespace brackwen::daemon {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> fail_soon() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  throw std::runtime_error("broken");
}

asio::awaitable<void> wait_long() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

// A task that ends by an exception is done at once, with the exception kept
// for whoever waits; it does not linger until someone cancels it.
TEST(Task, APanicEndsTheTaskAtOnce) {
  asio::io_context io;
  auto task = Task::spawn(io.get_executor(), fail_soon());
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(task->done());
  EXPECT_TRUE(task->panic());
  EXPECT_EQ(task->panic_description(), "task panicked: broken");
}

TEST(Task, ACancelledTaskEndsWithoutPanic) {
  asio::io_context io;
  auto task = Task::spawn(io.get_executor(), wait_long());
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(task->done());
  task->cancel();
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(task->done());
  EXPECT_FALSE(task->panic());
}

}  // namespace
}  // namespace brackwen::daemon
