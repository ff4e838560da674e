// The small steps with which the per-event handler re-reads the Agent's
// entry, matches a sender against it, derives the turn scope, takes the
// turn lock and prepares the harness session directory of a turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "local-ipc/json/timestamp.h"
#include "local-ipc/platform/private_dir.h"
#include "worker/turn/run_context.h"

namespace brackwen::worker {

// A direct message: the peer and the conversation, and since when the Agent
// is a member of it.
struct DirectRoute {
  std::string peer_user_id;
  std::string conversation_id;
  std::optional<json::Timestamp> membership_since;
};

// A Topic: its id and conversation, when the participation was last
// updated and since when the grant runs.
struct TopicRoute {
  std::string topic_id;
  std::string conversation_id;
  json::Timestamp participation_updated_at;
  std::optional<json::Timestamp> grant_started_at;
};

using TurnRoute = std::variant<DirectRoute, TopicRoute>;

// Succeeds while the registry still yields the entry and credential the run
// started with; the run must not act for an Agent that was changed, paused
// or detached since.
RunResult<void> load_managed_entry_for_turn(const RunContext& context);

// A text member of the entry when it is not empty, else "incomplete
// rehearsal enrollment".
RunResult<std::string> require_entry_text(std::string_view text);

// The sender is the Agent's owner, writing on the Agent's own route: the
// direct messages with the owner, or the linked Topic.
bool entry_matches_sender(const RunContext& context, const TurnRoute& route,
                          std::string_view user_id);
bool entry_allows_workspace_read(const RunContext& context, const TurnRoute& route,
                                 std::string_view user_id);

// "YYYY-MM-DD HH:MM:SS[.fraction] UTC", the fraction only when not zero, with
// 3, 6 or 9 digits.
std::string scope_timestamp_text(json::Timestamp time);

// The digest that pins a turn to its binding, route, entry, guard and sender:
// any change of configuration gives another scope, so a pending turn of the
// old one is never resumed under the new.
std::string build_turn_scope(const RunContext& context, const TurnRoute& route,
                             const StateJson& guard, std::string_view sender);

// "managed-{id}.turn-lock.json", one attempt.
RunResult<LockHandle> lock_agent_turn(const RunContext& context);

struct SessionsDir {
  ipc::PrivateDir dir;
  std::string path;
};

// "native-sessions-{id}/{scope}" below the state root, each level a private
// directory (0700) created when missing.
RunResult<SessionsDir> ensure_native_sessions_dir(const RunContext& context,
                                                  std::string_view scope);

}  // namespace brackwen::worker
