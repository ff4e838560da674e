// One page of a room's message history from the remote service, validated
// whole before anything of it may be written: the page's numbers, every
// message, and every cursor against the room and against each other. Also the
// cursor checks of recent threads and checkpoints, and the rule that drops
// messages older than the history window.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_value.h"
#include "local-ipc/json/timestamp.h"
#include "runtime/projection/catalog_kinds.h"
#include "runtime/projection/history_state.h"
#include "runtime/projection/history_target.h"
#include "runtime/projection/remote_fetch.h"
#include "runtime/projection/store_error.h"
#include "runtime/records/history.h"

namespace brackwen::projection {

struct HistoryFetchMode {
  enum class Kind { kLatest, kCursor, kBefore };
  Kind kind = Kind::kLatest;
  std::string cursor;  // the sync cursor (kCursor) or the before-cursor (kBefore)

  static HistoryFetchMode latest() { return {Kind::kLatest, {}}; }
  static HistoryFetchMode after(std::string cursor) { return {Kind::kCursor, std::move(cursor)}; }
  static HistoryFetchMode before(std::string cursor) { return {Kind::kBefore, std::move(cursor)}; }
};

struct FetchedHistoryPage {
  HistoryState state;
  bool has_more = false;
};

// The remote route of a room's messages.
std::string history_path(const HistoryTarget& target);
// "limit" and the mode's own pair.
RemoteQuery history_query(const HistoryFetchMode& mode, std::uint64_t limit);

// Validates the items of a page or recent thread: each a `MessageMeta` with a
// message id, a conversation id (equal to `expected` when that is not empty,
// and the same for all), sequences ascending above `floor`, a real creation
// time and no id twice.
Result<std::vector<HistoryMessage>, StoreError> read_history_messages(
    std::span<const json::JsonValue> items, std::string_view expected, std::int64_t floor);

// An empty cursor passes; otherwise it must decode for the room, without
// identifier, to n with low < n <= high.
Result<void, StoreError> check_page_cursor(std::string_view room, std::string_view cursor,
                                           std::int64_t low, std::int64_t high);

// The cursors of a recent-threads checkpoint (or a thread read as one)
// against its room of `kind` (topics or conversations).
Result<void, StoreError> check_thread_cursors(const records::Checkpoint& record,
                                              std::string_view room, CatalogKind kind);

// Drops the messages created before `cutoff` and moves the previous cursor
// just above the newest dropped one (unless it is there already). True when
// it dropped at least one.
bool next_history_cursor(HistoryState& state, std::string_view room,
                         std::chrono::system_clock::time_point cutoff);

// The checks of one fetched page for `target`, asked for with `mode` and
// `limit`. cache_error when the cursor sent in mode `cursor` does not decode
// for the room (it came from the cache); invalid_response for every fault of
// the page.
Result<FetchedHistoryPage, StoreError> check_history_page(const records::HistoryPage& page,
                                                          const HistoryTarget& target,
                                                          const HistoryFetchMode& mode,
                                                          std::uint64_t limit);

// Fetches and checks one page. A failed request goes through
// `forget_target_on_access_loss`, so a room the principal lost is reset and
// the pass superseded.
boost::asio::awaitable<Result<FetchedHistoryPage, StoreError>> fetch_history_page(
    SyncScope scope, HistoryTarget target, HistoryFetchMode mode, std::uint64_t limit);

}  // namespace brackwen::projection
