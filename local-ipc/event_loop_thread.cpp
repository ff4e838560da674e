#include "local-ipc/event_loop_thread.h"

#include "local-ipc/hot_lane.h"

namespace brackwen::ipc {

namespace {

// Whether the loop has a reason to poll rather than sleep at `now`.
bool stays_awake(const LoopHops& hops, std::chrono::steady_clock::time_point now) {
  if (now < hops.contended_until) return false;
  if (now < hops.next_request_until) return true;
  return hops.in_flight.load(std::memory_order_relaxed) > 0 &&
         now.time_since_epoch().count() < hops.awake_until.load(std::memory_order_relaxed);
}

}  // namespace

void run_event_loop(boost::asio::io_context& context, LoopHops& hops) {
  mark_event_loop_thread();
  event_loop_detail::loop_hops = &hops;
  while (!context.stopped()) {
    AwakeWait wait;
    std::chrono::steady_clock::time_point now;
    wait.restart(now);
    while (stays_awake(hops, now) && !context.stopped()) {
      // A handler that ran may take its time; only an idle poll that took
      // long is the processor taken away.
      if (context.poll_one() != 0) {
        wait.restart(now);
        continue;
      }
      relax_cpu();
      if (!wait.keeps_processor(now)) hops.contended_until = now + kContendedPause;
    }
    context.run_one();
  }
  event_loop_detail::loop_hops = nullptr;
}

}  // namespace brackwen::ipc
