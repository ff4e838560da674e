// The threads that serve the local API's connections: one event loop per
// thread, and each connection stays on the loop it was given. Every step of a
// request (reading it, the dispatcher's continuations, writing the answer)
// then runs on one thread without waking another, which is what keeps a
// round trip close to the cost of the socket itself.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "local-ipc/event_loop_thread.h"

namespace brackwen::daemon {

class ConnectionThreads {
 public:
  // At least one thread. Throws what the system refuses (a descriptor of a
  // loop, a thread), with no loop left running.
  explicit ConnectionThreads(std::size_t threads);
  // Stops every loop and joins its thread; what was still queued is dropped.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // The loop for the next connection, in turn. Thread-safe.
  boost::asio::any_io_executor next_executor();

 private:
  struct Loop {
    Loop();
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    ipc::LoopHops hops;
    std::thread thread;
  };
  void stop_and_join();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_ = 0;
};

}  // namespace brackwen::daemon
