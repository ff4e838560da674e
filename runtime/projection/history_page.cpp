/*
 * Fetches one page of a room's message history and accepts it only if its messages, cursors and
 * revision agree with each other and with the request. A fetch mode becomes query parameters, the
 * reply is parsed, and check_history_page turns it into a HistoryState plus a has_more flag.
 * Message sequences and cursor numbers share one scale, which lets each cursor be checked against
 * the messages beside it. The same range check serves the cursors of a checkpoint, and a separate
 * step trims messages older than a cutoff from a state.
 */
#include "runtime/projection/history_page.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "runtime/projection/cursor.h"
#include "runtime/projection/sync_operations.h"
#include "runtime/records/identifiers.h"

namespace brackwen::projection {

namespace {

constexpr std::int64_t kMaxSequence = std::numeric_limits<std::int64_t>::max();
// 0001-01-01T00:00:00Z, the time of an item without one.
constexpr std::int64_t kNoTimeSeconds = -62135596800;

// n + 1, staying at the largest value.
std::int64_t one_above(std::int64_t n) { return n == kMaxSequence ? n : n + 1; }

// The whole first microsecond counts as no time: 999 nanoseconds still match, 1000 do not.
bool is_no_time(const json::Timestamp& time) {
  return time.seconds.time_since_epoch().count() == kNoTimeSeconds && time.nanoseconds < 1000;
}

}  // namespace

// Topics have their own path; a target of any other kind is read as a direct conversation.
std::string history_path(const HistoryTarget& target) {
  const std::string_view base = target.kind == CatalogKind::kTopics ? "/v1/topics/" : "/v1/dm/";
  return std::string(base) + target.metadata.id + "/messages";
}

// The cursor and before modes both send mode.cursor and differ only in the parameter name, that
// is, in the direction of reading. The latest mode ignores it.
RemoteQuery history_query(const HistoryFetchMode& mode, std::uint64_t limit) {
  RemoteQuery query{{"limit", std::to_string(limit)}};
  switch (mode.kind) {
    case HistoryFetchMode::Kind::kLatest:
      query.emplace_back("latest", "true");
      break;
    case HistoryFetchMode::Kind::kCursor:
      query.emplace_back("cursor", mode.cursor);
      break;
    case HistoryFetchMode::Kind::kBefore:
      query.emplace_back("before", mode.cursor);
      break;
  }
  return query;
}

// One bad item fails the whole page. An empty `expected` accepts any conversation, but still a
// single one for all items, taken from the first. Sequences must rise strictly from above `floor`,
// with gaps allowed: with floor 5, the sequences 6, 9 pass, while 5, 6 and 6, 6 fail.
Result<std::vector<HistoryMessage>, StoreError> read_history_messages(
    std::span<const json::JsonValue> items, std::string_view expected, std::int64_t floor) {
  std::vector<HistoryMessage> messages;
  messages.reserve(items.size());
  std::unordered_set<std::string> ids;
  for (const json::JsonValue& item : items) {
    const json::Json& value = item.get();
    if (!value.is_object() && !value.is_array()) return fail(StoreError::invalid_response());
    auto meta = records::message_meta_from_json_value(value);
    if (!meta) return fail(StoreError::invalid_response());
    const bool first = messages.empty();
    // The insert into `ids` comes last in the chain, and a false result means the id already
    // appeared on this page. Later operands read messages.front() and back() only when `first` is
    // false, which keeps them off an empty vector.
    if (!records::is_prefixed_hex_id(meta->message_id, records::kMessagePrefix) ||
        !records::is_prefixed_hex_id(meta->conversation_id, records::kConversationPrefix) ||
        (!expected.empty() && meta->conversation_id != expected) ||
        (!first && meta->conversation_id != messages.front().conversation_id) ||
        meta->sequence <= (first ? floor : messages.back().sequence) ||
        is_no_time(meta->created_at) || !ids.insert(meta->message_id).second) {
      return fail(StoreError::invalid_response());
    }
    // The id can be moved out here because the set above was given a copy.
    messages.push_back(HistoryMessage{std::move(meta->message_id), std::move(meta->conversation_id),
                                      meta->sequence, meta->created_at, item});
  }
  return messages;
}

// An empty cursor means there is none and passes. Otherwise its number must lie above `low` and at
// most at `high`: for 4 and 10, the numbers 5 to 10 pass.
Result<void, StoreError> check_page_cursor(std::string_view room, std::string_view cursor,
                                           std::int64_t low, std::int64_t high) {
  if (cursor.empty()) return {};
  auto n = decode_cursor_number(cursor, room);
  if (!n || *n <= low || *n > high) return fail(StoreError::invalid_response());
  return {};
}

// A conversation is its own room, and its history revision is the floor below which nothing may
// lie; a Topic starts from 0. For a conversation with revision 4 and last sequence 9, the sync
// cursor must say 9 and a previous cursor must lie from 5 to 10.
Result<void, StoreError> check_thread_cursors(const records::Checkpoint& record,
                                              std::string_view room, CatalogKind kind) {
  if (!is_catalog_id(room, kind) ||
      !records::is_prefixed_hex_id(record.conversation_id, records::kConversationPrefix) ||
      record.history_revision < 0) {
    return fail(StoreError::invalid_response());
  }
  std::int64_t floor = 0;
  if (kind == CatalogKind::kConversations) {
    if (room != record.conversation_id) return fail(StoreError::invalid_response());
    floor = record.history_revision;
  }
  // A cursor that does not decode compares as unequal to any number, so it fails here without a
  // test of its own.
  if (record.last_sequence < floor ||
      decode_cursor_number(record.sync_cursor, room) != record.last_sequence) {
    return fail(StoreError::invalid_response());
  }
  return check_page_cursor(room, record.previous_cursor, floor, one_above(record.last_sequence));
}

// Drops messages created before the cutoff and returns whether a message with a nonzero sequence
// was dropped. The previous cursor must then move up, or older pages would start below the gap
// just made. If the last one dropped is 20, a cursor of 12 becomes 21, so that a read before 21
// can reach 20 again, while a cursor of 30 stays.
bool next_history_cursor(HistoryState& state, std::string_view room,
                         std::chrono::system_clock::time_point cutoff) {
  const json::Timestamp limit = json::Timestamp::from_sys_time(cutoff);
  std::int64_t out = 0;
  std::erase_if(state.messages, [&](const HistoryMessage& message) {
    if (message.created_at >= limit) return false;
    out = message.sequence;
    return true;
  });
  // At the largest sequence out + 1 would overflow, so the removal is reported and the cursor left
  // alone.
  if (out <= 0 || out == kMaxSequence) return out != 0;
  // A missing or unreadable cursor counts as 0 and is therefore replaced.
  const std::int64_t current = decode_cursor_number(state.previous_cursor, room).value_or(0);
  if (current <= out) state.previous_cursor = encode_cursor(room, out + 1);
  return true;
}

// Works from the request outwards: the mode sets the bounds, the messages are read against them,
// then the sync cursor is tied to the messages and the previous cursor to both. The order matters
// because each step uses numbers the one before has checked.
Result<FetchedHistoryPage, StoreError> check_history_page(const records::HistoryPage& page,
                                                          const HistoryTarget& target,
                                                          const HistoryFetchMode& mode,
                                                          std::uint64_t limit) {
  const std::string& room = target.metadata.id;
  const bool conversation = target.kind == CatalogKind::kConversations;
  // A page that announces more must carry items and continue exactly where its sync cursor stands,
  // so a caller following it cannot spin on empty pages.
  if (page.items.size() > limit || page.message_deletion_revision < 0 ||
      page.cleared_through_sequence < 0 ||
      (page.has_more && (page.items.empty() || page.next_cursor != page.sync_cursor)) ||
      (page.has_previous && page.previous_cursor.empty())) {
    return fail(StoreError::invalid_response());
  }
  const std::int64_t floor = conversation ? page.cleared_through_sequence : 0;
  const std::int64_t revision =
      conversation ? page.cleared_through_sequence : page.message_deletion_revision;

  // Messages must lie above both the cleared range and the cursor sent: with a cursor of 8 and a
  // conversation cleared through 12, the first acceptable sequence is 13.
  std::int64_t lower = floor;
  if (mode.kind == HistoryFetchMode::Kind::kCursor) {
    auto sent = decode_cursor_number(mode.cursor, room);
    // An unreadable forward cursor is reported as a cache error, unlike an unreadable before
    // cursor, which counts as an invalid response.
    if (!sent) return fail(StoreError::cache_error());
    lower = std::max(*sent, floor);
  }
  std::int64_t before = 0;
  if (mode.kind == HistoryFetchMode::Kind::kBefore) {
    auto sent = decode_cursor_number(mode.cursor, room);
    if (!sent) return fail(StoreError::invalid_response());
    before = *sent;
  }

  // A Topic's room id is not its conversation id, so the one in its metadata is used; if that is
  // empty, the page may name any one conversation.
  const std::string_view expected = conversation ? room : target.metadata.conversation_id;
  auto messages = read_history_messages(page.items, expected, lower);
  if (!messages) return fail(std::move(messages).error());

  auto sync = decode_cursor_number(page.sync_cursor, room);
  if (!sync || *sync < lower) return fail(StoreError::invalid_response());
  // The sync cursor names the last message exactly. On an empty page it only has to be no lower
  // than the starting bound.
  if (!messages->empty() && messages->back().sequence != *sync) {
    return fail(StoreError::invalid_response());
  }
  // The previous cursor may point at most at the first message, or one past the sync position on
  // an empty page. For a read before 21 that returns 11 to 20, the bound is min(11, 20) = 11; if
  // it returns nothing and sync is 30, it is min(31, 20) = 20, so paging backwards makes progress.
  std::int64_t high = messages->empty() ? one_above(*sync) : messages->front().sequence;
  if (mode.kind == HistoryFetchMode::Kind::kBefore) {
    if (!messages->empty() && *sync >= before) return fail(StoreError::invalid_response());
    high = std::min(high, before - 1);
  }
  BRACKWEN_TRY(check_page_cursor(room, page.previous_cursor, floor, high));

  FetchedHistoryPage fetched;
  // The messages are moved away here, so the checks that read their first and last sequence have
  // to stay above.
  fetched.state =
      HistoryState{page.sync_cursor, page.previous_cursor, std::move(messages).value(), revision};
  fetched.has_more = page.has_more;
  return fetched;
}

boost::asio::awaitable<Result<FetchedHistoryPage, StoreError>> fetch_history_page(
    SyncScope scope, HistoryTarget target, HistoryFetchMode mode, std::uint64_t limit) {
  auto fetching =
      fetch_remote_text_guarded(scope.context, history_path(target), history_query(mode, limit));
  auto text = co_await std::move(fetching);
  if (!text) {
    const SyncContext& context = scope.context;
    // The lambda refers to locals of this coroutine, including the failed result. They stay alive
    // because the step is awaited before the coroutine returns.
    auto forget = run_store_step(scope, [&] {
      // The fetch error is handed over, and the caller receives whatever error this call returns
      // in its place.
      return forget_target_on_access_loss(context, target.kind, target.metadata.id,
                                          std::move(text).error());
    });
    StoreError error = co_await std::move(forget);
    co_return fail(std::move(error));
  }
  auto page = records::read_history_page(*text);
  if (!page) co_return fail(StoreError::invalid_response());
  co_return check_history_page(*page, target, mode, limit);
}

}  // namespace brackwen::projection
