// What the first history bootstrap of a profile writes: the recent threads of
// the remote service, checked and cut to the 7-day window, and the starting
// state of every room of the pass (its planned thread, else its checkpoint,
// else what its cached metadata tells).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "local-ipc/base/result.h"
#include "runtime/projection/history_state.h"
#include "runtime/projection/history_target.h"
#include "runtime/projection/store_error.h"
#include "runtime/projection/sync_operations.h"
#include "runtime/records/history.h"

namespace brackwen::projection {

// The messages of a history window; older ones are dropped.
inline constexpr std::chrono::seconds kHistoryWindow = std::chrono::hours(24 * 7);
// Creation times may run this far ahead of the local clock.
inline constexpr std::chrono::seconds kClockTolerance = std::chrono::seconds(60);
// Messages of recent threads and bootstrap pages together.
inline constexpr std::uint64_t kBootstrapBudget = 1000;

struct PlannedThread {
  std::string conversation_id;
  HistoryState state;
};

struct HistoryPlan {
  std::map<std::string, PlannedThread> threads;
  // Items of all threads, counted before the window cut.
  std::uint64_t item_count = 0;
};

using CheckpointMap = std::map<std::string, records::Checkpoint>;

Result<HistoryPlan, StoreError> plan_history_fetch(std::span<const records::RecentThread> threads,
                                                   std::chrono::system_clock::time_point now);

// The starting state of one target; what it uses is taken out of the maps.
Result<HistoryWrite, StoreError> merge_history_state(const HistoryTarget& target,
                                                     std::map<std::string, PlannedThread>& threads,
                                                     CheckpointMap& checkpoints);

// merge_history_state for every target in order; the first error ends it.
Result<std::vector<HistoryWrite>, StoreError> merge_recent_threads(
    std::span<const HistoryTarget> targets, std::map<std::string, PlannedThread>& threads,
    CheckpointMap& checkpoints);

}  // namespace brackwen::projection
