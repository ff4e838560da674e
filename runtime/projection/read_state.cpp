/*
 * Merges a cleared sequence into cached conversations. stored_cleared_sequence looks up the
 * highest value known, patch_conversation_json applies a value to a JSON object, and
 * upsert_conversation_entry reads a row, patches its body and writes it back. The patch does not
 * compare with the value already in the body, so its caller must make sure that it is not lowering
 * it.
 */
#include "runtime/projection/read_state.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_reader.h"
#include "runtime/projection/cache_json.h"
#include "runtime/projection/catalog_write.h"

namespace brackwen::projection {

namespace {

// Whether a JSON integer lies above n (n > 0 here).
bool integer_above(const json::Json& value, std::int64_t n) {
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // signed maximum would turn negative in the second branch. A positive n keeps the cast exact.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > static_cast<std::uint64_t>(n);
  if (value.is_number_integer()) return value.get<std::int64_t>() > n;
  return false;
}

struct CachedConversation {
  std::int64_t rank = 0;
  std::string body;
};

}  // namespace

void patch_conversation_json(json::Json& body, std::int64_t cleared) {
  if (cleared == 0 || !body.is_object()) return;
  body["cleared_through_sequence"] = cleared;
  auto last = body.find("last_sequence");
  // With `cleared` 5, a last_sequence of 8 leaves the message and count alone, while 5, or no
  // last_sequence, resets both.
  if (last != body.end() && integer_above(*last, cleared)) return;
  body["last_message"] = nullptr;
  body["unread_count"] = 0;
}

Result<std::int64_t, StoreError> stored_cleared_sequence(const Connection& connection,
                                                         const std::string& profile_key,
                                                         const std::string& conversation_id) {
  // SQLite's two-argument MAX is NULL when either side is, so each side falls back to 0: history 6
  // and no body gives 6. The cast lets json_extract read the blob as text.
  auto value = query_row(
      connection,
      "SELECT MAX(\n"
      "                COALESCE((SELECT revision FROM history WHERE profile=?1 AND "
      "kind='conversations' AND id=?2),0),\n"
      "                COALESCE((SELECT json_extract(CAST(body AS TEXT),"
      "'$.cleared_through_sequence') FROM catalog\n"
      "                    WHERE profile=?1 AND kind='conversations' AND id=?2),0))",
      {profile_key, conversation_id}, [](const Statement& row) { return row.column_integer(0); });
  if (!value) return fail(StoreError::cache_error());
  return *value;
}

Result<void, StoreError> upsert_conversation_entry(const Connection& connection,
                                                   const auth::Principal& principal,
                                                   const std::string& conversation_id,
                                                   std::int64_t cleared) {
  if (cleared == 0) return {};
  const std::string& key = principal.profile_key;
  // The strict `<` keeps the value from going down: a body at 7 is not selected for `cleared` 7 or
  // 5, and the call succeeds without a write.
  auto row = query_optional_row(
      connection,
      "SELECT rank,body FROM catalog WHERE profile=? AND kind='conversations' AND id=? AND body "
      "IS NOT NULL\n"
      "         AND COALESCE(json_extract(CAST(body AS TEXT),'$.cleared_through_sequence'),0)<?",
      {key, conversation_id, cleared}, [](const Statement& row) -> DbResult<CachedConversation> {
        auto rank = row.column_integer(0);
        if (!rank) return fail(std::move(rank).error());
        auto body = row.column_blob(1);
        if (!body) return fail(std::move(body).error());
        return CachedConversation{*rank, std::move(body).value()};
      });
  if (!row) return fail(StoreError::cache_error());
  if (!row->has_value()) return {};

  auto document = json::parse_document((*row)->body);
  if (!document) return fail(StoreError::cache_error());
  auto body = json::read_json_value(document->root());
  // Only an object can carry the read state.
  if (!body || !body->get().is_object()) return fail(StoreError::cache_error());
  patch_conversation_json(body->get(), cleared);
  auto text = write_cache_document(body->get());
  if (!text) return fail(StoreError::cache_error());
  // The rank read above is passed back, so the conversation keeps its place.
  if (!write_catalog_row(connection, key, CatalogKind::kConversations, conversation_id,
                         (*row)->rank, std::move(text).value())) {
    return fail(StoreError::cache_error());
  }
  return {};
}

}  // namespace brackwen::projection
