/*
 * Builds the contents of a projection store for tests and turns every failing step into one kind
 * of error that names the step. A store is opened and migrated first. Page-level seeding then
 * needs a sync pass context, which carries the principal, the generation and the store into the
 * later catalog, history and preparations writes. Row-level seeding skips the pass and sends SQL
 * straight to the same store under a connection guard. Closing comes last, because it gives up the
 * shared store pointer the other operations dereference.
 */
#include "testing/cache_seed.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "local-ipc/origin.h"
#include "local-ipc/token.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/catalog_kinds.h"
#include "runtime/projection/catalog_write.h"
#include "runtime/projection/open_db.h"
#include "runtime/projection/reset.h"
#include "runtime/projection/schema.h"
#include "runtime/projection/sync_operations.h"

namespace brackwen::testing {

namespace {

Error seed_error(std::string what) { return Error{"seed_failed", std::move(what)}; }

// Keeps only the store error's code, prefixed by the step: a failure while beginning a pass reads
// "begin pass: " and then that code.
Error store_failure(std::string_view step, const projection::StoreError& error) {
  return seed_error(fmt::format("{}: {}", step, projection::store_error_code(error)));
}

}  // namespace

auth::Principal cache_principal(std::string_view origin, std::string_view token) {
  if (auto made = auth::make_principal(origin, token)) return std::move(*made);
  // A credential the Daemon would refuse still names rows of its own, so a
  // test can show that they are never served.
  auth::Principal principal;
  // The origin is settled before the key is derived from it, so the key matches the origin stored
  // beside it. An origin that cannot be normalised is used as written, and a token of no
  // recognised kind counts as human.
  principal.origin = ipc::normalize_origin(origin).value_or(std::string(origin));
  principal.token = std::string(token);
  principal.profile_key = auth::profile_key_of(principal.origin, token);
  principal.kind = ipc::classify_token_kind(token).value_or(ipc::TokenKind::kHuman);
  return principal;
}

std::string hex_id(std::string_view prefix, std::uint64_t n) {
  // The value has 64 bits, so it fills at most 16 of the 32 digits and the rest are zeros. With
  // prefix "msg_" and n = 26 the result is "msg_", thirty zeros and "1a".
  return fmt::format("{}{:032x}", prefix, n);
}

projection::HistoryMessage history_message(const std::string& conversation_id,
                                           std::int64_t sequence, std::string_view text) {
  projection::HistoryMessage message;
  // The identifier depends on the sequence alone, so messages with the same sequence in two
  // conversations share it. A negative sequence wraps in the cast: -1 ends in sixteen "f" digits.
  message.message_id = hex_id("msg_", static_cast<std::uint64_t>(sequence));
  message.conversation_id = conversation_id;
  message.sequence = sequence;
  // Each message gets the same creation time, so only the sequence tells their order. The result
  // is dereferenced unchecked because the literal is well formed.
  message.created_at = *json::parse_rfc3339("2026-01-02T03:04:05Z");
  json::Json item = json::Json::object();
  item["conversation_id"] = conversation_id;
  item["message_id"] = message.message_id;
  item["sequence"] = sequence;
  item["text"] = text;
  message.item = json::JsonValue(std::move(item));
  return message;
}

Result<CacheSeed> CacheSeed::open(const std::filesystem::path& state_dir) {
  // A directory that exists already is accepted and keeps its mode. Only the last path component
  // is created, so the parent must exist.
  if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(seed_error(fmt::format("mkdir {}: {}", state_dir.string(), std::strerror(errno))));
  }
  auto connection = projection::open_projection_db(state_dir);
  if (!connection) return fail(seed_error("open: " + connection.error().describe()));
  auto store = projection::migrate_projection_store(std::move(connection).value(), nullptr);
  if (!store) return fail(seed_error("migrate: " + store.error().describe()));
  return CacheSeed(std::move(store).value());
}

Result<projection::SyncContext> CacheSeed::profile(const auth::Principal& principal,
                                                   records::Actor actor,
                                                   const json::Json& identity) {
  // The same two halves as the Daemon's guarded pass; nothing else runs, so
  // the permit is not waited for.
  auto ticket = projection::note_sync_pass(*store_, principal);
  if (!ticket) return fail(store_failure("note pass", ticket.error()));
  // The generation noted by the first half is handed to the second, so the two calls must stay in
  // this order.
  auto generation = projection::begin_sync_pass(*store_, principal, ticket->noted_generation);
  if (!generation) return fail(store_failure("begin pass", generation.error()));
  auto normalized = projection::principal_id_prefix_ok(std::move(actor), principal);
  if (!normalized) return fail(seed_error("the actor does not belong to the principal"));
  projection::SyncContext pass{std::move(*normalized), store_, principal, *generation};
  // The pass has already begun when the identity is stored; a failure here returns the error
  // without undoing the earlier steps.
  auto stored = projection::sync_store_profile_identity(pass, identity);
  if (!stored) return fail(store_failure("identity", stored.error()));
  return pass;
}

Result<void> CacheSeed::catalog(const projection::SyncContext& pass, std::string_view kind,
                                const std::vector<std::pair<std::string, json::Json>>& items,
                                std::string_view cursor) {
  // The kind's name is resolved before anything is written, so an unknown name leaves the store as
  // it was.
  const auto catalog_kind = projection::kind_from_name(kind);
  if (!catalog_kind) return fail(seed_error("unknown catalog kind"));
  std::vector<records::RemoteItem> changed;
  changed.reserve(items.size());
  for (const auto& [id, value] : items) changed.push_back({id, json::JsonValue(value)});
  // The whole page is merged before any of it is applied: one item that fails here stops the page,
  // and the cursor is not passed on either.
  auto records = projection::merge_catalog_entries(*catalog_kind, changed);
  if (!records) return fail(store_failure("catalog items", records.error()));
  auto applied = projection::sync_apply_collection_page(pass, *catalog_kind, *records, cursor);
  if (!applied) return fail(store_failure("catalog page", applied.error()));
  return {};
}

