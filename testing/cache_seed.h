// Test support: fills the cache of a Daemon that is not running the way its
// sync leaves it, and closes it as a clean stop does, so that the next Daemon
// on the state directory trusts what it finds. Two levels: whole sync pages
// through the store's own write operations, and single rows in plain SQL for
// the read tests that need ranks, revisions and flags the sync would never
// leave side by side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_value.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/history_state.h"
#include "runtime/projection/history_target.h"
#include "runtime/projection/read_rights.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store.h"
#include "runtime/projection/sync_context.h"
#include "runtime/records/identity.h"

namespace brackwen::testing {

// The principal of a bearer token under an API origin (normalised), as the
// Daemon makes it from a request.
auth::Principal cache_principal(std::string_view origin, std::string_view token);

// "<prefix>" followed by `n` as 32 lower-case hexadecimal digits.
std::string hex_id(std::string_view prefix, std::uint64_t n);

// One message of a room's history; its body is {"conversation_id",
// "message_id", "sequence", "text"}.
projection::HistoryMessage history_message(const std::string& conversation_id,
                                           std::int64_t sequence, std::string_view text = "");

class CacheSeed {
 public:
  // Makes `state_dir` (private) when it is missing, opens its local.sqlite3
  // as the Daemon does and migrates it. No Daemon may run on it meanwhile.
  static Result<CacheSeed> open(const std::filesystem::path& state_dir);
  // Seeds a store that is open already.
  explicit CacheSeed(std::shared_ptr<projection::ProjectionStore> store)
      : store_(std::move(store)) {}

  // Starts a sync pass of the principal and stores `identity` (its answer to
  // GET /v1/agent/status) with `actor` as the profile's grant: the profile's
  // row is kept when the actor is the one stored, else created anew (with a
  // new projection generation).
  Result<projection::SyncContext> profile(const auth::Principal& principal, records::Actor actor,
                                          const json::Json& identity);
  // One changes page of the kind: (identifier, item) pairs in order, a null
  // item being a removal; the page's cursor becomes the kind's cursor.
  Result<void> catalog(const projection::SyncContext& pass, std::string_view kind,
                       const std::vector<std::pair<std::string, json::Json>>& items,
                       std::string_view cursor = "seeded");
  // One page of a room's history, in one transaction.
  Result<void> history(const projection::SyncContext& pass, const projection::HistoryTarget& room,
                       const projection::HistoryState& page);
  // The reply preparations document of the profile.
  Result<void> preparations(const projection::SyncContext& pass, const json::Json& document);
  // SQL for the tables that only Agent management writes, or for rows the
  // sync never writes: a batch without values, else one statement.
  Result<void> sql(const std::string& text, std::initializer_list<projection::Param> values = {});

  // Single rows. A profile is bootstrapped; no `preparations` leaves them
  // out.
  Result<void> profile_row(const std::string& key, const std::string& grant,
                           const std::string& identity,
                           std::optional<std::string> preparations = std::nullopt,
                           const std::string& generation = "gen-1", int denied = 0);
  Result<void> collection_row(const std::string& key, const std::string& kind);
  // A changed row gets a new revision, as the sync writes it; no body is a
  // removal. Answers the row's revision.
  Result<std::int64_t> catalog_row(const std::string& key, const std::string& kind,
                                   const std::string& id, std::int64_t rank,
                                   std::optional<std::string> body);
  Result<void> history_row(const std::string& key, const std::string& kind, const std::string& room,
                           std::int64_t revision, const std::string& cursor,
                           const std::string& previous_cursor);
  // A message whose body is {"id":...,"sequence":...} unless one is given.
  Result<void> message_row(const std::string& key, const std::string& kind, const std::string& room,
                           std::int64_t sequence, std::optional<std::string> body = std::nullopt);
  Result<void> tombstone_row(const std::string& api_base, const std::string& owner,
                             const std::string& connection_id, const std::string& revoked_at,
                             bool detached);

  // Ends the seeding as a clean stop ends the store. The file is closed once
  // the pass contexts from `profile` are gone too.
  Result<void> close();

 private:
  std::shared_ptr<projection::ProjectionStore> store_;
};

}  // namespace brackwen::testing
