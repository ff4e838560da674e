/*
 * Wakes waiting coroutines through timers that never expire by themselves. Each wait registers a
 * timer under the mutex and sleeps on it; fire sets the flag, takes the registered timers and
 * cancels them, and a woken wait reads the flag to learn why it woke.
 */
#include "runtime/daemon/stop_signal.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brackwen::daemon {

namespace asio = boost::asio;

struct StopSignal::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
};

StopSignal::StopSignal() = default;
StopSignal::~StopSignal() = default;

void StopSignal::fire() {
  // Strong references keep the timers alive until the posted cancels have run, even if their waits
  // end first.
  std::vector<std::shared_ptr<Waiter>> to_wake;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    for (auto& weak : waiters_) {
      if (auto waiter = weak.lock()) to_wake.push_back(std::move(waiter));
    }
    waiters_.clear();
  }
  // Cancel from the timer's own executor: timers are not thread-safe objects.
  for (auto& waiter : to_wake) {
    asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  }
}

bool StopSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

asio::awaitable<void> StopSignal::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that registers the waiter, so a concurrent fire either finds the
    // waiter or is seen here.
    if (fired_) co_return;
    // Waits that were given up leave expired entries, which are swept here so that the list does
    // not keep growing.
    std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
    waiters_.push_back(waiter);
  }
  for (;;) {
    auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (fired()) co_return;
    // A per-operation cancellation from a race that this wait lost: give up.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    (void)ec;
  }
}

}  // namespace brackwen::daemon
