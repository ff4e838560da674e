// Test support: fills the cache of a Daemon that is not running the way its
// sync leaves it, through the store's own write operations, and closes it as
// a clean stop does, so that the next Daemon on the state directory trusts
// what it finds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/json/json_value.h"
#include "local-ipc/result.h"
#include "runtime/projection/history_state.h"
#include "runtime/projection/history_target.h"
#include "runtime/projection/principal.h"
#include "runtime/projection/read_rights.h"
#include "runtime/projection/store.h"
#include "runtime/projection/sync_context.h"
#include "runtime/records/identity.h"

namespace brackwen::testing {

// The principal of a bearer token under an API origin (normalised), as the
// Daemon makes it from a request.
projection::Principal cache_principal(std::string_view origin, std::string_view token);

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

  // Starts a sync pass of the principal and stores `identity` (its answer to
  // GET /v1/agent/status) with `actor` as the profile's grant: the profile's
  // row is kept when the actor is the one stored, else created anew (with a
  // new projection generation).
  Result<projection::SyncContext> profile(const projection::Principal& principal,
                                          records::Actor actor, const json::Json& identity);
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
  // SQL for the tables that only Agent management writes.
  Result<void> sql(const std::string& text);

  // Ends the seeding as a clean stop ends the store. The file is closed once
  // the pass contexts from `profile` are gone too.
  Result<void> close();

 private:
  explicit CacheSeed(std::shared_ptr<projection::ProjectionStore> store)
      : store_(std::move(store)) {}

  std::shared_ptr<projection::ProjectionStore> store_;
};

}  // namespace brackwen::testing
