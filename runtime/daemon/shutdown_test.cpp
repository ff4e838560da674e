#include "runtime/daemon/shutdown.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "runtime/daemon/daemon_main.h"
#include "testing/eventually.h"
#include "testing/manual_clock.h"

namespace brackwen::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A task that ends when `done` fires, whatever else happens.
asio::awaitable<void> run_until(std::shared_ptr<net::StopSignal> done) { co_await done->wait(); }

// The Daemon's tasks on a loop of their own, shut down on a manual clock.
class ShutdownTest : public ::testing::Test {
 protected:
  ShutdownTest() {
    tasks_.stop = std::make_shared<net::StopSignal>();
    tasks_.server_stop = std::make_shared<net::StopSignal>();
    tasks_.sync_stop = std::make_shared<net::StopSignal>();
  }
  ~ShutdownTest() override {
    io_.stop();
    if (loop_.joinable()) loop_.join();
  }

  // Spawns the tasks: each ends on the signal given, then starts the
  // shutdown on the loop's thread.
  void start(std::shared_ptr<net::StopSignal> server_ends,
             std::shared_ptr<net::StopSignal> sync_ends) {
    tasks_.server = Task::spawn(io_.get_executor(), run_until(std::move(server_ends)));
    tasks_.sync = Task::spawn(io_.get_executor(), run_until(std::move(sync_ends)));
    tasks_.reconcile =
        Task::spawn(io_.get_executor(), run_until(std::make_shared<net::StopSignal>()));
    ended_ = promise_.get_future();
    asio::co_spawn(io_, shut_down_tasks(tasks_, state_, false, clock_),
                   [this](std::exception_ptr, Result<void> outcome) {
                     promise_.set_value(std::move(outcome));
                   });
    loop_ = std::thread([this] { io_.run(); });
  }

  // Moves the clock once the shutdown waits on it (`waits` timers).
  void advance_once_waiting(std::size_t waits, std::chrono::nanoseconds by) {
    ::brackwen::testing::eventually([&] { return clock_.pending_waits() >= waits; }, 5s, 1ms);
    ASSERT_GE(clock_.pending_waits(), waits);
    clock_.advance(by);
  }

  Result<void> outcome() {
    EXPECT_EQ(ended_.wait_for(10s), std::future_status::ready);
    return ended_.get();
  }

  ManualClock clock_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::shared_ptr<DaemonState> state_ = std::make_shared<DaemonState>(
      agents::WorkerLauncher(std::nullopt, "/nonexistent"), "{}", nullptr, nullptr, pool_, clock_);
  LifecycleTasks tasks_;
  std::promise<Result<void>> promise_;
  std::future<Result<void>> ended_;
  std::thread loop_;
};

TEST_F(ShutdownTest, TasksThatEndOnTheirStopSignalsEndCleanly) {
  start(tasks_.server_stop, tasks_.sync_stop);
  EXPECT_TRUE(outcome().ok());
}

// A request still running after the drain grace is answered 503 (the stop
// signal fires) and the shutdown reports that it did not drain.
TEST_F(ShutdownTest, ARequestRunningPastTheDrainGraceIsCutOff) {
  start(tasks_.stop, tasks_.sync_stop);
  // The drain grace and the whole deadline each wait on the clock.
  advance_once_waiting(2, kDrainGrace);
  auto ended = outcome();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), daemon_failure(kShutdownNotDrained));
  EXPECT_TRUE(tasks_.stop->fired());
}

// A task that never ends holds the shutdown only until its deadline.
TEST_F(ShutdownTest, ATaskThatNeverEndsMeetsTheDeadline) {
  start(tasks_.server_stop, std::make_shared<net::StopSignal>());
  advance_once_waiting(1, kShutdownDeadline);
  auto ended = outcome();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), daemon_failure(kDeadlineElapsed));
}

}  // namespace
}  // namespace brackwen::daemon
