/*
 * Lets one thread wake the coroutines waiting on others. Each wait() registers a timer in the
 * shared State; fire() sets the flag, takes the list and cancels each live timer on its own
 * executor.
 */
#include "worker/turn/stop_signal.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

namespace brackwen::worker {
namespace asio = boost::asio;

// Waiters are timers that never expire by themselves; firing cancels them.
struct StopSignal::State {
  // Guards both members together, so a waiter either sees `fired` or is in the list that fire()
  // takes.
  std::mutex mutex;
  bool fired = false;
  // Weak, because the waiting coroutine owns its timer; an abandoned wait leaves only an expired
  // pointer, which fire() skips.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}
StopSignal::~StopSignal() = default;

void StopSignal::fire() {
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    waiters.swap(state_->waiters);
  }
  for (auto& weak : waiters) {
    if (auto timer = weak.lock()) {
      // The timer belongs to its io_context's thread; cancel it there.
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }
}

bool StopSignal::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

asio::awaitable<void> StopSignal::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) co_return;
    state_->waiters.push_back(timer);
  }
  // Cancellation completes the timer with an error; redirecting it here lets wait() return
  // normally instead of throwing.
  boost::system::error_code ignored;
  auto token = asio::redirect_error(asio::use_awaitable, ignored);
  co_await timer->async_wait(token);
}

}  // namespace brackwen::worker