Result<void> CacheSeed::history(const projection::SyncContext& pass,
                                const projection::HistoryTarget& room,
                                const projection::HistoryState& page) {
  auto written = projection::sync_write_history_page(pass, room, page);
  if (!written) return fail(store_failure("history page", written.error()));
  return {};
}

Result<void> CacheSeed::preparations(const projection::SyncContext& pass,
                                     const json::Json& document) {
  auto stored = projection::sync_store_preparations(pass, document);
  if (!stored) return fail(store_failure("preparations", stored.error()));
  return {};
}

Result<void> CacheSeed::sql(const std::string& text,
                            std::initializer_list<projection::Param> values) {
  // The guard lasts until the return, so a caller that needs the connection afterwards, as
  // catalog_row does, takes its own only once this call is over.
  projection::ConnectionGuard connection(*store_);
  if (!connection) return fail(store_failure("lock", connection.error()));
  if (values.size() == 0) {
    auto ran = connection->execute_batch(text);
    if (!ran) return fail(seed_error(ran.error().describe() + " in: " + text));
    return {};
  }
  auto ran = projection::execute(*connection, text, values);
  if (!ran) return fail(seed_error(ran.error().describe() + " in: " + text));
  return {};
}

Result<void> CacheSeed::profile_row(const std::string& key, const std::string& grant,
                                    const std::string& identity,
                                    std::optional<std::string> preparations,
                                    const std::string& generation, int denied) {
  using projection::Blob;
  using projection::Param;
  return sql(
      "INSERT INTO profiles(key,credential_grant,identity,denied,bootstrapped,"
      "preparations,projection_generation) VALUES (?,?,?,?,1,?,?)",
      {key, Blob{grant}, Blob{identity}, denied,
       preparations ? Param(Blob{*preparations}) : Param(nullptr), generation});
}

Result<void> CacheSeed::collection_row(const std::string& key, const std::string& kind) {
  return sql("INSERT OR REPLACE INTO collections(profile,kind,cursor) VALUES (?,?,'')",
             {key, kind});
}

Result<std::int64_t> CacheSeed::catalog_row(const std::string& key, const std::string& kind,
                                            const std::string& id, std::int64_t rank,
                                            std::optional<std::string> body) {
  using projection::Blob;
  using projection::Param;
  // The revision is not among the columns written, so the database supplies it and it has to be
  // read back. REPLACE deletes a conflicting row and inserts a new one instead of updating it in
  // place.
  BRACKWEN_TRY(sql("INSERT OR REPLACE INTO catalog(profile,kind,id,rank,body) VALUES (?,?,?,?,?)",
                   {key, kind, id, rank, body ? Param(Blob{*body}) : Param(nullptr)}));
  projection::ConnectionGuard connection(*store_);
  if (!connection) return fail(store_failure("lock", connection.error()));
  // Looks the row up by the same profile, kind and id that were just written.
  auto revision = projection::query_row(
      *connection, "SELECT revision FROM catalog WHERE profile=? AND kind=? AND id=?",
      {key, kind, id}, [](const projection::Statement& row) { return row.column_integer(0); });
  if (!revision) return fail(seed_error("revision: " + revision.error().describe()));
  return *revision;
}

Result<void> CacheSeed::history_row(const std::string& key, const std::string& kind,
                                    const std::string& room, std::int64_t revision,
                                    const std::string& cursor, const std::string& previous_cursor) {
  // Here the caller chooses the revision, unlike in catalog_row, so a test can set it apart from
  // those of the catalog.
  return sql(
      "INSERT OR REPLACE INTO history(profile,kind,id,revision,cursor,previous_cursor) "
      "VALUES (?,?,?,?,?,?)",
      {key, kind, room, revision, cursor, previous_cursor});
}

Result<void> CacheSeed::message_row(const std::string& key, const std::string& kind,
                                    const std::string& room, std::int64_t sequence,
                                    std::optional<std::string> body) {
  // Uses the same rule as history_message, so a row and a synced message of equal sequence carry
  // the same identifier.
  const std::string id = hex_id("msg_", static_cast<std::uint64_t>(sequence));
  const std::string text =
      body ? *body : fmt::format(R"({{"id":"{}","sequence":{}}})", id, sequence);
  return sql("INSERT INTO messages(profile,kind,room,sequence,id,body) VALUES (?,?,?,?,?,?)",
             {key, kind, room, sequence, id, projection::Blob{text}});
}

Result<void> CacheSeed::tombstone_row(const std::string& api_base, const std::string& owner,
                                      const std::string& connection_id,
                                      const std::string& revoked_at, bool detached) {
  return sql(
      "INSERT INTO roster_tombstones(api_base,owner_id,connection_id,revoked_at,detached) "
      "VALUES (?,?,?,?,?)",
      {api_base, owner, connection_id, revoked_at, detached});
}

Result<void> CacheSeed::close() {
  auto closed = projection::close_projection_store(*store_);
  if (!closed) return fail(seed_error("close: " + closed.error().describe()));
  // Reached only when the close succeeded; after a failure the pointer is kept. Once it is reset
  // no other method may be called on this object, since they dereference it without a check.
  store_.reset();
  return {};
}

}  // namespace brackwen::testing
