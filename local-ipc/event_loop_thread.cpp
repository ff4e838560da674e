#include "local-ipc/event_loop_thread.h"

#include "local-ipc/hot_lane.h"

namespace brackwen::ipc {

void run_event_loop(boost::asio::io_context& context, LoopHops& hops) {
  mark_event_loop_thread();
  event_loop_detail::loop_hops = &hops;
  while (!context.stopped()) {
    if (hops.in_flight.load(std::memory_order_relaxed) > 0) {
      AwakeWait wait;
      auto now = std::chrono::steady_clock::now();
      while (hops.in_flight.load(std::memory_order_relaxed) > 0 && now >= hops.contended_until &&
             now.time_since_epoch().count() < hops.awake_until.load(std::memory_order_relaxed) &&
             !context.stopped()) {
        // A handler that ran may take its time; only an idle poll that
        // took long is the processor taken away.
        if (context.poll_one() != 0) {
          wait.restart(now);
          continue;
        }
        relax_cpu();
        if (!wait.keeps_processor(now)) hops.contended_until = now + kContendedPause;
      }
    }
    context.run_one();
  }
  event_loop_detail::loop_hops = nullptr;
}

}  // namespace brackwen::ipc
