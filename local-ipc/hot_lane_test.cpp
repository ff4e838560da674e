#include "local-ipc/hot_lane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "local-ipc/event_loop_thread.h"
#include "local-ipc/run_blocking.h"

namespace brackwen::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Jobs handed to an awake worker and jobs queued to the pool, from several
// threads at once and in bursts that land while a worker is awake, as it
// goes back to sleep and while it runs a job: each runs exactly once.
TEST(HotLane, RunsEverySubmittedJobExactlyOnce) {
  constexpr int kSubmitters = 4;
  constexpr int kJobs = 5000;
  std::vector<std::atomic<int>> runs(kSubmitters * kJobs);
  {
    asio::thread_pool pool(4);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&, s] {
        for (int j = 0; j < kJobs; ++j) {
          HotLane::submit(pool, [&runs, index = s * kJobs + j] { runs[index].fetch_add(1); });
          // Gaps of every length around the awake window.
          if (j % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(j % 400));
        }
      });
    }
    for (auto& thread : submitters) thread.join();
    pool.join();
  }
  int missing = 0;
  int repeated = 0;
  for (const auto& count : runs) {
    if (count.load() == 0) ++missing;
    if (count.load() > 1) ++repeated;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
}

// A loop that waits for work on the pool still serves its other handlers,
// whether the work is short (the loop stays awake) or long (it sleeps), and
// each result comes back to the loop's own thread.
TEST(RunEventLoop, ServesOtherHandlersWhileItsWorkIsOnThePool) {
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  LoopHops hops;
  std::thread thread([&] { run_event_loop(loop, hops); });
  asio::thread_pool pool(2);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ticks = 0;
  std::promise<std::vector<bool>> outcome;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> on_loop;
        const auto loop_thread = std::this_thread::get_id();
        for (int i = 0; i < 50; ++i) {
          auto quick = run_blocking(pool, [] { return std::this_thread::get_id(); });
          const auto ran_on = co_await std::move(quick);
          on_loop.push_back(ran_on != loop_thread && std::this_thread::get_id() == loop_thread);
        }
        // Held on the pool until the loop has served a timer meanwhile.
        auto slow = run_blocking(pool, [released] {
          released.wait();
          return 0;
        });
        co_await std::move(slow);
        on_loop.push_back(std::this_thread::get_id() == loop_thread);
        co_return on_loop;
      },
      [&](std::exception_ptr, std::vector<bool> on_loop) { outcome.set_value(on_loop); });
  asio::steady_timer timer(loop, 5ms);
  timer.async_wait([&](boost::system::error_code) {
    ticks = 1;
    release.set_value();
  });

  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ticks.load(), 1);
  const auto on_loop = result.get();
  EXPECT_EQ(on_loop, std::vector<bool>(51, true));
  EXPECT_EQ(hops.in_flight.load(), 0);

  work.reset();
  loop.stop();
  thread.join();
  pool.join();
}

}  // namespace
}  // namespace brackwen::ipc
