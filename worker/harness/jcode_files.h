// What a jcode turn writes and reads around the harness: the throw-away turn
// directory, the harness's one configuration file, the binding that ties a
// saved session to the scope it ran in, and the harness's session files,
// checked and cleaned before they are kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/platform/tcp_owner.h"
#include "worker/harness/chat_checks.h"
#include "worker/turn/harness_error.h"
#include "worker/types/harness_binding.h"

namespace brackwen::worker::harness {

inline constexpr std::string_view kTurnDirName = "jcode-turn";
inline constexpr std::string_view kProviderProfile = "tolve-runtime";
inline constexpr std::size_t kMaxSessionBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBindingBytes = 1024 * 1024;

// Removes a `jcode-turn` left by an earlier turn (it must be a private
// directory of ours) and creates a fresh one. Isolation on any failure.
Result<void, HarnessError> create_jcode_turn_dir(const ipc::PrivateDir& session_dir);

// Removes the turn directory, retrying while something still holds it, for
// about kRemoveRetryFor.
Result<void, HarnessError> remove_jcode_turn_dir(const ipc::PrivateDir& session_dir);

// The whole text of config.toml.
std::string render_jcode_config(ipc::Ipv4Endpoint relay, std::string_view path_secret,
                                std::string_view model);

// Writes `bytes` as a new private file `name` in `dir`, flushed. Isolation.
Result<void, HarnessError> write_private_file(const ipc::PrivateDir& dir, std::string_view name,
                                              std::string_view bytes);

// The binding to use for this turn: with the saved session only when the
// caller continues exactly that session in the same scope. A binding of
// another repository or workspace is InvalidState; asking to continue with
// nothing (or something else) saved is InvalidSession.
Result<jcode::Binding, HarnessError> read_jcode_binding(
    const ipc::PrivateDir& session_dir, const jcode::Scope& scope,
    const std::optional<std::string>& continue_session);

Result<void, HarnessError> write_jcode_binding(const ipc::PrivateDir& session_dir,
                                               const jcode::Binding& binding);

struct SessionFiles {
  json::JsonValue snapshot;
  std::vector<json::JsonValue> journal;
};

// Reads and cleans the session `id` that the harness left in `sessions`.
Result<SessionFiles, HarnessError> read_new_session(const ipc::PrivateDir& sessions,
                                                    std::string_view id,
                                                    const CredentialList& credentials);

// Writes a saved session back for the harness to continue.
Result<void, HarnessError> restore_saved_session(const jcode::SavedSession& saved,
                                                 const ipc::PrivateDir& sessions,
                                                 std::string_view id,
                                                 const CredentialList& credentials);

// Whether the visible conversation ends with this turn: the user message
// holding the prompt reference, then the assistant message holding `reply`.
bool session_ends_with_turn(const SessionFiles& session, std::string_view reference,
                            std::string_view reply);

}  // namespace brackwen::worker::harness
