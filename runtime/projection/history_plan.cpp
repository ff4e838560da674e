/*
 * Turns recent threads, cached checkpoints and the targets' metadata into the history state each
 * room starts from. plan_history_fetch checks every thread against the clock and its own cursors,
 * cuts it to the window and keys it by room id. merge_recent_threads then walks the targets, and
 * merge_history_state picks one source for each, taking entries out of the caller's maps. A failed
 * check ends the whole call, so no partial result is returned, though the maps may already have
 * lost entries.
 */
#include "runtime/projection/history_plan.h"

#include <limits>

#include "runtime/projection/cursor.h"
#include "runtime/projection/history_page.h"
#include "runtime/records/identifiers.h"

namespace brackwen::projection {

namespace {

constexpr std::int64_t kPlanMaxSequence = std::numeric_limits<std::int64_t>::max();

Result<PlannedThread, StoreError> plan_thread(const records::RecentThread& thread,
                                              std::chrono::system_clock::time_point now,
                                              std::chrono::system_clock::time_point cutoff) {
  const bool dm = thread.kind == "dm";
  // A dm's room is the conversation itself, so both ids must be equal; a topic has its own id and
  // prefix.
  if ((!dm && thread.kind != "topic") || (dm && thread.id != thread.conversation_id) ||
      !records::is_prefixed_hex_id(thread.id,
                                   dm ? records::kConversationPrefix : records::kTopicPrefix) ||
      !records::is_prefixed_hex_id(thread.conversation_id, records::kConversationPrefix) ||
      thread.history_revision < 0) {
    return fail(StoreError::invalid_response());
  }
  const std::string& room = thread.id;
  // In a dm the revision is also an exclusive floor for sequences: at revision 4, message 4 is
  // refused.
  const std::int64_t floor = dm ? thread.history_revision : 0;
  auto messages = read_history_messages(thread.items, thread.conversation_id, floor);
  if (!messages) return fail(std::move(messages).error());
  // The tolerance widens both ends here, while the cut below uses the exact cutoff. A message 30
  // seconds past the window is thus dropped later instead of failing the thread.
  const auto earliest = json::Timestamp::from_sys_time(cutoff - kClockTolerance);
  const auto latest = json::Timestamp::from_sys_time(now + kClockTolerance);
  for (const HistoryMessage& message : *messages) {
    if (message.created_at < earliest || message.created_at > latest) {
      return fail(StoreError::invalid_response());
    }
  }
  auto sync = decode_cursor_number(thread.sync_cursor, room);
  if (!sync || *sync < floor || (!messages->empty() && messages->back().sequence != *sync)) {
    return fail(StoreError::invalid_response());
  }
  // At sync 5 the previous cursor may be 6, which still leaves message 5 to be fetched; at the
  // maximum, adding one would overflow.
  const std::int64_t high = *sync == kPlanMaxSequence ? *sync : *sync + 1;
  BRACKWEN_TRY(check_page_cursor(room, thread.previous_cursor, floor, high));

  PlannedThread planned{thread.conversation_id,
                        HistoryState{thread.sync_cursor, thread.previous_cursor,
                                     std::move(messages).value(), thread.history_revision}};
  next_history_cursor(planned.state, room, cutoff);
  return planned;
}

}  // namespace

Result<HistoryPlan, StoreError> plan_history_fetch(std::span<const records::RecentThread> threads,
                                                   std::chrono::system_clock::time_point now) {
  const auto cutoff = now - kHistoryWindow;
  HistoryPlan plan;
  for (const records::RecentThread& thread : threads) {
    plan.item_count += thread.items.size();
    // Checked before the thread is read: 600 items and then 401 make 1001 and fail at once.
    if (plan.item_count > kBootstrapBudget) return fail(StoreError::invalid_response());
    auto planned = plan_thread(thread, now, cutoff);
    if (!planned) return fail(std::move(planned).error());
    // emplace keeps the first entry and reports false for a room listed twice.
    if (!plan.threads.emplace(thread.id, std::move(planned).value()).second) {
      return fail(StoreError::invalid_response());
    }
  }
  return plan;
}

Result<HistoryWrite, StoreError> merge_history_state(const HistoryTarget& target,
                                                     std::map<std::string, PlannedThread>& threads,
                                                     CheckpointMap& checkpoints) {
  const std::string& room = target.metadata.id;
  const bool conversation = target.kind == CatalogKind::kConversations;
  // Empty for a topic whose conversation is unknown, which skips the comparisons below.
  const std::string& known = conversation ? room : target.metadata.conversation_id;

  // The thread leaves the map even if its revision is too low; the checkpoint is tried next.
  if (auto entry = threads.extract(room)) {
    PlannedThread& planned = entry.mapped();
    if (!known.empty() && known != planned.conversation_id) {
      return fail(StoreError::invalid_response());
    }
    if (planned.state.revision >= target.revision) {
      return HistoryWrite{target, std::move(planned.state)};
    }
  }
  if (auto entry = checkpoints.extract(room)) {
    const records::Checkpoint& checkpoint = entry.mapped();
    BRACKWEN_TRY(check_thread_cursors(checkpoint, room, target.kind));
    if ((!known.empty() && known != checkpoint.conversation_id) ||
        checkpoint.history_revision < target.revision) {
      return fail(StoreError::invalid_response());
    }
    return HistoryWrite{
        target,
        HistoryState{
            checkpoint.sync_cursor, checkpoint.previous_cursor, {}, checkpoint.history_revision}};
  }
  HistoryState state;
  state.revision = target.revision;
  // Last sequence 50 at revision 20 gives sync 50 and previous 51, so message 50 can be fetched
  // backwards. At revision 60 the sync cursor rises to 60 and previous stays empty.
  if (const auto& last = target.metadata.last_sequence) {
    const std::int64_t floor = conversation ? target.revision : 0;
    state.sync_cursor = encode_cursor(room, std::max(*last, floor));
    if (*last > floor && *last < kPlanMaxSequence)
      state.previous_cursor = encode_cursor(room, *last + 1);
  }
  return HistoryWrite{target, std::move(state)};
}

Result<std::vector<HistoryWrite>, StoreError> merge_recent_threads(
    std::span<const HistoryTarget> targets, std::map<std::string, PlannedThread>& threads,
    CheckpointMap& checkpoints) {
  std::vector<HistoryWrite> writes;
  writes.reserve(targets.size());
  for (const HistoryTarget& target : targets) {
    auto write = merge_history_state(target, threads, checkpoints);
    if (!write) return fail(std::move(write).error());
    writes.push_back(std::move(write).value());
  }
  return writes;
}

}  // namespace brackwen::projection
