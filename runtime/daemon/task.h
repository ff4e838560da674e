// A spawned long-lived task of the serve lifecycle: its end can be awaited,
// it can be cancelled, and an exception that escapes it (a panic) is kept for
// whoever waits.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "runtime/daemon/stop_signal.h"

namespace brackwen::daemon {

class Task : public std::enable_shared_from_this<Task> {
 public:
  explicit Task(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  template <class Awaitable>
  static std::shared_ptr<Task> spawn(boost::asio::any_io_executor executor, Awaitable work) {
    auto task = std::make_shared<Task>(executor);
    boost::asio::co_spawn(executor, std::move(work),
                          boost::asio::bind_cancellation_slot(
                              task->cancel_.slot(), [task](std::exception_ptr panic, auto&&...) {
                                // The unwinding of a cancelled task is no
                                // failure of it.
                                if (!task->cancelled_) task->panic_ = panic;
                                task->done_.fire();
                              }));
    return task;
  }

  // Asks the task to stop at its next wait.
  void cancel() {
    cancelled_ = true;
    auto self = shared_from_this();
    boost::asio::post(executor_, [self] {
      self->cancel_.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool done() const { return done_.fired(); }
  boost::asio::awaitable<void> wait() { return done_.wait(); }
  // Valid once done(): the escaped exception, if any.
  std::exception_ptr panic() const { return panic_; }
  std::string panic_description() const;

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal cancel_;
  StopSignal done_;
  std::exception_ptr panic_;
  std::atomic<bool> cancelled_ = false;
};

}  // namespace brackwen::daemon
