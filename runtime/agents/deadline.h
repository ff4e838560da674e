// A deadline around one step of Agent management: a step that has not ended
// when the deadline passes is dropped (every lock and handle it holds is
// released) and its outcome is unconfirmed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <variant>

#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "local-ipc/net/clock_timer.h"
#include "runtime/agents/agents_error.h"

namespace brackwen::agents {

template <class T>
boost::asio::awaitable<Result<T, AgentsError>> within_deadline(
    boost::asio::awaitable<Result<T, AgentsError>> step, const Clock& clock,
    Clock::SteadyTime deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto timer = net::sleep_until(clock, deadline);
  auto race = std::move(step) || std::move(timer);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return fail(management_unconfirmed());
  co_return std::move(std::get<0>(raced));
}

}  // namespace brackwen::agents
