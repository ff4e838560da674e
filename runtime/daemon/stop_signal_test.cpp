#include "local-ipc/net/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "runtime/daemon/notify.h"

namespace brackwen::daemon {
namespace {

namespace asio = boost::asio;

// Waits run on a multi-threaded context without a strand while another
// thread wakes them: a wake landing before the wait has started must not be
// lost, or the waiter would hang.
class CrossThreadWake : public ::testing::Test {
 protected:
  CrossThreadWake() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~CrossThreadWake() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

constexpr int kRounds = 2000;
constexpr auto kPatience = std::chrono::seconds(10);

// Coroutines take what they use as parameters: a capturing lambda would be
// gone before its coroutine ends.
asio::awaitable<void> wait_for_stop(std::shared_ptr<net::StopSignal> signal) {
  co_await signal->wait();
}

asio::awaitable<void> take_notifications(Notify& notify, std::atomic<int>& taken) {
  for (int round = 0; round < kRounds; ++round) {
    co_await notify.notified();
    taken.fetch_add(1);
  }
}

TEST_F(CrossThreadWake, EveryStopSignalWaitEnds) {
  for (int round = 0; round < kRounds; ++round) {
    auto signal = std::make_shared<net::StopSignal>();
    std::promise<void> ended;
    auto done = ended.get_future();
    asio::co_spawn(io_, wait_for_stop(signal), [&ended](std::exception_ptr) { ended.set_value(); });
    signal->fire();
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready) << "round " << round;
  }
}

TEST_F(CrossThreadWake, EveryNotificationIsTaken) {
  Notify notify;
  std::atomic<int> taken = 0;
  std::promise<void> finished;
  auto done = finished.get_future();
  asio::co_spawn(io_, take_notifications(notify, taken),
                 [&finished](std::exception_ptr) { finished.set_value(); });
  for (int round = 0; round < kRounds; ++round) {
    notify.notify();
    // The permit collapses repeated notifies, so each round waits to be taken.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (taken.load() <= round && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    ASSERT_GT(taken.load(), round) << "round " << round;
  }
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace brackwen::daemon
