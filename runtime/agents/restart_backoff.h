// When a worker that keeps ending is started again. A worker that ends by
// itself within kShortRun of its start waits kFirstRestartPause before its
// next start; the pause doubles with each such end in a row, up to
// kLongestPause, and is forgotten once a worker has run kShortRun. A cause
// that lasts (a broken entry, a full disk) then costs a start every few
// minutes instead of one every pass.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>

namespace brackwen::agents {

inline constexpr std::chrono::minutes kShortRun{1};
inline constexpr std::chrono::seconds kFirstRestartPause{3};
inline constexpr std::chrono::minutes kLongestPause{5};

// (normalised API origin, connection id)
using WorkerKey = std::pair<std::string, std::string>;

// A pause before the next start or attempt, doubled after each failure in a
// row.
struct Backoff {
  unsigned failures = 0;
  std::chrono::steady_clock::time_point not_before{};
};

// `first` for one failure, doubled for each further failure in a row, and
// never longer than kLongestPause.
std::chrono::steady_clock::duration doubled_pause(std::chrono::steady_clock::duration first,
                                                  unsigned failures);

// The restart pauses of the workers, by worker. Touched only under the
// Agents lock.
class RestartBackoff {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The worker of `key`, started at `started`, was found at `now` to have
  // ended by itself (not asked to stop).
  void worker_ended(const WorkerKey& key, SteadyTime started, SteadyTime now);
  // Whether the worker of `key` must not be started yet at `now`.
  bool holds_back(const WorkerKey& key, SteadyTime now) const;

 private:
  std::map<WorkerKey, Backoff> held_;
};

}  // namespace brackwen::agents
