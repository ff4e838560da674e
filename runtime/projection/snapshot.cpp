/*
 * Answers reads from the cached rows of one profile, without a call to the remote side. A read
 * first passes the in-memory sync state, then runs in a single database transaction, where the
 * stored profile row and its grant decide what the caller may see before the kind of read is
 * looked at. The sessions guard is taken before the connection guard and outlasts it, because a
 * row that cannot be read marks the profile as stale in that shared state. Query parameters are
 * decoded once and handed to the page functions as pairs.
 */
#include "runtime/projection/snapshot.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "runtime/auth/principal.h"
#include "runtime/projection/catalog_kinds.h"
#include "runtime/projection/cursor.h"
#include "runtime/projection/queries.h"
#include "runtime/projection/read_rights.h"

namespace brackwen::projection {

namespace {

using nlohmann::json;

// The largest unread count the answer reports.
constexpr std::uint64_t kMaxUnreadCount = 4294967295;

StoreError error_of(StoreErrorKind kind) { return StoreError::of(kind); }

// The blobs are kept as raw bytes and parsed only where needed. `preparations` is optional because
// its column may be NULL, which is a cache miss and not an empty answer.
struct ProfileRow {
  std::string credential_grant;
  std::string identity;
  std::optional<std::string> preparations;
  std::int64_t denied = 0;
  std::string projection_generation;
};

// A failed query or an unreadable column becomes a cache error, while an absent row is a cache
// miss, so a database fault is not mistaken for a profile that was never stored.
SnapshotResult<ProfileRow> load_profile_row(const Connection& connection,
                                            const std::string& profile_key) {
  auto row = query_optional_row(
      connection,
      "SELECT credential_grant,identity,preparations,denied,projection_generation FROM profiles "
      "WHERE key=?",
      {profile_key}, [](const Statement& row) -> DbResult<ProfileRow> {
        ProfileRow profile;
        auto grant = row.column_blob(0);
        if (!grant) return fail(std::move(grant).error());
        auto identity = row.column_blob(1);
        if (!identity) return fail(std::move(identity).error());
        if (!row.column_is_null(2)) {
          auto preparations = row.column_blob(2);
          if (!preparations) return fail(std::move(preparations).error());
          profile.preparations = std::move(preparations).value();
        }
        auto denied = row.column_integer(3);
        if (!denied) return fail(std::move(denied).error());
        auto generation = row.column_text(4);
        if (!generation) return fail(std::move(generation).error());
        profile.credential_grant = std::move(grant).value();
        profile.identity = std::move(identity).value();
        profile.denied = *denied;
        profile.projection_generation = std::move(generation).value();
        return profile;
      });
  if (!row) return fail(StoreError::cache_error());
  if (!row->has_value()) return fail(error_of(StoreErrorKind::kCacheMiss));
  return std::move(**row);
}

// Both collections must pass their check before the total is read; the first failure is returned
// as it is.
SnapshotResult<std::string> unread_answer(const Connection& connection,
                                          const std::string& profile_key) {
  BRACKWEN_TRY(require_collection(connection, profile_key, "topics"));
  BRACKWEN_TRY(require_collection(connection, profile_key, "conversations"));
  auto total = snapshot_unread_total(connection, profile_key);
  if (!total) return fail(StoreError::cache_error());
  std::uint64_t count = 0;
  // The limit is tested before the cast, since converting a floating value too large for the
  // integer type is undefined. A total of 5000000000 is reported as 4294967295, and a negative one
  // stays at 0 with `unread` false.
  if (*total >= static_cast<double>(kMaxUnreadCount)) {
    count = kMaxUnreadCount;
  } else if (*total > 0) {
    count = static_cast<std::uint64_t>(*total);
  }
  return json{{"unread", count != 0}, {"unread_count", count}}.dump();
}

SnapshotResult<std::string> changes_answer(const Connection& connection,
                                           const auth::Principal& principal,
                                           const ProfileRow& profile, const QueryPairs& query,
                                           std::int64_t limit) {
  // A kind that is not recognised, the grants kind and any `topic` parameter all get the same
  // scope error.
  auto kind = kind_from_name(query_value(query, "kind"));
  if (!kind || *kind == CatalogKind::kGrants || !query_value(query, "topic").empty()) {
    return fail(error_of(StoreErrorKind::kInsufficientScope));
  }
  // The generation was read in the same transaction as the page will be, so the two describe one
  // state of the database.
  return snapshot_changes_page(connection, principal, *kind, profile.projection_generation,
                               query_value(query, "cursor"), limit);
}

// A room, or a page of its messages.
SnapshotResult<std::string> room_answer(const Connection& connection, SnapshotMemo& memo,
                                        const auth::Principal& principal, const Actor& rights,
                                        const RoomRead& read, const QueryPairs& query,
                                        std::int64_t limit) {
  const StoreError miss = error_of(StoreErrorKind::kCacheMiss);
  const StoreError scope = error_of(StoreErrorKind::kInsufficientScope);
  const CatalogKind kind = read.kind;
  const std::string& room = read.room;
  const bool messages = read.messages;

  // Conversations are judged by kind. Every other kind is judged by the topic the actor may be
  // bound to and by scope.
  if (kind == CatalogKind::kConversations) {
    if (!principal_can_read_kind(rights, kind)) return fail(scope);
  } else {
    // An actor with a `topic_id` can read that one room only; an actor without one is not limited
    // here.
    if (rights.topic_id && *rights.topic_id != room) return fail(scope);
    // This scope guards the room itself. A read of messages skips it and must have the
    // conversation scope further down instead.
    if (!messages && !principal_has_scope(rights, kScopeTopicRead)) return fail(scope);
  }

  auto item = snapshot_catalog_item(connection, principal.profile_key, kind_name(kind), room);
  if (!item) return fail(StoreError::cache_error());
  // The two absent states differ for the caller: a missing item is a cache miss, while a removed
  // one is refused as out of scope.
  if (item->state == CachedItem::State::kMissing) return fail(miss);
  if (item->state == CachedItem::State::kRemoved) return fail(scope);
  auto metadata = memo.room.read(item->body, records::read_metadata);
  // This error kind makes read_local_snapshot mark the profile as stale, so it must stay distinct
  // from the plain cache error above.
  if (!metadata) return fail(StoreError::unreadable_row());
  // The id inside the body must match the room that was asked for, so a row filed under the wrong
  // id is refused instead of returned.
  if (metadata->id != room || !catalog_item_visible(*metadata, kind)) return fail(scope);

  if (!messages) return cached_json_answer(item->body);
  // Applies to conversations as well, on top of the check by kind above. A `kind` parameter is not
  // accepted together with messages.
  if (!principal_has_scope(rights, kScopeConversationRead) || !query_value(query, "kind").empty()) {
    return fail(scope);
  }
  return snapshot_messages_page(connection, principal, kind, room, query, limit);
}

// Returns 0 to 15, or -1 for a character that is not a hex digit; 'b' and 'B' both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding in one pass: "a%20b+c" becomes "a b c". An escape that is cut short or has
// bad digits is copied unchanged, so "100%" and "%zz" stay as they are. The result may hold any
// byte, including zero.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. The index then skips the two digits and
      // the loop steps past the percent sign.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Runs the dispatch inside one read transaction: committed after an answer,
// rolled back after any failure.
SnapshotResult<std::string> read_in_transaction(const Connection& connection, SnapshotMemo& memo,
                                                const auth::Principal& principal,
                                                const CachedRead& read,
                                                const std::optional<std::string>& query) {
  // One transaction for the whole dispatch keeps the rights check and the data on the same state,
  // even if another connection writes in between.
  auto transaction = Transaction::begin(connection);
  if (!transaction) return fail(StoreError::cache_error());
  auto answer = snapshot_dispatch(connection, memo, principal, read, parse_local_read_url(query));
  if (!answer) return answer;  // the transaction rolls back as it goes
  if (!transaction->commit()) return fail(StoreError::cache_error());
  return answer;
}

}  // namespace

// Splits first and decodes afterwards, so an encoded %26 or %3D inside a value does not cut it.
// Order and duplicate names are kept: "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y).
QueryPairs parse_local_read_url(const std::optional<std::string>& query) {
  QueryPairs pairs;
  if (!query) return pairs;
  std::string_view rest = *query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // A trailing '&' is fine: substr at exactly the end of the view gives an empty view, which
    // ends the loop.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

// Never fails: text that is not a number gives the default, and numbers are clamped, so both 0 and
// -5 become 1.
std::int64_t page_limit(const QueryPairs& query) {
  auto limit = parse_signed_decimal(query_value(query, "limit"));
  if (!limit) return kDefaultPageLimit;
  return std::clamp<std::int64_t>(*limit, 1, kMaxPageLimit);
}

// Every check on the profile, its grant and its tombstone comes before the first branch on the
// kind of read. A new kind of read belongs below them, with its own test for humans or scope. Must
// run inside a transaction, which read_in_transaction provides.
SnapshotResult<std::string> snapshot_dispatch(const Connection& connection, SnapshotMemo& memo,
                                              const auth::Principal& principal,
                                              const CachedRead& read, const QueryPairs& query) {
  const StoreError unauthorized = error_of(StoreErrorKind::kUnauthorized);
  auto profile = load_profile_row(connection, principal.profile_key);
  if (!profile) return fail(std::move(profile).error());
  // Tested before the grant is parsed. The migration sets denied=1 together with an empty grant,
  // so such a row ends here.
  if (profile->denied != 0) return fail(unauthorized);
  auto grant = memo.grant.read(profile->credential_grant, records::read_actor);
  // A grant that cannot be parsed counts as unauthorized, not as an unreadable row, and so does
  // not mark the profile as stale.
  if (!grant) return fail(unauthorized);
  auto rights = principal_id_prefix_ok(std::move(grant).value(), principal);
  if (!rights) return fail(unauthorized);
  // Despite its name this is not a yes or no answer: a failure returned by the call ends the
  // dispatch.
  BRACKWEN_TRY(principal_is_tombstoned(connection, principal, rights->type, rights->id));
  const std::int64_t limit = page_limit(query);

  const bool human = auth::is_human(principal);
  const StoreError humans_only = error_of(StoreErrorKind::kInsufficientScope);
  // Identity is closed to callers that are not human only if the read asks for it. The unread,
  // changes and preparations reads are always for humans, while lists and rooms depend on the
  // rights from the grant.
  if (const auto* identity = std::get_if<IdentityRead>(&read)) {
    if (identity->humans_only && !human) return fail(humans_only);
    return cached_json_answer(profile->identity);
  }
  if (std::holds_alternative<UnreadRead>(read)) {
    if (!human) return fail(humans_only);
    return unread_answer(connection, principal.profile_key);
  }
  if (std::holds_alternative<ChangesRead>(read)) {
    if (!human) return fail(humans_only);
    return changes_answer(connection, principal, *profile, query, limit);
  }
  if (std::holds_alternative<PreparationsRead>(read)) {
    if (!human) return fail(humans_only);
    if (!profile->preparations) return fail(error_of(StoreErrorKind::kCacheMiss));
    return cached_json_answer(*profile->preparations);
  }
  if (const auto* list = std::get_if<ListPageRead>(&read)) {
    if (!principal_can_read_kind(*rights, list->kind)) {
      return fail(error_of(StoreErrorKind::kInsufficientScope));
    }
    return snapshot_list_page(connection, principal, *rights, list->kind,
                              query_value(query, "cursor"), limit);
  }
  if (const auto* room = std::get_if<RoomRead>(&read)) {
    return room_answer(connection, memo, principal, *rights, *room, query, limit);
  }
  return fail(error_of(StoreErrorKind::kCacheMiss));
}

// The entry point for a cached read, which joins the in-memory state with the database and turns
// internal errors into what the caller sees.
Result<std::string, StoreError> read_local_snapshot(ProjectionStore& store,
                                                    const auth::Principal& principal,
                                                    const CachedRead& read,
                                                    const std::optional<std::string>& query) {
  BRACKWEN_TRY(check_profile_key(principal));
  SessionsGuard sessions(store);
  if (!sessions) return fail(sessions.error());
  auto& states = sessions->sync_states;
  // A profile without an entry goes on, and its database row decides. If both flags are set,
  // `denied` wins and the caller gets unauthorized.
  if (auto found = states.find(principal.profile_key); found != states.end()) {
    if (found->second.denied) return fail(StoreError::unauthorized());
    if (found->second.stale) return fail(StoreError::of(StoreErrorKind::kInsufficientScope));
  }
  ConnectionGuard connection(store);
  if (!connection) return fail(connection.error());
  auto answer = read_in_transaction(*connection, store.snapshot_memo(), principal, read, query);
  // The connection is given back as soon as the answer exists. The sessions guard stays held,
  // because the stale flag below is part of the state it covers.
  connection.release();
  if (answer) return std::move(answer).value();
  if (answer.error().kind == StoreErrorKind::kUnreadableRow) {
    // Every later read would fail on the same row; a stale profile is reset
    // and filled again by its next sync pass.
    sync_state_for(*sessions, principal.profile_key).stale = true;
    // The caller sees a cache error this time. Later reads stop at the stale check above with a
    // scope error and do not touch the row for as long as the flag is set.
    return fail(StoreError::cache_error());
  }
  return fail(std::move(answer).error());
}

}  // namespace brackwen::projection
