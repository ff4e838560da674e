#include "runtime/daemon/permit.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "local-ipc/base/mutex.h"
#include "local-ipc/net/clock_timer.h"

namespace brackwen::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Handler = asio::any_completion_handler<void(std::shared_ptr<PermitHold>)>;

// Whoever comes first — the permit or the cancellation — completes the wait.
struct Waiter {
  Waiter(Handler waiting, asio::any_io_executor resume_on)
      : handler(std::move(waiting)), executor(std::move(resume_on)) {}

  ipc::Mutex mutex;
  std::optional<Handler> handler BRACKWEN_GUARDED_BY(mutex);
  asio::any_io_executor executor;

  void complete(std::shared_ptr<PermitHold> hold) {
    std::optional<Handler> taken;
    {
      ipc::MutexLock lock(mutex);
      taken.swap(handler);
    }
    // A late permit is dropped here, which gives it back.
    if (!taken) return;
    asio::post(executor, [h = std::move(*taken), hold = std::move(hold)]() mutable {
      std::move(h)(std::move(hold));
    });
  }
};

}  // namespace

asio::awaitable<std::optional<PermitHold>> acquire_permit(ipc::SinglePermit permit) {
  auto executor = co_await asio::this_coro::executor;
  // g++ 12 destroys a capturing lambda twice when it is a temporary inside a
  // co_await expression; the initiation is therefore a named local. It
  // captures nothing: once the handler is handed on, the coroutine may resume
  // on another thread and free the closure, so what it uses arrives as
  // arguments on this thread's stack.
  auto initiation = [](auto handler, ipc::SinglePermit permit, asio::any_io_executor executor) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>(Handler(std::move(handler)), executor);
    if (slot.is_connected()) {
      slot.assign([waiter](asio::cancellation_type) { waiter->complete(nullptr); });
    }
    permit.acquire([waiter](PermitHold acquired) {
      waiter->complete(std::make_shared<PermitHold>(std::move(acquired)));
    });
  };
  auto hold = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::shared_ptr<PermitHold>)>(
      std::move(initiation), asio::use_awaitable, std::move(permit), executor);
  if (!hold) co_return std::nullopt;
  co_return std::move(*hold);
}

asio::awaitable<std::optional<PermitHold>> acquire_permit_for(
    ipc::SinglePermit permit, std::shared_ptr<const ClientPresence> client, const Clock& clock) {
  if (!client) {
    auto acquiring = acquire_permit(std::move(permit));
    std::optional<PermitHold> hold = co_await std::move(acquiring);
    co_return hold;
  }
  if (client->gone()) co_return std::nullopt;
  // A free permit costs no race.
  if (auto hold = permit.try_acquire()) co_return std::move(*hold);
  auto acquiring = acquire_permit(std::move(permit));
  auto watching = client->wait_until_gone(clock);
  auto race = std::move(acquiring) || std::move(watching);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return std::nullopt;
  std::optional<PermitHold> hold = std::move(std::get<0>(raced));
  co_return hold;
}

asio::awaitable<std::optional<PermitHold>> acquire_before(ipc::SinglePermit lock,
                                                          Clock::SteadyTime deadline,
                                                          const Clock& clock) {
  // A lock that is free when first tried is taken even past the deadline.
  if (auto hold = lock.try_acquire()) co_return std::move(*hold);
  auto acquiring = acquire_permit(lock);
  auto timer = net::sleep_until(clock, deadline);
  auto race = std::move(acquiring) || std::move(timer);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return std::nullopt;
  std::optional<PermitHold> hold = std::move(std::get<0>(raced));
  co_return hold;
}

}  // namespace brackwen::daemon
