// A spawned long-lived task of the Daemon: its end can be awaited, it can be
// cancelled, and an exception that escapes it (a panic) is kept for whoever
// waits.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <memory>
#include <string>

#include "local-ipc/net/stop_signal.h"

namespace brackwen::daemon {

class Task {
 public:
  Task() = default;

  template <class Awaitable>
  static std::shared_ptr<Task> spawn(boost::asio::any_io_executor executor, Awaitable work) {
    auto task = std::make_shared<Task>();
    // Cancellation races the work against a signal rather than going through
    // a cancellation slot that the Task would have to keep alive for
    // co_spawn's own bookkeeping.
    boost::asio::co_spawn(executor, run(task->cancel_signal_, std::move(work)),
                          [task](std::exception_ptr panic) {
                            // The unwinding of a cancelled task is no failure.
                            if (!task->cancel_signal_->fired()) task->panic_ = panic;
                            task->done_.fire();
                          });
    return task;
  }

  // Asks the task to stop at its next wait.
  void cancel() { cancel_signal_->fire(); }

  bool done() const { return done_.fired(); }
  boost::asio::awaitable<void> wait() { return done_.wait(); }
  // Valid once done(): the escaped exception, if any.
  std::exception_ptr panic() const { return panic_; }
  std::string panic_description() const;

 private:
  template <class Awaitable>
  static boost::asio::awaitable<void> run(std::shared_ptr<net::StopSignal> cancel, Awaitable work) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (cancel->fired()) co_return;
    // `||` waits for the first side that ends without an exception, so a
    // work that throws would otherwise keep the task running until it is
    // cancelled. The exception is carried past the race instead.
    auto panic = std::make_shared<std::exception_ptr>();
    (void)co_await (catch_panic(std::move(work), panic) || cancel->wait());
    if (*panic) std::rethrow_exception(*panic);
  }

  template <class Awaitable>
  static boost::asio::awaitable<void> catch_panic(Awaitable work,
                                                  std::shared_ptr<std::exception_ptr> panic) {
    try {
      (void)co_await std::move(work);
    } catch (...) {
      *panic = std::current_exception();
    }
  }

  std::shared_ptr<net::StopSignal> cancel_signal_ = std::make_shared<net::StopSignal>();
  net::StopSignal done_;
  std::exception_ptr panic_;
};

}  // namespace brackwen::daemon
