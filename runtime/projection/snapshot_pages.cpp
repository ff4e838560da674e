/*
 * Builds the JSON answers of cached reads as text, joining stored bodies without rebuilding them.
 * A page function turns its cursor into a starting position, asks its statement for one row more
 * than the limit, gathers the rows in a PageItems and writes the members around them. The surplus
 * row is not answered: it tells that another page exists, and the new cursor then points at the
 * last row kept. No position is held between calls, since it travels in the cursors. Statement
 * failures end page reads as cache errors and bad columns or bodies as unreadable rows, while the
 * item and unread total lookups pass database errors on unchanged.
 */
#include "runtime/projection/snapshot_pages.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "local-ipc/json/json_syntax.h"
#include "local-ipc/json/json_writer.h"
#include "runtime/projection/catalog_kinds.h"
#include "runtime/projection/cursor.h"
#include "runtime/projection/queries.h"

namespace brackwen::projection {

namespace {

using nlohmann::json;

// MAX over no rows is NULL, so COALESCE makes the head 0 for a kind without rows and the column is
// an integer either way.
constexpr char kHeadRevisionSql[] =
    "SELECT COALESCE(MAX(revision),0) FROM catalog WHERE profile=? AND kind=?";
// Unlike the list statement, this one keeps rows with a NULL body, because a removal has to reach
// the reader as a change. Ascending order makes the last revision read a position to resume from.
constexpr char kChangesSql[] =
    "SELECT revision,id,body FROM catalog WHERE profile=? AND kind=? AND revision>? "
    "ORDER BY revision LIMIT ?";

StoreError cache_error() { return StoreError::cache_error(); }

// A column of a page row: the row is unreadable when it does not hold what the
// schema promises.
template <class T>
SnapshotResult<T> row_column(DbResult<T> column) {
  // The column's own error is dropped on purpose: the unreadable row error is what gets the
  // profile marked stale and rebuilt, which a plain cache error does not promise.
  if (!column) return fail(StoreError::unreadable_row());
  return std::move(column).value();
}

// The store wrote its bodies as JSON and answers hand them on as they are:
// the syntax check is all a read needs to make sure that a damaged row cannot
// break the answer around it, and it builds nothing.
SnapshotResult<void> check_stored_body(std::string_view bytes) {
  if (!brackwen::json::is_json_text(bytes)) return fail(StoreError::unreadable_row());
  return {};
}

// A stored body: a BLOB holding JSON text.
SnapshotResult<std::string> body_column(const Statement& row, int index) {
  auto bytes = row_column(row.column_blob(index));
  if (!bytes) return fail(std::move(bytes).error());
  return cached_json_answer(std::move(bytes).value());
}

// Pages are written as text around the stored bodies, members in sorted
// order like every object the Daemon writes. A stored text that is not
// UTF-8 makes its row unreadable.
SnapshotResult<void> append_string(std::string& out, std::string_view text) {
  if (!brackwen::json::append_json_string(out, text)) return fail(StoreError::unreadable_row());
  return {};
}

// The elements of a page's "items" side by side in one buffer: a page of
// bodies costs one growing buffer rather than a string per row, each copied
// once more into the page.
class PageItems {
 public:
  std::size_t size() const { return ends_.size(); }
  // With size() this bounds what append_array writes between its brackets, since the commas number
  // one fewer than the elements. Pages use the sum to reserve their buffer.
  std::size_t bytes() const { return text_.size(); }

  // JSON text the page wrote itself.
  void add(std::string_view text) {
    text_ += text;
    ends_.push_back(text_.size());
  }

  // A stored body, after its check.
  SnapshotResult<void> add_body(std::string_view bytes) {
    // The check comes before the append, so a damaged body never enters the shared buffer.
    BRACKWEN_TRY(check_stored_body(bytes));
    add(bytes);
    return {};
  }

  // Writes them as a JSON array, in the order added or the reverse.
  void append_array(std::string& out, bool reversed) const {
    out += '[';
    for (std::size_t n = 0; n < ends_.size(); ++n) {
      // Reversal happens only while writing, so rows can be added in the order the statement gives
      // them. With three elements reversed, n = 0 writes element 2 first; the comma goes by n, not
      // i, so the first one written has none before it.
      const std::size_t i = reversed ? ends_.size() - 1 - n : n;
      const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
      if (n != 0) out += ',';
      out.append(text_, begin, ends_[i] - begin);
    }
    out += ']';
  }

