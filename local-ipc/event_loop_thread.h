// Running an event loop on the calling thread, marked as one (see
// may_block.h), and keeping it awake while its work on the blocking pool is
// under way.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "local-ipc/base/may_block.h"

namespace brackwen::ipc {

// What a loop has sent to the blocking pool and awaits: while some of it is
// under way, the loop's thread stays awake (see run_event_loop).
struct LoopHops {
  std::atomic<int> in_flight{0};
  // Since the latest hop began, as a steady-clock count.
  std::atomic<std::chrono::steady_clock::rep> awake_until{0};
  // Touched by the loop's thread alone: no staying awake before this.
  std::chrono::steady_clock::time_point contended_until{};
  // Touched by the loop's thread alone: awake until then for a client's
  // next request.
  std::chrono::steady_clock::time_point next_request_until{};
};

namespace event_loop_detail {
inline thread_local LoopHops* loop_hops = nullptr;
}  // namespace event_loop_detail

// How long a loop stays awake for a hop's result: a short read's time on
// the pool, with room for the pool's thread losing its processor for a
// moment. Longer work is met by the ordinary wake.
inline constexpr auto kLoopAwakeWindow = std::chrono::microseconds(500);

// How long a loop stays awake after it answered a request: the time a client
// on a kept-alive connection takes to read the answer and send its next
// request, which then finds the thread awake. As with kHotWorkerWindow, the
// window covers that time's tail on a virtual machine, not just its middle.
inline constexpr auto kNextRequestWindow = std::chrono::microseconds(300);

// The hops of the loop that runs on the calling thread, if run_event_loop
// runs it.
inline LoopHops* hops_of_this_loop() { return event_loop_detail::loop_hops; }

// Called on a loop's thread once it has answered a request whose connection
// stays open.
inline void stay_awake_for_next_request() {
  if (LoopHops* hops = hops_of_this_loop()) {
    hops->next_request_until = std::chrono::steady_clock::now() + kNextRequestWindow;
  }
}

// Runs `context` on the calling thread, marked as an event loop, until it is
// stopped. While work this loop sent to the blocking pool is under way
// (counted in `hops`, which outlives the call), the thread polls instead of
// sleeping, for at most kLoopAwakeWindow after the hop began: a result posted
// back then finds the thread awake, with no wake-up to wait for, and the
// loop's other clients are served between the polls as before. It polls
// likewise for kNextRequestWindow after an answer (see
// stay_awake_for_next_request). A thread seen losing its processor
// meanwhile sleeps instead for a while (see kPreemptedGap).
void run_event_loop(boost::asio::io_context& context, LoopHops& hops);

}  // namespace brackwen::ipc
