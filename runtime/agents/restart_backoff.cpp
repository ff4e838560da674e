/*
 * Turns short runs in a row into a growing wait per worker: `worker_ended` counts them and sets
 * the time until which `holds_back` answers true.
 */
#include "runtime/agents/restart_backoff.h"

#include <algorithm>

namespace brackwen::agents {

std::chrono::steady_clock::duration doubled_pause(std::chrono::steady_clock::duration first,
                                                  unsigned failures) {
  std::chrono::steady_clock::duration pause = first;
  // Stops doubling at the longest pause, so that no count of failures
  // overflows the duration.
  for (unsigned i = 1; i < failures && pause < kLongestPause; ++i) pause *= 2;
  // The last doubling can overshoot: from 3 s, the eighth failure gives 384 s, cut here to 300 s.
  return std::min<std::chrono::steady_clock::duration>(pause, kLongestPause);
}

void RestartBackoff::worker_ended(const WorkerKey& key, SteadyTime started, SteadyTime now) {
  // A run of exactly `kShortRun` already clears the count.
  if (now - started >= kShortRun) {
    held_.erase(key);
    return;
  }
  Backoff& backoff = held_[key];
  ++backoff.failures;
  backoff.not_before = now + doubled_pause(kFirstRestartPause, backoff.failures);
}

bool RestartBackoff::holds_back(const WorkerKey& key, SteadyTime now) const {
  const auto found = held_.find(key);
  return found != held_.end() && now < found->second.not_before;
}

}  // namespace brackwen::agents
