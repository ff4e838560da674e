// One waiting coroutine that any thread may wake. The wake and the start of
// the wait are ordered by one mutex, so a wake from another thread can never
// fall into the gap before the timer's wait begins and be lost; a wake that
// comes first completes the wait at once. Held by shared_ptr: the wait keeps
// its Waker alive until the mutex is released, however soon the waiting
// coroutine resumes elsewhere and drops it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "local-ipc/base/mutex.h"

namespace brackwen::net {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  explicit Waker(const boost::asio::any_io_executor& executor);
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Thread-safe; later wakes change nothing.
  void wake();
  // Completes once woken, or when the awaiting operation is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  ipc::Mutex mutex_;
  bool woken_ BRACKWEN_GUARDED_BY(mutex_) = false;
  boost::asio::steady_timer timer_ BRACKWEN_GUARDED_BY(mutex_);
};

}  // namespace brackwen::net
