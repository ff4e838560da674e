// A timer on the injectable clock. On the real clock it is a plain steady
// timer; on a test's manual clock it expires when the test moves the clock
// past its expiry, so deadlines are tested without sleeping.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "local-ipc/clock.h"

namespace brackwen::net {

class ClockTimer {
 public:
  ClockTimer(const boost::asio::any_io_executor& executor, const Clock& clock);
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // Cancels a wait under way.
  void expires_at(Clock::SteadyTime when);
  // Calls `handler` on the timer's executor: a success at the expiry,
  // operation_aborted when cancelled. One wait at a time.
  void async_wait(std::function<void(boost::system::error_code)> handler);
  // Ends at the expiry or when cancelled (through the timer or the
  // awaiting coroutine's cancellation).
  boost::asio::awaitable<void> wait();
  void cancel();

  const boost::asio::any_io_executor& get_executor() const;

 private:
  struct State;
  // Starts a wait of the underlying timer for the current expiry; returns
  // the number that tells this wait from earlier ones.
  std::uint64_t arm();

  std::shared_ptr<State> state_;
};

// Waits until `when` on `clock`; ends early when cancelled.
boost::asio::awaitable<void> sleep_until(const Clock& clock, Clock::SteadyTime when);

}  // namespace brackwen::net
