#include "runtime/daemon/connection_threads.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "local-ipc/event_loop_thread.h"

namespace brackwen::daemon {

ConnectionThreads::Loop::Loop() : context(1), work(boost::asio::make_work_guard(context)) {
  // A loop would otherwise open its event descriptors (epoll, eventfd,
  // timerfd) only when its first connection arrives; with the descriptor
  // limit reached then, that connection could be neither served nor closed.
  // A timer brings them into being now, at start.
  boost::asio::steady_timer open_descriptors(context);
}

ConnectionThreads::ConnectionThreads(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  loops_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      auto loop = std::make_unique<Loop>();
      loop->thread = std::thread(
          [context = &loop->context, hops = &loop->hops] { ipc::run_event_loop(*context, *hops); });
      loops_.push_back(std::move(loop));
    }
  } catch (...) {
    // The loops already running would end the process as their threads
    // were destroyed unjoined.
    stop_and_join();
    throw;
  }
}

ConnectionThreads::~ConnectionThreads() { stop_and_join(); }

void ConnectionThreads::stop_and_join() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) loop->thread.join();
}

boost::asio::any_io_executor ConnectionThreads::next_executor() {
  const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[index]->context.get_executor();
}

}  // namespace brackwen::daemon
