/*
 * Fills the cached history at bootstrap and refreshes it room by room afterwards. The bootstrap
 * asks for the recent threads in one request, fetches uncovered rooms one at a time when that
 * reply is unavailable or came from the second route, and applies everything in one store step
 * with the bootstrap time. The room step reads either the latest page or forward from the stored
 * cursor, writing each forward page before it asks for the next. There the revision decides
 * whether pages belong together: a lower one is refused, and a higher one replaces what is cached.
 */
#include "runtime/projection/history_sync.h"

#include <algorithm>
#include <limits>

#include "runtime/projection/cursor.h"
#include "runtime/projection/history_page.h"
#include "runtime/projection/history_plan.h"
#include "runtime/projection/reset.h"
#include "runtime/projection/sync_operations.h"

namespace brackwen::projection {

namespace {

using Count = Result<std::uint64_t, StoreError>;
using Page = Result<FetchedHistoryPage, StoreError>;

// The second route is tried only when the first answers 404 and the actor is a human.
constexpr std::string_view kRecentHistoryRoute = "/v1/messages/recent";
constexpr std::string_view kHumanRecentRoute = "/v1/me/recent-messages";

// The previous cursor of a room read forward from `cursor`: older messages
// start just above the cursor's sequence, unless the floor is there already.
Result<std::string, StoreError> previous_above(std::string_view room, std::string_view cursor,
                                               std::int64_t floor) {
  // With the floor at 40, a cursor at 55 gives a previous cursor at 56 and a cursor at 40 gives
  // none. The largest integer gives none either, because adding one to it would overflow.
  auto n = decode_cursor_number(cursor, room);
  if (!n) return fail(StoreError::cache_error());
  if (*n <= floor || *n == std::numeric_limits<std::int64_t>::max()) return std::string();
  return encode_cursor(room, *n + 1);
}

// A conversation's revision is its cleared-through sequence, so messages at or below it are gone.
// A Topic's revision is no sequence, so its floor is simply 0.
std::int64_t room_floor(const HistoryTarget& target, std::int64_t revision) {
  return target.kind == CatalogKind::kConversations ? revision : 0;
}

// The conversation a latest page belongs to, for its place in the plan.
std::string page_conversation(const HistoryTarget& target, const HistoryState& state) {
  if (!state.messages.empty()) return state.messages.front().conversation_id;
  return target.kind == CatalogKind::kConversations ? target.metadata.id
                                                    : target.metadata.conversation_id;
}

// A room the recent threads did not cover gets its latest page, while the
// bootstrap budget lasts; rooms quiet for longer than the window are left.
boost::asio::awaitable<Result<void, StoreError>> fill_latest(
    SyncScope scope, const std::vector<HistoryTarget>& targets, HistoryPlan& plan,
    std::uint64_t budget, std::chrono::system_clock::time_point now) {
  const auto cutoff = now - kHistoryWindow;
  const auto latest_allowed = json::Timestamp::from_sys_time(now + kClockTolerance);
  const auto cutoff_time = json::Timestamp::from_sys_time(cutoff);
  for (const HistoryTarget& target : targets) {
    if (budget == 0) break;
    const std::string& room = target.metadata.id;
    if (plan.threads.contains(room)) continue;
    const auto& metadata = target.metadata;
    // Only a room with both a last sequence and a last message time can be judged quiet; one that
    // lacks either is fetched.
    if (metadata.last_sequence && metadata.last_message_at &&
        *metadata.last_message_at < cutoff_time) {
      continue;
    }
    auto fetching = fetch_history_page(scope, target, HistoryFetchMode::latest(),
                                       std::min(budget, kHistoryPageLimit));
    auto page = co_await std::move(fetching);
    if (!page) co_return fail(std::move(page).error());
    HistoryState& state = page->state;
    // A page longer than was asked for takes the budget down to 0 instead of wrapping the unsigned
    // count round to a huge one. An empty page costs nothing.
    budget -= std::min<std::uint64_t>(budget, state.messages.size());
    // One message dated beyond the clock tolerance fails the whole bootstrap, and nothing has been
    // written by then.
    for (const HistoryMessage& message : state.messages) {
      if (message.created_at > latest_allowed) co_return fail(StoreError::invalid_response());
    }
    std::string conversation = page_conversation(target, state);
    next_history_cursor(state, room, cutoff);
    plan.threads.insert_or_assign(room, PlannedThread{std::move(conversation), std::move(state)});
  }
  co_return Result<void, StoreError>{};
}

}  // namespace

boost::asio::awaitable<Count> bootstrap_history(SyncScope scope,
                                                std::vector<HistoryTarget> targets) {
  // One clock reading serves the plan, the history cutoff and the recorded bootstrap time, so they
  // agree however long the requests take.
  const auto now = scope.clock->now_utc();
  const SyncContext& context = scope.context;
  auto primary = fetch_recent_threads(context, std::string(kRecentHistoryRoute), {});
  auto recent = co_await std::move(primary);
  bool fallback = false;
  if (!recent && is_remote_error(recent.error(), 404) && context.actor.type == "human") {
    fallback = true;
    auto second = fetch_recent_threads(context, std::string(kHumanRecentRoute), {});
    auto fallback_reply = co_await std::move(second);
    recent = std::move(fallback_reply);
  }

  HistoryPlan plan;
  CheckpointMap checkpoints;
  std::uint64_t budget = kBootstrapBudget;
  // A 403 from the second route ends the bootstrap as a missing scope. A 403 from the first, or a
  // 404 that leaves no route to try, keeps the plan empty and the budget whole, so the rooms are
  // fetched one by one. Other errors end the bootstrap.
  if (!recent) {
    const StoreError& error = recent.error();
    if (fallback && is_remote_error(error, 403)) {
      co_return fail(StoreError::of(StoreErrorKind::kInsufficientScope));
    }
    if (!is_remote_error(error, 403) && !is_remote_error(error, 404)) {
      co_return fail(std::move(recent).error());
    }
  } else {
    if (!recent->threads) co_return fail(StoreError::invalid_response());
    auto planned = plan_history_fetch(*recent->threads, now);
    if (!planned) co_return fail(std::move(planned).error());
    plan = std::move(planned).value();
    // Messages already planned from the second route count against the budget, and the rest goes
    // to uncovered rooms. The first route's reply stands alone: the budget drops to 0, which skips
    // the filling below, and only here are checkpoints taken.
    if (fallback) {
      budget = kBootstrapBudget - plan.item_count;
    } else {
      budget = 0;
      if (recent->checkpoints) checkpoints = std::move(*recent->checkpoints);
    }
  }

  if (budget != 0) {
    auto filling = fill_latest(scope, targets, plan, budget, now);
    auto filled = co_await std::move(filling);
    if (!filled) co_return fail(std::move(filled).error());
  }

  auto writes = merge_recent_threads(targets, plan.threads, checkpoints);
  if (!writes) co_return fail(std::move(writes).error());
  // All rooms go into one store step, so a refused room leaves neither messages nor a bootstrap
  // time behind.
  auto applying = run_store_step(scope, [&] { return sync_apply_recent(context, *writes, now); });
  co_return co_await std::move(applying);
}

boost::asio::awaitable<Count> sync_room_history(
    SyncScope scope, HistoryTarget target, std::chrono::system_clock::time_point bootstrapped_at) {
  const SyncContext& context = scope.context;
  const std::string& room = target.metadata.id;
  std::string cursor = target.cursor.value_or("");
  std::int64_t revision = target.revision;
  std::string previous = target.previous_cursor;

  // A room marked for revalidation gets its previous cursor worked out afresh and skips the
  // up-to-date check below, so it is fetched even when no new message is known.
  if (previous == kRevalidate) {
    if (cursor.empty()) {
      previous.clear();
    } else {
      auto above = previous_above(room, cursor, room_floor(target, revision));
      if (!above) co_return fail(std::move(above).error());
      previous = std::move(above).value();
    }
  } else if (target.metadata.last_sequence) {
    // A conversation cleared through 40 whose last sequence is 38 counts as ending at 40, so a
    // cursor at 40 is up to date and no request is made.
    const std::int64_t last =
        std::max(*target.metadata.last_sequence, room_floor(target, revision));
    if (decode_cursor_number(cursor, room) == last) co_return std::uint64_t{0};
  }

  // An empty cursor in an existing history row means the room was reset; an absent one means the
  // room has no row yet. Both read the latest page, but only the reset room pages backwards.
  const bool reset = target.cursor && target.cursor->empty();
  const bool latest = cursor.empty();
  std::uint64_t count = 0;
  for (;;) {
    HistoryFetchMode mode = HistoryFetchMode::latest();
    if (!latest) mode = HistoryFetchMode::after(cursor);
    auto fetching = fetch_history_page(scope, target, std::move(mode), kHistoryPageLimit);
    Page page = co_await std::move(fetching);
    if (!page) co_return fail(std::move(page).error());
    HistoryState& state = page->state;
    // The known revision moves up with each forward page, so a later page may not fall back behind
    // an earlier one either.
    if (state.revision < revision) co_return fail(StoreError::invalid_response());

    if (latest) {
      // A reset room is read back to its bootstrap, yet never past the
      // history window nor beyond the bootstrap budget: one deletion in a
      // busy room must not pull its whole history into memory.
      auto cutoff = scope.clock->now_utc() - kHistoryWindow;
      if (reset) cutoff = std::max(cutoff, bootstrapped_at);
      bool past_cutoff = next_history_cursor(state, room, cutoff);
      if (reset && !past_cutoff && !state.previous_cursor.empty()) {
        // The new revision is stored with empty cursors before paging back. If a later request
        // fails, the row still reads as a reset room and the next pass starts the walk again.
        if (state.revision > revision) {
          auto storing = run_store_step(
              scope, [&] { return sync_write_history_result(context, target, state.revision); });
          auto stored = co_await std::move(storing);
          if (!stored) co_return fail(std::move(stored).error());
        }
        while (!past_cutoff && !state.previous_cursor.empty() &&
               state.messages.size() < kBootstrapBudget) {
          // With 30 messages left in the budget the request asks for 30 instead of the usual 100.
          const std::uint64_t room_left = kBootstrapBudget - state.messages.size();
          auto older_fetch =
              fetch_history_page(scope, target, HistoryFetchMode::before(state.previous_cursor),
                                 std::min(kHistoryPageLimit, room_left));
          Page older = co_await std::move(older_fetch);
          if (!older) co_return fail(std::move(older).error());
          HistoryState& earlier = older->state;
          // Pages of different revisions describe different message sets and cannot be joined. A
          // higher revision is recorded first, so the next pass starts from it, and this run then
          // fails without writing the gathered messages.
          if (earlier.revision != state.revision) {
            if (earlier.revision > state.revision) {
              auto storing = run_store_step(scope, [&] {
                return sync_write_history_result(context, target, earlier.revision);
              });
              auto stored = co_await std::move(storing);
              if (!stored) co_return fail(std::move(stored).error());
            }
            co_return fail(StoreError::invalid_response());
          }
          past_cutoff = next_history_cursor(earlier, room, cutoff);
          // The older page goes in front to keep the sequences ascending. The sync cursor stays
          // that of the first, newest page, while the previous cursor moves back.
          earlier.messages.insert(earlier.messages.end(),
                                  std::make_move_iterator(state.messages.begin()),
                                  std::make_move_iterator(state.messages.end()));
          state.messages = std::move(earlier.messages);
          state.previous_cursor = std::move(earlier.previous_cursor);
        }
      }
    } else {
      // Writing a higher revision drops the cached messages, so the older ones have to be
      // reachable again from the cursor this page was read after. With that cursor at 50, a
      // conversation now cleared through 20 gets a previous cursor at 51, and one cleared through
      // 60 gets none.
      if (state.revision > revision) {
        auto above = previous_above(room, cursor, room_floor(target, state.revision));
        if (!above) co_return fail(std::move(above).error());
        previous = std::move(above).value();
      }
      // Reading forward does not move the older end of the cached history, so the page's own
      // previous cursor is overwritten.
      state.previous_cursor = previous;
    }

    auto writing =
        run_store_step(scope, [&] { return sync_write_history_page(context, target, state); });
    auto written = co_await std::move(writing);
    if (!written) co_return fail(std::move(written).error());
    count += state.messages.size();
    // The latest page is complete after one round. Forward reading goes on from the page just
    // stored, so a failure later on loses none of the pages before it.
    if (latest || !page->has_more) co_return count;
    cursor = state.sync_cursor;
    revision = state.revision;
  }
}

}  // namespace brackwen::projection
