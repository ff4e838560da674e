/*
 * Runs coroutines through run_on, each on a strand of its own, and checks what comes back to the
 * awaiting side: the work's value or exception, the effect of a cancellation, and an orderly end
 * when the two collide. Each test spawns its coroutines first and runs the io_context afterwards,
 * on one thread or several. Results are read only once those runs have returned.
 */
#include "local-ipc/net/run_on.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brackwen::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs `io` on several threads until its work is done.
void run_threads(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  // The join orders what the pool wrote before the caller's reads, so a plain bool such as
  // timer_won can be checked afterwards.
  for (auto& thread : pool) thread.join();
}

asio::awaitable<int> answer_at_once() { co_return 42; }

// Takes `steps` turns on its executor before it answers.
asio::awaitable<int> answer_after(int steps) {
  for (int i = 0; i < steps; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 42;
}

asio::awaitable<int> wait_long(std::atomic<bool>& aborted) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    aborted = true;
    throw;
  }
  co_return 0;
}

asio::awaitable<int> fail_at_once() {
  throw std::runtime_error("the work failed");
  // Makes this function a coroutine. Without it the throw would leave the call itself, before
  // run_on had any work to start.
  co_return 0;
}

TEST(RunOn, AnswersWithTheWorksValueOrItsException) {
  asio::io_context io;
  int value = 0;
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        value = co_await run_on(asio::make_strand(io), answer_at_once());
        try {
          co_await run_on(asio::make_strand(io), fail_at_once());
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(error, "the work failed");
}

TEST(RunOn, TheAwaitingCoroutinesCancellationReachesTheWork) {
  asio::io_context io;
  std::atomic<bool> aborted = false;
  bool timer_won = false;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer soon(co_await asio::this_coro::executor, 10ms);
        // The || operator cancels the loser and waits for it to end, so aborted is settled by the
        // time this resumes.
        auto raced = co_await (run_on(asio::make_strand(io), wait_long(aborted)) ||
                               soon.async_wait(asio::use_awaitable));
        timer_won = raced.index() == 1;
      },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  run_threads(io, 2);
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(aborted);
  // A cancellation that got lost would leave wait_long on its 30 s timer, well past this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Many races of a cancellation against the end of the work, some of which
// reach the work's strand only after the work ended: nothing freed is touched
// (co_spawn's own hand-over fails this under the sanitizers within a few
// thousand rounds).
TEST(RunOn, ACancellationRacingTheEndOfTheWorkIsHarmless) {
  constexpr int kRounds = 20000;
  asio::io_context io;
  std::atomic<int> finished = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Both sides of the race report back through this strand, which keeps them from running at
    // once while four threads run the io_context.
    auto parent = asio::make_strand(io);
    asio::co_spawn(
        parent,
        [&io, &finished, i]() -> asio::awaitable<void> {
          // Timeouts of 0 to 6 µs meet work of 0 to 4 turns, which gives 35 pairings; round 8 sets
          // 1 µs against 3 turns.
          asio::steady_timer now(
              co_await asio::this_coro::executor,
              std::chrono::steady_clock::now() + std::chrono::microseconds(i % 7));
          (void)co_await (run_on(asio::make_strand(io), answer_after(i % 5)) ||
                          now.async_wait(asio::use_awaitable));
          ++finished;
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
  }
  run_threads(io, 4);
  EXPECT_EQ(finished, kRounds);
}

}  // namespace
}  // namespace brackwen::net
