// A conversation's read state in its cached body (cleared_through_sequence,
// last_sequence, last_message, unread_count) reaches the cache from list and
// changes pages and from history pages. These keep it monotonic: a cleared
// sequence once stored is never lowered by an older copy, and a conversation
// cleared through its last message shows no last message and nothing unread.
#pragma once

#include <cstdint>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_value.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store_error.h"

namespace brackwen::projection {

// Applies cleared sequence `cleared` to a conversation object in place;
// 0 changes nothing.
void patch_conversation_json(json::Json& body, std::int64_t cleared);

// The largest cleared sequence the cache knows for the conversation: its
// history row's revision or its stored body's cleared_through_sequence.
Result<std::int64_t, StoreError> stored_cleared_sequence(const Connection& connection,
                                                         const std::string& profile_key,
                                                         const std::string& conversation_id);

// Raises a cached conversation body to cleared sequence `cleared` and gives
// the row a new revision; a conversation that is not cached, is a removal or
// is cleared that far already stays as it is. Runs in the caller's
// transaction.
Result<void, StoreError> upsert_conversation_entry(const Connection& connection,
                                                   const auth::Principal& principal,
                                                   const std::string& conversation_id,
                                                   std::int64_t cleared);

}  // namespace brackwen::projection
