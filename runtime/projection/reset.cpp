/*
 * Turns a reset request into a change of the profile's in-memory sync state and a rewrite of its
 * cached rows, for one room or for the whole profile. The invalidation decides under the sessions
 * lock whether a request still applies; the row rewrite then takes the connection lock second. The
 * stale flag links memory and file: it is set before the first statement and cleared after the
 * commit, so a failed rewrite stays visible to later resets and to the close. The close retries
 * profiles left both stale and denied, and needs each permit free first.
 */
#include "runtime/projection/reset.h"

#include <limits>
#include <string_view>

#include "runtime/projection/cursor.h"
#include "runtime/projection/queries.h"
#include "runtime/records/identifiers.h"

namespace brackwen::projection {

namespace {

// Kind and identifier prefix must agree, so a conversation identifier under "topics" is refused
// just as an unknown kind is.
bool is_room_target(const RoomTarget& target) {
  return (target.kind == "topics" &&
          records::is_prefixed_hex_id(target.id, records::kTopicPrefix)) ||
         (target.kind == "conversations" &&
          records::is_prefixed_hex_id(target.id, records::kConversationPrefix));
}

// The statements of one reset, run inside its transaction.
Result<void, StoreError> rewrite_profile_rows(const Connection& connection,
                                              const std::string& profile_key,
                                              const ProfileSyncState& state, const RoomTarget* room,
                                              bool local) {
  // Reduces a statement to success or failure, so that a chain with || stops at the first one that
  // fails.
  auto run = [&](std::string_view sql, std::initializer_list<Param> values) {
    return execute(connection, sql, values).ok();
  };
  if (room == nullptr) {
    // The row goes with everything that hangs on it, unless the file already
    // records a denial that this run has not seen.
    if (!run("DELETE FROM profiles WHERE key=? AND (denied<>? OR ?)",
             {profile_key, 2, state.denied})) {
      return fail(StoreError::cache_error());
    }
    // A row the delete spared is left as it is. Otherwise a bare row appears, with denied 1 after
    // a plain reset or 1 + 1 = 2 for a denied profile.
    if (!run("INSERT INTO profiles(key,credential_grant,identity,denied) VALUES (?,X'',X'',?) "
             "ON CONFLICT(key) DO NOTHING",
             {profile_key, 1 + (state.denied ? 1 : 0)})) {
      return fail(StoreError::cache_error());
    }
    return {};
  }
  // The placeholder is selected from profiles, so none is added when the profile has no row or its
  // denied value is not 0. NOT EXISTS passes over a room that already has a body-less row, since
  // replacing it would raise its revision for no change in content.
  if (!run("UPDATE collections SET cursor='' WHERE profile=? AND kind=?",
           {profile_key, room->kind}) ||
      !run("UPDATE profiles SET preparations=NULL WHERE key=?", {profile_key}) ||
      !run("INSERT OR REPLACE INTO catalog(profile,kind,id,rank,body)\n"
           "                     SELECT key,?,?,?,NULL FROM profiles WHERE key=? AND denied=0 AND "
           "NOT EXISTS\n"
           "                         (SELECT 1 FROM catalog WHERE profile=? AND kind=? AND id=? "
           "AND body IS NULL)",
           {room->kind, room->id, kPlaceholderRank, profile_key, profile_key, room->kind,
            room->id})) {
    return fail(StoreError::cache_error());
  }
  if (local) return update_history_row(connection, profile_key, room->kind, room->id, std::nullopt);
  if (!run("DELETE FROM history WHERE profile=? AND kind=? AND id=?",
           {profile_key, room->kind, room->id})) {
    return fail(StoreError::cache_error());
  }
  return {};
}

}  // namespace

// Both checks come before the sync state is touched, so a refused call leaves the generation and
// the rows as they were.
Result<void, StoreError> reset_profile_target(ProjectionStore& store,
                                              const auth::Principal& principal,
                                              const std::optional<RoomTarget>& target) {
  BRACKWEN_TRY(check_profile_key(principal));
  if (target && !is_room_target(*target)) return fail(StoreError::invalid_room());
  return invalidate_profile_sync(store, principal, std::nullopt, target);
}

Result<void, StoreError> invalidate_profile_sync(ProjectionStore& store,
                                                 const auth::Principal& principal,
                                                 std::optional<std::uint64_t> pass_generation,
                                                 const std::optional<RoomTarget>& target) {
  SessionsGuard sessions(store);
  if (!sessions) return fail(sessions.error());
  ProfileSyncState& state = sync_state_for(*sessions, principal.profile_key);
  if (pass_generation) {
    // A pass of generation 5 is overtaken by a whole reset recorded at 6, or by a reset of the
    // same room at 6. A reset of another room at 6 does not stop it here.
    if (state.stale || state.denied || state.reset_generation > *pass_generation) {
      return fail(StoreError::superseded());
    }
    if (target) {
      auto marked = state.target_generations.find(target->id);
      if (marked != state.target_generations.end() && marked->second > *pass_generation) {
        return fail(StoreError::superseded());
      }
    }
    // A denied state has already returned above, so this can only turn the flag on. A local room
    // reset takes neither branch and keeps an earlier denial, which widens it to the whole profile
    // below.
    state.denied = !target.has_value();
  } else if (!target) {
    state.denied = true;
  }
  bool local = !pass_generation && target.has_value();
  return reset_profile_rows(store, principal.profile_key, state, target, local);
}

Result<void, StoreError> reset_profile_rows(ProjectionStore& store, const std::string& profile_key,
                                            ProfileSyncState& state,
                                            const std::optional<RoomTarget>& target, bool local) {
  state.generation += 1;
  const std::uint64_t generation = state.generation;
  // Reads stale as earlier calls left it, so it must stay above the line that sets the flag; after
  // it, no reset could be limited to one room.
  const RoomTarget* room = target && !state.stale && !state.denied ? &*target : nullptr;
  if (room != nullptr) {
    state.target_generations[room->id] = generation;
  } else {
    // This number is above every room's mark, so it alone overtakes the older passes and the marks
    // can go.
    state.reset_generation = generation;
    state.target_generations.clear();
  }
  state.stale = true;

  // The guard ends with this block, which frees the connection lock for the second guard below.
  if (state.denied) {
    // Recorded on its own, so the denial holds even if the reset below fails.
    ConnectionGuard connection(store);
    if (!connection) return fail(connection.error());
    auto recorded = execute(*connection,
                            "INSERT INTO profiles(key,credential_grant,identity,denied) VALUES "
                            "(?,X'',X'',?)\n"
                            "         ON CONFLICT(key) DO UPDATE SET credential_grant=X'',"
                            "identity=X'',denied=excluded.denied,preparations=NULL",
                            {profile_key, 2});
    if (!recorded) return fail(StoreError::cache_error());
  }

  ConnectionGuard connection(store);
  if (!connection) return fail(connection.error());
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return fail(StoreError::cache_error());
  // Dropping the transaction on a failure rolls it back.
  BRACKWEN_TRY(rewrite_profile_rows(*connection, profile_key, state, room, local));
  if (!transaction->commit()) return fail(StoreError::cache_error());
  connection.release();
  state.stale = false;
  return {};
}

Result<void, StoreError> update_history_row(const Connection& connection,
                                            const std::string& profile_key, const std::string& kind,
                                            const std::string& room,
                                            std::optional<std::int64_t> bound) {
  auto row = query_history_row(connection, profile_key, kind, room, bound);
  if (!row) return fail(StoreError::cache_error());
  // No row is a success: either the room has no history, or its revision already reaches the
  // bound, as with revision 5 and bound 5.
  if (!row->has_value()) return {};
  const HistoryRow& stored = **row;

  std::int64_t revision = stored.revision;
  std::string previous(kRevalidate);
  if (bound) {
    revision = *bound;
    // A pending revalidation outlasts the new bound; a computed cursor would lose it.
    if (stored.previous_cursor == kRevalidate) {
      previous = kRevalidate;
    } else if (stored.cursor.empty()) {
      previous.clear();
    } else {
      auto newest = decode_cursor_number(stored.cursor, room);
      if (!newest) return fail(StoreError::cache_error());
      // A conversation's messages at or below its bound are gone for good;
      // there is nothing older to read there.
      std::int64_t floor = kind == "conversations" ? *bound : 0;
      // For a conversation with its cursor at 30, bound 5 gives a previous cursor at 31, while
      // bound 30 gives an empty one. The upper limit keeps the addition from overflowing.
      if (floor < *newest && *newest < std::numeric_limits<std::int64_t>::max()) {
        previous = encode_cursor(room, *newest + 1);
      } else {
        previous.clear();
      }
    }
  }

  // The cached messages go with the deleted row; an UPDATE would keep them.
  if (!execute(connection, "DELETE FROM history WHERE profile=? AND kind=? AND id=?",
               {profile_key, kind, room})) {
    return fail(StoreError::cache_error());
  }
  if (!execute(connection,
               "INSERT INTO history(profile,kind,id,revision,cursor,previous_cursor) "
               "VALUES (?,?,?,?,?,?)",
               {profile_key, kind, room, revision, stored.cursor, previous})) {
    return fail(StoreError::cache_error());
  }
  return {};
}

DbResult<void> close_projection_store(ProjectionStore& store) {
  ProjectionStore::SessionsLock::Hold sessions(store.sessions());
  if (!sessions) return fail(DbError::refused());
  auto& states = sessions->sync_states;
  for (auto& [key, state] : states) {
    // A held permit means a pass is still running; a free one is given back
    // at once.
    if (!state.sync_permit.try_acquire()) return fail(DbError::refused());
  }
  for (auto& [key, state] : states) {
    // The result can be ignored because the next loop reads stale, which is still set wherever the
    // retry failed.
    if (state.stale && state.denied)
      (void)reset_profile_rows(store, key, state, std::nullopt, false);
  }
  for (const auto& [key, state] : states) {
    if (state.stale) return fail(DbError::refused());
  }
  // Taken only now, because the resets above take the connection lock themselves.
  ProjectionStore::ConnectionLock::Hold connection(store.connection());
  if (!connection) return fail(DbError::refused());
  auto deleted = execute(*connection, "DELETE FROM cache_session WHERE active=1");
  if (!deleted) return fail(std::move(deleted).error());
  // Set last, so a close that fails on the way can be tried again.
  sessions->closed = true;
  return {};
}

}  // namespace brackwen::projection
