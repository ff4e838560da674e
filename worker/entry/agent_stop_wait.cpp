/*
 * Polls until an Agent's worker lock and turn lock can both be taken in one round, then runs the
 * finishing callback. Each round reloads the entries under the status lock and lets the caller's
 * check end the wait. A busy lock leads to another round, while any other failure is returned at
 * once.
 */
#include "worker/entry/agent_stop_wait.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "worker/entry/managed_list.h"

namespace brackwen::worker {
namespace {

enum class Round { kStopped, kBusy };

}  // namespace

ManageResult<void> wait_agent_stopped(const StateRoot& root, const std::string& id,
                                      const StopWaitCheck& check, const StopWaitFinish& on_stopped,
                                      const StopWaitOptions& options) {
  using std::chrono::nanoseconds;
  // Both names are made before the loop, so an id that gives no file name fails before any lock is
  // taken.
  auto worker_name = agent_file_name(id, "worker-lock");
  if (!worker_name) return fail(worker_name.error());
  auto turn_name = agent_file_name(id, "turn-lock");
  if (!turn_name) return fail(turn_name.error());

  const Clock& clock = *options.clock;
  const auto start = clock.now_steady();
  auto time_left = [&] {
    const nanoseconds elapsed = clock.now_steady() - start;
    // Stops at zero once the deadline has passed, so the lock wait below never gets a negative
    // time.
    return std::max(nanoseconds{0}, options.deadline - elapsed);
  };
  for (;;) {
    // One round; every lock it takes is released when it ends.
    auto round = [&]() -> ManageResult<Round> {
      auto status_lock =
          take_status_lock(root, std::min<nanoseconds>(time_left(), kStatusLockTimeout), clock);
      if (!status_lock) return fail(status_lock.error());
      auto entries = load_managed_entries_for_update(root);
      if (!entries) return fail(entries.error());
      // The entries were loaded afresh this round, because another command may have rewritten them
      // while the status lock was free.
      auto checked = check(*entries);
      if (!checked) return fail(checked.error());
      auto worker_lock = acquire_lock_file(root.dir(), *worker_name, kLockNoWait, clock);
      if (!worker_lock) {
        if (worker_lock.error().kind == IoKind::kWouldBlock) return Round::kBusy;
        return fail(ManageFailure::unavailable());
      }
      auto turn_lock = acquire_lock_file(root.dir(), *turn_name, kLockNoWait, clock);
      if (!turn_lock) {
        if (turn_lock.error().kind == IoKind::kWouldBlock) return Round::kBusy;
        return fail(ManageFailure::unavailable());
      }
      auto finished = on_stopped(*entries);
      if (!finished) return fail(finished.error());
      return Round::kStopped;
    }();
    if (!round) return fail(round.error());
    if (*round == Round::kStopped) return {};
    const nanoseconds left = time_left();
    // Tested after the round, so even a zero deadline gets one try. With 10 ms left and a 25 ms
    // round, the sleep is 10 ms and one last try follows.
    if (left <= nanoseconds{0}) return fail(ManageFailure::unavailable());
    std::this_thread::sleep_for(std::min<nanoseconds>(options.round, left));
  }
}

}  // namespace brackwen::worker
