/*
 * Checks a room's page against itself and against the cache, then writes the history row and the
 * messages. Cheap checks on the page come first, then lookups in the cached messages, and only
 * then are the history and message tables changed. The history row's revision ties the two tables
 * together: changing it clears the room's messages, and keeping it lets pages add up. Nothing is
 * undone here, so the caller has to roll back its transaction on any error.
 */
#include "runtime/projection/history_writer.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>

#include "runtime/projection/cache_json.h"
#include "runtime/projection/read_state.h"

namespace brackwen::projection {

namespace {

// Needs at least one message, since the first one sets the conversation the others must share. The
// comparison starts at the floor itself: with a floor of 40, sequences 41 and 43 pass, while 40 is
// refused. Gaps are allowed.
Result<void, StoreError> check_messages(const HistoryState& state, std::int64_t floor) {
  const std::string& conversation = state.messages.front().conversation_id;
  // The views point into the state's own strings, which outlive the set.
  std::unordered_set<std::string_view> ids;
  std::int64_t previous = floor;
  for (const HistoryMessage& message : state.messages) {
    if (message.conversation_id != conversation || message.sequence <= previous ||
        !ids.insert(message.message_id).second) {
      return fail(StoreError::invalid_response());
    }
    previous = message.sequence;
  }
  return {};
}

// The conversation of the room's newest cached message; nothing without
// messages or when the message names none.
DbResult<std::optional<std::string>> newest_cached_conversation(const Connection& connection,
                                                                const std::string& profile_key,
                                                                const std::string& kind,
                                                                const std::string& room) {
  // Bodies are stored as blobs, so they are cast to text before the JSON function reads them.
  auto row = query_optional_row(
      connection,
      "SELECT json_extract(CAST(body AS TEXT),'$.conversation_id') FROM messages\n"
      "                 WHERE profile=? AND kind=? AND room=? ORDER BY sequence DESC LIMIT 1",
      {profile_key, kind, room}, [](const Statement& row) -> DbResult<std::optional<std::string>> {
        if (row.column_is_null(0)) return std::optional<std::string>();
        auto text = row.column_text(0);
        if (!text) return fail(std::move(text).error());
        return std::optional(std::move(text).value());
      });
  if (!row) return fail(std::move(row).error());
  // The outer optional is empty when no message is cached, the inner one when the body has no
  // conversation id; callers get the same empty answer for both.
  if (!row->has_value()) return std::optional<std::string>();
  return std::move(**row);
}

// Whether a message of the state is cached for the room, in the state's
// revision, under another sequence. The remote service gave one message two
// places: that is the page's fault, not the cache's, so it fails only this
// room instead of breaking the transaction on the table's uniqueness rule.
DbResult<bool> message_moved(const Connection& connection, const std::string& profile_key,
                             const std::string& kind, const std::string& room,
                             const HistoryState& state) {
  // Joining on the state's revision leaves out messages of another revision. Those are about to be
  // dropped, so their ids may come back at new places.
  auto statement = connection.prepare_kept(
      "SELECT m.sequence FROM messages m JOIN history h ON "
      "(h.profile,h.kind,h.id)=(m.profile,m.kind,m.room)\n"
      "                 WHERE m.profile=? AND m.kind=? AND m.room=? AND m.id=? AND h.revision=?");
  if (!statement) return fail(std::move(statement).error());
  for (const HistoryMessage& message : state.messages) {
    const Param values[] = {profile_key, kind, room, message.message_id, state.revision};
    if (auto reset = statement->reset(); !reset) return fail(std::move(reset).error());
    if (auto bound = statement->bind_all(values); !bound) return fail(std::move(bound).error());
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    // No row means the id is not cached in this revision, so it cannot have moved.
    if (!*row) continue;
    auto sequence = statement->column_integer(0);
    if (!sequence) return fail(std::move(sequence).error());
    if (*sequence != message.sequence) return true;
  }
  return false;
}

}  // namespace

Result<void, StoreError> write_history_page(const Connection& connection,
                                            const auth::Principal& principal,
                                            const HistoryTarget& target,
                                            const HistoryState& state) {
  const std::string& key = principal.profile_key;
  const std::string& room = target.metadata.id;
  const std::string kind(kind_name(target.kind));
  const bool conversation = target.kind == CatalogKind::kConversations;
  const std::string& known_conversation = conversation ? room : target.metadata.conversation_id;

  // This write comes before the message checks, so a page refused further down relies on the
  // caller's rollback to undo it.
  if (conversation) {
    BRACKWEN_TRY(upsert_conversation_entry(connection, principal, room, state.revision));
  }
  if (!state.messages.empty()) {
    // A conversation's messages must lie above its cleared-through sequence, a Topic's above 0, so
    // a Topic's first valid sequence is 1.
    BRACKWEN_TRY(check_messages(state, conversation ? state.revision : 0));
    // Without a known conversation, the newest cached message stands in for it, whatever revision
    // it was cached in. With nothing cached the page's conversation is accepted. A conversation
    // that is already known is not compared with the page here.
    if (known_conversation.empty()) {
      auto newest = newest_cached_conversation(connection, key, kind, room);
      if (!newest) return fail(StoreError::cache_error());
      if (*newest && **newest != state.messages.front().conversation_id) {
        return fail(StoreError::invalid_response());
      }
    }
    // This has to run before the inserts: there the same contradiction would break the uniqueness
    // of ids and come out as a database failure rather than an invalid response.
    auto moved = message_moved(connection, key, kind, room, state);
    if (!moved) return fail(StoreError::cache_error());
    if (*moved) return fail(StoreError::invalid_response());
  }

  // Removing the row of another revision also clears the room's messages. When the revision is
  // unchanged this deletes nothing and the cached messages stay.
  if (!execute(connection,
               "DELETE FROM history WHERE profile=? AND kind=? AND id=? AND revision<>?",
               {key, kind, room, state.revision})) {
    return fail(StoreError::cache_error());
  }
  // The update leaves the revision alone, because a row that survived the delete above already has
  // it. An empty page still gets this far and moves the cursors.
  if (!execute(connection,
               "INSERT INTO history(profile,kind,id,revision,cursor,previous_cursor) VALUES "
               "(?,?,?,?,?,?)\n"
               "         ON CONFLICT(profile,kind,id) DO UPDATE SET "
               "cursor=excluded.cursor,previous_cursor=excluded.previous_cursor",
               {key, kind, room, state.revision, state.sync_cursor, state.previous_cursor})) {
    return fail(StoreError::cache_error());
  }
  if (state.messages.empty()) return {};

  // A message at a sequence already cached takes over that place with its own id and body, which
  // is how edits arrive.
  auto statement = connection.prepare_kept(
      "INSERT INTO messages(profile,kind,room,sequence,id,body) VALUES (?,?,?,?,?,?)\n"
      "         ON CONFLICT(profile,kind,room,sequence) DO UPDATE SET "
      "id=excluded.id,body=excluded.body");
  if (!statement) return fail(StoreError::cache_error());
  for (const HistoryMessage& message : state.messages) {
    auto body = write_cache_document(message.item.get());
    if (!body) return fail(StoreError::cache_error());
    const Param values[] = {key, kind, room, message.sequence, message.message_id, Blob{*body}};
    // SQLite needs a statement reset before new values can be bound, so this happens on every
    // round.
    if (!statement->reset() || !statement->bind_all(values)) return fail(StoreError::cache_error());
    auto row = statement->step();
    // An insert returns no row, so a row here counts as a failure just as an error does.
    if (!row || *row) return fail(StoreError::cache_error());
  }
  return {};
}

}  // namespace brackwen::projection
