#include "runtime/daemon/notify.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brackwen::daemon {

namespace asio = boost::asio;

struct Notify::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
};

Notify::Notify() = default;
Notify::~Notify() = default;

void Notify::notify() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
    waiter = std::move(waiter_);
  }
  if (waiter) asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

bool Notify::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

asio::awaitable<void> Notify::notified() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto waiter = std::make_shared<Waiter>(executor);
    {
      std::lock_guard lock(mutex_);
      if (std::exchange(permit_, false)) co_return;
      waiter_ = waiter;
    }
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace brackwen::daemon
