/*
 * Keeps one permit and the latest waiter's waker under a mutex; a wake only sends the waiter round
 * its loop again, where it takes the permit itself.
 */
#include "runtime/daemon/notify.h"

#include <boost/asio/this_coro.hpp>

namespace brackwen::daemon {

namespace asio = boost::asio;

Notify::Notify() = default;
Notify::~Notify() = default;

void Notify::notify() {
  std::shared_ptr<net::Waker> waiter;
  {
    ipc::MutexLock lock(mutex_);
    permit_ = true;
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->wake();
}

bool Notify::try_take() {
  ipc::MutexLock lock(mutex_);
  return std::exchange(permit_, false);
}

asio::awaitable<void> Notify::notified() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = std::make_shared<net::Waker>(executor);
    {
      ipc::MutexLock lock(mutex_);
      if (std::exchange(permit_, false)) co_return;
      // Stored under the same lock that found no permit, so a notify after that check finds this
      // waker.
      waiter_ = waiter;
    }
    co_await waiter->wait();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace brackwen::daemon
