// The turn journal of one Agent: loading it (with the migration from the
// legacy job file), writing it durably, and the operations that move a turn
// through its stages. The operations change only the journal in memory; the
// caller writes it after each one, so the file always shows the last stage
// reached before the caller acts on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "worker/registry/state_root.h"
#include "worker/types/journal.h"

namespace brackwen::worker {

struct Journal {
  journal::Record record;
  std::string file_name;
};

// The journal of Agent `id` bound to `binding` (64 hex digits). A legacy job
// with a turn under way blocks every load (kInvalidData, "legacy Worker has
// a pending or unconfirmed turn"); without a journal file the journal starts
// from the legacy job, and nothing is written until the first write.
IoResult<Journal> load_journal(const StateRoot& root, std::string_view id,
                               std::string_view binding);

// Writes the journal durably (file and directory synced) before returning.
IoResult<void> write_journal(const Journal& journal, const StateRoot& root);

// Each fails with kInvalidData, leaving the journal unchanged, when its
// precondition does not hold.
IoResult<void> begin_journal_turn(Journal& journal, json::JsonValue event, std::string scope,
                                  std::optional<journal::ModelSession> model_session);
IoResult<void> record_turn_session(Journal& journal, std::string_view text,
                                   std::optional<std::string> session);
IoResult<void> advance_journal_stage(Journal& journal, bool keep_session);
IoResult<void> complete_journal_turn(Journal& journal);

// The native session stored for `scope` when its model session matches (both
// none, or equal provider and state).
std::optional<std::string> find_resumable_session(
    const Journal& journal, std::string_view scope,
    const std::optional<journal::ModelSession>& model_session);

// The stored model session of `scope` for `provider`, or a new one whose
// state is the SHA-256 of scope, provider and number joined by NUL.
journal::ModelSession model_session_for_scope(const Journal& journal, std::string_view scope,
                                              std::string_view provider, std::int64_t number);

using journal::is_native_session_id;
using journal::is_session_token;

}  // namespace brackwen::worker
