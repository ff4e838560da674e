#include "local-ipc/net/clock_timer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brackwen::net {

namespace asio = boost::asio;

// On a manual clock the steady timer never expires by itself: the clock's
// callback cancels it with `reached` set, which the handler then reports as
// an expiry. `arming` tells a callback of an earlier expiry from the current
// one.
struct ClockTimer::State {
  State(const asio::any_io_executor& ex, const Clock& c) : executor(ex), clock(c), timer(ex) {}

  asio::any_io_executor executor;
  const Clock& clock;
  asio::steady_timer timer;
  Clock::SteadyTime expiry{};
  std::uint64_t arming = 0;
  bool reached = false;
};

ClockTimer::ClockTimer(const asio::any_io_executor& executor, const Clock& clock)
    : state_(std::make_shared<State>(executor, clock)) {}

ClockTimer::~ClockTimer() { state_->timer.cancel(); }

void ClockTimer::expires_at(Clock::SteadyTime when) {
  state_->expiry = when;
  state_->timer.cancel();
}

std::uint64_t ClockTimer::arm() {
  State& state = *state_;
  state.reached = false;
  const std::uint64_t arming = ++state.arming;
  std::weak_ptr<State> weak = state_;
  const bool manual = state.clock.call_when_reached(state.expiry, [weak, arming] {
    auto alive = weak.lock();
    if (!alive) return;
    asio::post(alive->executor, [weak, arming] {
      auto held = weak.lock();
      if (!held || held->arming != arming) return;
      held->reached = true;
      held->timer.cancel();
    });
  });
  if (manual) {
    state.timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    state.timer.expires_at(state.expiry);
  }
  return arming;
}

void ClockTimer::async_wait(std::function<void(boost::system::error_code)> handler) {
  const std::uint64_t arming = arm();
  std::weak_ptr<State> weak = state_;
  state_->timer.async_wait(
      [weak, arming, handler = std::move(handler)](boost::system::error_code ec) {
        auto held = weak.lock();
        if (held && held->arming == arming && held->reached) ec = {};
        handler(ec);
      });
}

asio::awaitable<void> ClockTimer::wait() {
  arm();
  // The state is held by the coroutine frame, so the timer outlives the wait.
  std::shared_ptr<State> state = state_;
  co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void ClockTimer::cancel() {
  ++state_->arming;
  state_->timer.cancel();
}

const asio::any_io_executor& ClockTimer::get_executor() const { return state_->executor; }

asio::awaitable<void> sleep_until(const Clock& clock, Clock::SteadyTime when) {
  ClockTimer timer(co_await asio::this_coro::executor, clock);
  timer.expires_at(when);
  co_await timer.wait();
}

}  // namespace brackwen::net
