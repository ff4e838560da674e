/*
 * Provides the checks, locks and directories a single turn needs from the run's RunContext. The
 * entry is re-read and compared with the one in the context, and the sender is matched against it
 * and the route. build_turn_scope then hashes those facts into a digest, which
 * ensure_native_sessions_dir accepts as a directory name. Failures come back as RunError, with I/O
 * errors reduced to their text.
 */
#include "worker/turn/turn_helpers.h"

#include <nlohmann/json.hpp>

#include "local-ipc/platform/checked_dir.h"
#include "worker/turn/json_equal.h"

namespace brackwen::worker {
namespace {

// A missing time becomes null rather than being left out, so the members after it keep their
// positions in the hashed array.
StateJson optional_time(const std::optional<json::Timestamp>& time) {
  return time ? StateJson(scope_timestamp_text(*time)) : StateJson(nullptr);
}

// The leading tag keeps a direct message and a Topic apart even if their ids were equal. Member
// order and time format feed the scope digest, so changing either gives existing turns another
// scope.
StateJson route_value(const TurnRoute& route) {
  StateJson value = StateJson::array();
  if (const auto* direct = std::get_if<DirectRoute>(&route)) {
    value.push_back("agent_dm");
    value.push_back(direct->peer_user_id);
    value.push_back(direct->conversation_id);
    value.push_back(optional_time(direct->membership_since));
  } else {
    const auto& topic = std::get<TopicRoute>(route);
    value.push_back("topic");
    value.push_back(topic.topic_id);
    value.push_back(topic.conversation_id);
    value.push_back(scope_timestamp_text(topic.participation_updated_at));
    value.push_back(optional_time(topic.grant_started_at));
  }
  return value;
}

// The text becomes a directory name, so this also rules out "/" and "..". Upper case is refused to
// match the form sha256_hex digests take here.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Creates `name` as a private directory inside `parent` when it is missing;
// one that already exists is taken as it is and checked by the open below.
RunResult<void> ensure_subdir(const ipc::PrivateDir& parent, std::string_view name) {
  auto made = ipc::create_private_subdir(parent, name);
  if (!made && made.error().kind != IoKind::kAlreadyExists) {
    return fail(io_error_text(made.error()));
  }
  return {};
}

RunResult<ipc::PrivateDir> open_existing(const std::string& path) {
  auto opened = ipc::open_existing_private_dir(path);
  if (!opened) return fail(io_error_text(opened.error()));
  return std::move(opened).value();
}

}  // namespace

RunResult<void> load_managed_entry_for_turn(const RunContext& context) {
  auto loaded = load_registry_entry(context.root_path, context.api_origin, context.connection_id);
  if (!loaded) return fail(at_step(loaded.error(), "load_managed_entry_for_turn"));
  // An entry that loads but differs gives "permission denied"; one that no longer loads keeps the
  // error from load_registry_entry.
  if (!json_equal(loaded->entry.raw, context.entry.raw) || loaded->token != context.credential) {
    return fail(io_kind_text(IoKind::kPermissionDenied));
  }
  return {};
}

RunResult<std::string> require_entry_text(std::string_view text) {
  if (text.empty()) return fail(RunError(kIncompleteEnrollment));
  return std::string(text);
}

// Being the owner is not enough: a direct route must also have the owner as its peer, and a Topic
// route must carry the linked topic id. The conversation id is not compared.
bool entry_matches_sender(const RunContext& context, const TurnRoute& route,
                          std::string_view user_id) {
  const ManagedConfig& entry = context.entry.config;
  if (entry.sender_id != user_id) return false;
  if (const auto* direct = std::get_if<DirectRoute>(&route)) {
    return direct->peer_user_id == user_id;
  }
  return entry.topic_id == std::get<TopicRoute>(route).topic_id;
}

bool entry_allows_workspace_read(const RunContext& context, const TurnRoute& route,
                                 std::string_view user_id) {
  return context.entry.config.workspace_read && entry_matches_sender(context, route, user_id);
}

std::string scope_timestamp_text(json::Timestamp time) {
  // The RFC 3339 form already has the date, the time and the shortest exact
  // fraction; only the separators differ.
  std::string text = json::format_rfc3339(time);
  // "2023-11-14T22:13:20.500Z" becomes "2023-11-14 22:13:20.500", and the suffix below completes
  // it.
  const auto t = text.find('T');
  if (t != std::string::npos) text[t] = ' ';
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  text += " UTC";
  return text;
}

std::string build_turn_scope(const RunContext& context, const TurnRoute& route,
                             const StateJson& guard, std::string_view sender) {
  // Looks at the sender alone, while workspace_read also needs the flag and the route. The owner
  // writing in another Topic therefore gives true here and false there.
  const bool from_owner = context.entry.config.sender_id == sender;
  const bool workspace_read = entry_allows_workspace_read(context, route, sender);

  StateJson scope = StateJson::array();
  scope.push_back(context.binding);
  scope.push_back(route_value(route));
  // Hashing the raw entry means that members the config does not interpret change the scope too.
  scope.push_back(json_digest(context.entry.raw));
  scope.push_back(guard);
  scope.push_back(from_owner);
  scope.push_back(workspace_read);
  // The array has six members, or eight for such a turn. Adding the sender gives each one a scope
  // of their own, even for the same route and guard.
  if (context.entry.config.harness == "jcode" && !workspace_read) {
    // Such a turn runs in a private working directory of the sender's own.
    scope.push_back("private-cwd");
    scope.push_back(std::string(sender));
  }
  return json_digest(scope);
}

// Uses a different file from the worker lock, so it can be taken while the run holds that one. The
// turn is locked until the returned handle is dropped.
RunResult<LockHandle> lock_agent_turn(const RunContext& context) {
  const std::string& id = context.entry.config.id;
  if (id.empty()) return fail(invalid_data("registry entry: it has no id", "lock_agent_turn"));
  if (id.find('\0') != std::string::npos) return fail(io_kind_text(IoKind::kOther));
  auto name = agent_state_file_name(id, "turn-lock");
  if (!name) return fail(io_error_text(name.error()));
  auto lock = acquire_lock_file(context.root.dir(), *name, kLockNoWait);
  if (!lock) return fail(io_error_text(lock.error()));
  return std::move(lock).value();
}

RunResult<SessionsDir> ensure_native_sessions_dir(const RunContext& context,
                                                  std::string_view scope) {
  if (!is_lower_hex_digest(scope)) {
    return fail(invalid_data("turn scope: it is not 64 lower-case hex digits",
                             "ensure_native_sessions_dir"));
  }
  const std::string& id = context.entry.config.id;
  if (id.empty()) {
    return fail(invalid_data("registry entry: it has no id", "ensure_native_sessions_dir"));
  }

  const std::string agent_name = "native-sessions-" + id;
  // Works from the top down: each level is opened before the next is created inside it, since
  // ensure_subdir needs an open parent. A failure midway leaves the levels already made, and a
  // later call reuses them.
  auto root = open_existing(context.root_path);
  if (!root) return fail(root.error());
  if (auto made = ensure_subdir(*root, agent_name); !made) return fail(made.error());

  const std::string agent_path = context.root_path + "/" + agent_name;
  auto agent_dir = open_existing(agent_path);
  if (!agent_dir) return fail(agent_dir.error());
  if (auto made = ensure_subdir(*agent_dir, scope); !made) return fail(made.error());

  std::string scope_path = agent_path + "/" + std::string(scope);
  auto scope_dir = open_existing(scope_path);
  if (!scope_dir) return fail(scope_dir.error());
  return SessionsDir{std::move(scope_dir).value(), std::move(scope_path)};
}

}  // namespace brackwen::worker
