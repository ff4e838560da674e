// The stop of a run: fired once, from any thread, when the Daemon closes
// the worker's standard input; every step of the run races it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace brackwen::worker {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Safe from any thread; later calls do nothing.
  void fire();
  bool fired() const;
  // Completes once the signal has fired (at once when it already has); may
  // be cancelled by the awaitable operators that race it.
  boost::asio::awaitable<void> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brackwen::worker
