#include "local-ipc/net/waker.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brackwen::net {

namespace asio = boost::asio;
using boost::system::error_code;

Waker::Waker(const asio::any_io_executor& executor) : timer_(executor) {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

void Waker::wake() {
  ipc::MutexLock lock(mutex_);
  woken_ = true;
  timer_.cancel();
}

asio::awaitable<void> Waker::wait() {
  // Captures nothing: the closure lives in a frame that the resumed coroutine
  // may free while this thread still runs it; the Waker arrives as an
  // argument on this thread's stack. g++ 12 can destroy a temporary inside
  // a co_await expression twice, hence the named locals.
  auto initiate = [](auto handler, std::shared_ptr<Waker> self) {
    {
      ipc::MutexLock lock(self->mutex_);
      if (!self->woken_) {
        self->timer_.async_wait(std::move(handler));
        return;
      }
    }
    asio::post(asio::append(std::move(handler), error_code{}));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto waiting =
      asio::async_initiate<decltype(token), void(error_code)>(initiate, token, shared_from_this());
  (void)co_await std::move(waiting);
}

}  // namespace brackwen::net
