// Writes one room's history state: its history row and its cached messages.
#pragma once

#include "local-ipc/base/result.h"
#include "runtime/auth/principal.h"
#include "runtime/projection/history_state.h"
#include "runtime/projection/history_target.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store_error.h"

namespace brackwen::projection {

// Inside the caller's transaction. A state of another revision replaces the
// row and every cached message of the room; one of the same revision replaces
// the cursors and adds or replaces messages by sequence. A conversation's
// cached body is raised to the state's revision first. invalid_response when
// the messages mix conversations, do not ascend above the room's floor,
// repeat an id, or (for a Topic whose conversation is unknown) belong to
// another conversation than the newest cached message; cache_error for any
// database failure, a message id cached under another sequence included.
Result<void, StoreError> write_history_page(const Connection& connection,
                                            const auth::Principal& principal,
                                            const HistoryTarget& target, const HistoryState& state);

}  // namespace brackwen::projection
