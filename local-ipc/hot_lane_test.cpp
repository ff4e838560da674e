#include "local-ipc/hot_lane.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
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

// The processor time a thread has used so far.
std::chrono::nanoseconds thread_cpu_time(std::thread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return {};
  timespec spent{};
  ::clock_gettime(clock, &spent);
  return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

// A loop told to stay awake for a client's next request serves what comes
// meanwhile, and goes back to sleep once the window has passed: an idle
// Daemon burns no processor.
TEST(RunEventLoop, StaysAwakeForTheNextRequestOnlyForItsWindow) {
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  LoopHops hops;
  std::thread thread([&] { run_event_loop(loop, hops); });

  std::atomic<int> served = 0;
  for (int i = 0; i < 100; ++i) {
    std::promise<void> answered;
    asio::post(loop, [&] {
      stay_awake_for_next_request();
      ++served;
      answered.set_value();
    });
    answered.get_future().wait();
    // The next request comes within the window, or well after it.
    if (i % 10 == 0) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(served.load(), 100);

  std::this_thread::sleep_for(5ms);  // past the window
  // Asleep, the loop spends next to nothing; polling, it spends its share
  // of a core, which on a loaded two-core machine may be a tenth: 100 ms
  // over this second, five times the bound.
  const auto before = thread_cpu_time(thread);
  std::this_thread::sleep_for(1s);
  const auto idle_cost = thread_cpu_time(thread) - before;
  EXPECT_LT(idle_cost, 20ms) << "the loop kept polling while idle";

  work.reset();
  loop.stop();
  thread.join();
}

}  // namespace
}  // namespace brackwen::ipc