 private:
  std::string text_;
  // The offset in text_ just past each element; an element begins where the one before it ends.
  // Adding {} and then [1] gives the text {}[1] with ends 2 and 5, so the second element is the 3
  // bytes from offset 2.
  std::vector<std::size_t> ends_;
};

SnapshotResult<Statement> prepare_page(const Connection& connection, std::string_view sql,
                                       Params values) {
  auto statement = connection.prepare_kept(sql);
  if (!statement) return fail(cache_error());
  if (!statement->bind_all(values)) return fail(cache_error());
  return std::move(statement).value();
}

// One step of a page statement: true for a row.
SnapshotResult<bool> next_row(Statement& statement) {
  auto row = statement.step();
  if (!row) return fail(cache_error());
  return *row;
}

}  // namespace

std::string_view query_value(const QueryPairs& pairs, std::string_view name) {
  // The pairs are bound by reference because the result is a view into them: a copy in the loop
  // would leave it dangling, and the caller has to keep the pairs alive while using it. An absent
  // name and an empty value look the same, so "cursor=" asks for the first page.
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return {};
}

SnapshotResult<std::string> cached_json_answer(std::string bytes) {
  BRACKWEN_TRY(check_stored_body(bytes));
  return bytes;
}

SnapshotResult<std::string> snapshot_list_page(const Connection& connection,
                                               const auth::Principal& principal,
                                               const Actor& rights, CatalogKind kind,
                                               std::string_view cursor, std::int64_t limit) {
  const std::string name(kind_name(kind));
  // This stands before the cursor check, so a kind that was never listed is a miss even when the
  // cursor is bad too.
  BRACKWEN_TRY(require_collection(connection, principal.profile_key, name));
  const std::string scope = catalog_cursor_scope(name);
  std::int64_t boundary_rank = 0;
  std::string boundary_id;
  if (!cursor.empty()) {
    auto decoded = decode_cursor(cursor, scope);
    if (!decoded || !is_catalog_id(decoded->second, kind)) {
      return fail(StoreError::of(StoreErrorKind::kInvalidCursor));
    }
    boundary_rank = decoded->first;
    boundary_id = std::move(decoded->second);
  }

  // The values follow ?1 to ?7 of the statement. The boundary id is ?5 and its rank ?6, the
  // reverse of their order in the (rank,id) comparison, and an empty id switches that comparison
  // off for the first page.
  const Param params[] = {principal.origin, rights.id, principal.profile_key, name, boundary_id,
                          boundary_rank,    limit + 1};
  auto statement = prepare_page(connection, kListPageSql, params);
  if (!statement) return fail(std::move(statement).error());
  PageItems items;
  std::int64_t last_rank = 0;
  std::string last_id;
  for (;;) {
    auto row = next_row(*statement);
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    // With a limit of 2 and rows ranked 9, 7 and 5, the third row lands here and is not read. The
    // cursor holds rank 7 and its id, and as the comparison is strictly less, the next page starts
    // with the row ranked 5.
    if (static_cast<std::int64_t>(items.size()) == limit) {
      std::string page = "{\"has_more\":true,\"items\":";
      page.reserve(items.bytes() + items.size() + 128);
      items.append_array(page, false);
      page += ",\"next_cursor\":";
      BRACKWEN_TRY(append_string(page, encode_cursor(scope, last_rank, last_id)));
      page += '}';
      return page;
    }
    auto rank = row_column(statement->column_integer(0));
    if (!rank) return fail(std::move(rank).error());
    auto id = row_column(statement->column_text(1));
    if (!id) return fail(std::move(id).error());
    // The last id becomes the next page's cursor, which only takes an
    // identifier of the kind: a row with another one would end the list there
    // for good.
    if (!is_catalog_id(*id, kind)) return fail(StoreError::unreadable_row());
    if (kind == CatalogKind::kGrants) {
      // A revocation time added by the statement lands after the stored
      // members; only grants get one, and they are written again in order.
      auto body = body_column(*statement, 2);
      if (!body) return fail(std::move(body).error());
      // The parse throws on malformed text, so the check inside body_column has to come first. The
      // parsed object keeps its keys sorted, which puts the added member in its place.
      auto ordered = brackwen::json::write_json(json::parse(*body));
      if (!ordered) return fail(StoreError::unreadable_row());
      items.add(*ordered);  // written here, from a body checked above
    } else {
      // The view refers to the statement's current row; add_body copies the bytes before the loop
      // steps on, which would invalidate it.
      auto body = row_column(statement->column_blob_view(2));
      if (!body) return fail(std::move(body).error());
      BRACKWEN_TRY(items.add_body(*body));
    }
    last_rank = *rank;
    last_id = std::move(id).value();
  }
  std::string page = "{\"has_more\":false,\"items\":";
  page.reserve(items.bytes() + items.size() + 64);
  items.append_array(page, false);
  page += '}';
  return page;
}

SnapshotResult<std::string> snapshot_changes_page(const Connection& connection,
                                                  const auth::Principal& principal,
                                                  CatalogKind kind,
                                                  std::string_view projection_generation,
                                                  std::string_view cursor, std::int64_t limit) {
  const std::string name(kind_name(kind));
  const std::string scope =
      changes_cursor_scope(name, principal.profile_key, projection_generation);
  const StoreError expired = StoreError::of(StoreErrorKind::kMobileSyncExpired);
  std::int64_t start = 0;
  if (!cursor.empty()) {
    auto decoded = decode_cursor(cursor, scope);
    // A bad cursor is reported as expired here, while list and message pages call theirs invalid.
    // The check also precedes the collection check, so a bad cursor for a kind never listed
    // answers expired rather than a miss.
    if (!decoded || decoded->first < 0 || !decoded->second.empty()) return fail(expired);
    start = decoded->first;
  }
  BRACKWEN_TRY(require_collection(connection, principal.profile_key, name));

  auto head = query_row(connection, kHeadRevisionSql, {principal.profile_key, name},
                        [](const Statement& row) { return row.column_integer(0); });
  if (!head) return fail(cache_error());
  // Equality is allowed and means that nothing is new: with the head at 12, cursor 12 gives an
  // empty page and cursor 12 again, while 13 has expired.
  if (start > *head) return fail(expired);
  // {"cursor","has_more","items"}, in that order.
  auto changes = [](const std::string& next, bool has_more,
                    const PageItems& items) -> SnapshotResult<std::string> {
    std::string page = "{\"cursor\":";
    BRACKWEN_TRY(append_string(page, next));
    page += has_more ? ",\"has_more\":true,\"items\":" : ",\"has_more\":false,\"items\":";
    items.append_array(page, false);
    page += '}';
    return page;
  };
  if (cursor.empty()) return changes(encode_cursor(scope, *head), false, PageItems());

  const Param params[] = {principal.profile_key, name, start, limit + 1};
  auto statement = prepare_page(connection, kChangesSql, params);
  if (!statement) return fail(std::move(statement).error());
  PageItems items;
  std::int64_t last_revision = start;
  for (;;) {
    auto row = next_row(*statement);
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    if (static_cast<std::int64_t>(items.size()) == limit) {
      // The cursor stops at the last revision handed out, because the head would skip the rest.
      // After revision 3 with a limit of 2, rows 4, 6 and 9 give items 4 and 6 and cursor 6, and
      // the next page begins at 9.
      return changes(encode_cursor(scope, last_revision), true, items);
    }
    auto revision = row_column(statement->column_integer(0));
    if (!revision) return fail(std::move(revision).error());
    auto id = row_column(statement->column_text(1));
    if (!id) return fail(std::move(id).error());
    std::string item = "{\"id\":";
    BRACKWEN_TRY(append_string(item, *id));
    item += ",\"value\":";
    // NULL is tested before the body is read, so that a removal is answered as null and not taken
    // for a damaged row.
    if (statement->column_is_null(2)) {
      item += "null";  // the item was removed
    } else {
      auto body = row_column(statement->column_blob_view(2));
      if (!body) return fail(std::move(body).error());
      BRACKWEN_TRY(check_stored_body(*body));
      item += *body;
    }
    item += '}';
    items.add(item);
    last_revision = *revision;
  }
  // The statement ran out, so everything up to the head has been delivered. The head was read by
  // an earlier statement, and the two agree because both run in one read transaction; a write
  // between them could make the cursor disagree with the items.
  return changes(encode_cursor(scope, *head), false, items);
}

SnapshotResult<std::string> snapshot_messages_page(const Connection& connection,
                                                   const auth::Principal& principal,
                                                   CatalogKind kind, const std::string& room,
                                                   const QueryPairs& query, std::int64_t limit) {
  const std::string name(kind_name(kind));
  auto history = query_history_row(connection, principal.profile_key, name, room, std::nullopt);
  if (!history) return fail(cache_error());
  if (!history->has_value()) return fail(StoreError::of(StoreErrorKind::kCacheMiss));
  // The row's revision has two meanings: for a conversation it is the cleared-through sequence,
  // for a topic the message deletion revision. Only the first may serve as a lower bound on
  // sequences.
  const HistoryRow& stored = **history;
  // A conversation shows nothing at or below its cleared-through sequence.
  const std::int64_t lower = kind == CatalogKind::kConversations ? stored.revision : 0;

  enum class Mode { kLatest, kBefore, kAfter };
  Mode mode = Mode::kLatest;
  std::int64_t bound = 0;  // B in mode before, C in mode after
  const std::string_view after = query_value(query, "cursor");
  const std::string_view before = query_value(query, "before");
  const StoreError invalid = StoreError::of(StoreErrorKind::kInvalidCursor);
  if (!after.empty() && !before.empty()) return fail(invalid);
  if (!before.empty()) {
    auto decoded = decode_cursor(before, room);
    // Zero is refused here but accepted in an after cursor, where it reads from the oldest message
    // on. Either cursor is a bare sequence, so one with an identifier is invalid.
    if (!decoded || decoded->first <= 0 || !decoded->second.empty()) return fail(invalid);
    mode = Mode::kBefore;
    bound = decoded->first;
  } else if (!after.empty()) {
    auto decoded = decode_cursor(after, room);
    if (!decoded || decoded->first < 0 || !decoded->second.empty()) return fail(invalid);
    mode = Mode::kAfter;
    bound = decoded->first;
  }

  std::string sql =
      "SELECT sequence,body FROM messages WHERE profile=?1 AND kind=?2 AND room=?3 AND "
      "sequence>?4";
  switch (mode) {
    case Mode::kLatest:
      sql += "\n         ORDER BY sequence DESC LIMIT ?6";
      break;
    case Mode::kBefore:
      // Descending order takes the rows nearest to the cursor: before 20 with a limit of 5 it
      // reads 19 down to 15. Ascending order would return the oldest messages of the room instead.
      sql += " AND sequence<?5\n         ORDER BY sequence DESC LIMIT ?6";
      break;
    case Mode::kAfter:
      sql += " AND sequence>?5\n         ORDER BY sequence ASC LIMIT ?6";
      break;
  }
  // The latest page's text has no ?5, but SQLite counts parameters up to the highest number used,
  // so six values fit all three forms and the 0 fills the gap.
  const Param params[] = {
      principal.profile_key, name, room, lower, mode == Mode::kLatest ? 0 : bound, limit + 1};
  auto statement = prepare_page(connection, sql, params);
  if (!statement) return fail(std::move(statement).error());

  PageItems items;
  bool extra_row = false;
  // Starting at the bound keeps an empty after page from moving the reader back: after 40 with no
  // newer rows, the sync cursor is still at least 40.
  std::int64_t highest = mode == Mode::kAfter ? std::max(lower, bound) : lower;
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  for (;;) {
    auto row = next_row(*statement);
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    if (static_cast<std::int64_t>(items.size()) == limit) {
      // In the two descending modes the surplus row means that older messages are cached, in mode
      // after that newer ones are.
      extra_row = true;
      break;
    }
    auto sequence = row_column(statement->column_integer(0));
    if (!sequence) return fail(std::move(sequence).error());
    auto body = row_column(statement->column_blob_view(1));
    if (!body) return fail(std::move(body).error());
    BRACKWEN_TRY(items.add_body(*body));
    highest = std::max(highest, *sequence);
    lowest = std::min(lowest, *sequence);
  }

  // Rows come newest first except after a cursor; pages list oldest first.
  const bool has_more = mode == Mode::kAfter && extra_row;
  const bool reversed = mode != Mode::kAfter;

  std::string sync_cursor;
  // A before page, or an after page with more to come, reports its own highest sequence, since the
  // stored cursor could skip messages not yet handed out. Otherwise the stored cursor is used if
  // it belongs to this room and is not behind: with a highest of 55, a stored 57 is passed on,
  // while a stored 50 is replaced by 55.
  if (mode == Mode::kBefore || has_more) {
    sync_cursor = encode_cursor(room, highest);
  } else if (auto newest = decode_cursor_number(stored.cursor, room);
             newest && *newest >= highest) {
    sync_cursor = stored.cursor;
  } else {
    sync_cursor = encode_cursor(room, highest);
  }

  // Stays empty on an after page, so has_previous is false there even when older messages are
  // cached.
  std::optional<std::string> previous_cursor;
  if (mode != Mode::kAfter) {
    auto previous = decode_cursor_number(stored.previous_cursor, room);
    // The stored cursor is passed on only if it leads to older messages: it must lie above the
    // cleared part and, on a before page, below that page's bound, or the reader would go round in
    // circles. With a surplus row it must not lie below the lowest sequence shown, which would
    // jump over cached messages.
    if (previous && *previous > lower && !(mode == Mode::kBefore && *previous >= bound) &&
        !(extra_row && *previous < lowest)) {
      previous_cursor = stored.previous_cursor;
    } else if (extra_row) {
      // With sequences 10 to 60 cached, a stored cursor at 10 and a limit of 50, the latest page
      // shows 11 to 60 and lands here with a cursor at 11. The page before 11 shows 10 and passes
      // on the stored cursor; the page before 10 is empty and has no previous cursor.
      previous_cursor = encode_cursor(room, lowest);
    }
  }

  const bool topics = kind == CatalogKind::kTopics;
  const std::string revision = std::to_string(stored.revision);
  std::string page = "{";
  page.reserve(items.bytes() + items.size() + 256);
  // The members are put in sorted order by hand, so a new one has to go in at its alphabetical
  // place. A revision of 0 is left out for either kind.
  if (stored.revision != 0 && !topics) page += "\"cleared_through_sequence\":" + revision + ",";
  page += has_more ? "\"has_more\":true," : "\"has_more\":false,";
  page +=
      previous_cursor ? "\"has_previous\":true,\"items\":" : "\"has_previous\":false,\"items\":";
  items.append_array(page, reversed);
  if (stored.revision != 0 && topics) page += ",\"message_deletion_revision\":" + revision;
  if (has_more) {
    // The same value as sync_cursor, because an after page with more rows resumes at its own
    // highest sequence.
    page += ",\"next_cursor\":";
    BRACKWEN_TRY(append_string(page, sync_cursor));
  }
  if (previous_cursor) {
    page += ",\"previous_cursor\":";
    BRACKWEN_TRY(append_string(page, *previous_cursor));
  }
  page += ",\"sync_cursor\":";
  BRACKWEN_TRY(append_string(page, sync_cursor));
  page += '}';
  return page;
}

DbResult<CachedItem> snapshot_catalog_item(const Connection& connection,
                                           const std::string& profile_key,
                                           std::string_view kind_name, const std::string& id) {
  auto item = query_optional_row(
      connection, "SELECT body FROM catalog WHERE profile=? AND kind=? AND id=?",
      {profile_key, kind_name, id}, [](const Statement& row) -> DbResult<CachedItem> {
        // The NULL test keeps a removed item apart from a failed column read. A present body is
        // returned without the JSON check that pages make, so a caller placing it in an answer
        // needs cached_json_answer.
        if (row.column_is_null(0)) return CachedItem{CachedItem::State::kRemoved, {}};
        auto body = row.column_blob(0);
        if (!body) return fail(std::move(body).error());
        return CachedItem{CachedItem::State::kPresent, std::move(body).value()};
      });
  if (!item) return fail(std::move(item).error());
  // No row at all: the default state is kMissing, distinct from the removed state of a row with a
  // NULL body.
  if (!item->has_value()) return CachedItem{};
  return std::move(**item);
}

DbResult<double> snapshot_unread_total(const Connection& connection,
                                       const std::string& profile_key) {
  // SQLite's TOTAL gives 0.0 over no rows where SUM would give NULL, and it adds in floating
  // point, so an empty profile reads as zero and a large sum cannot overflow an integer.
  return query_row(connection, kUnreadTotalSql, {profile_key},
                   [](const Statement& row) { return row.column_real(0); });
}

}  // namespace brackwen::projection
