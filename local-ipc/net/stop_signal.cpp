/*
 * Keeps one Waker per waiting coroutine, held weakly, and wakes those still alive when it fires.
 */
#include "local-ipc/net/stop_signal.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace brackwen::net {

namespace asio = boost::asio;

StopSignal::StopSignal() = default;
StopSignal::~StopSignal() = default;

void StopSignal::fire() {
  std::vector<std::shared_ptr<Waker>> to_wake;
  {
    ipc::MutexLock lock(mutex_);
    if (fired_) return;
    fired_ = true;
    for (auto& weak : waiters_) {
      if (auto waiter = weak.lock()) to_wake.push_back(std::move(waiter));
    }
    waiters_.clear();
  }
  // Woken outside the lock; to_wake keeps each Waker alive until its wake returns.
  for (auto& waiter : to_wake) waiter->wake();
}

bool StopSignal::fired() const {
  ipc::MutexLock lock(mutex_);
  return fired_;
}

asio::awaitable<void> StopSignal::wait() {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waker>(executor);
  {
    ipc::MutexLock lock(mutex_);
    // Check and registration share one lock, so no fire can slip in between them and miss this
    // waiter.
    if (fired_) co_return;
    // Drops entries left by waits that have ended.
    std::erase_if(waiters_, [](const auto& weak) { return weak.expired(); });
    waiters_.push_back(waiter);
  }
  // Ends when fired, or on a per-operation cancellation from a race that
  // this wait lost.
  co_await waiter->wait();
}

}  // namespace brackwen::net
