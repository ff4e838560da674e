// The held roster: the last good answer of the worker's `roster` command,
// which the runtime and bindings routes serve, and the edits that show a
// revoked or removed connection as such before the next roster arrives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_value.h"
#include "local-ipc/json/timestamp.h"
#include "runtime/agents/agents_error.h"
#include "runtime/records/identity.h"
#include "runtime/records/managed_agents.h"

namespace brackwen::agents {

// The answer of GET /local/v1/runtime (the roster's `runtime`, unchanged) or
// GET /local/v1/bindings (the bindings of the entries of `api_base`, in
// roster order). No roster, or no `runtime` for the runtime route:
// "runtime_unavailable"; another path: "not_found".
Result<json::JsonValue, AgentsError> runtime_bindings_answer(
    const std::optional<records::Inventory>& roster, std::string_view path,
    std::string_view api_base);

// Empties the token and clears `runnable` of the connection's entries, and
// shows its runtime agent as needing authorization.
void mark_connection_revoked(records::Inventory& roster, const std::string& api_base,
                             const std::string& connection_id);
// Removes the connection's entries and their runtime agent objects.
void drop_connection_from_status(records::Inventory& roster, const std::string& api_base,
                                 const std::string& connection_id);

// The inspector's object for one entry, when the entry, its binding and its
// grant agree; none otherwise.
std::optional<json::JsonValue> build_agent_inspector_entry(const records::WorkerEntry& entry,
                                                           const std::string& owner_id,
                                                           const records::Grant& grant,
                                                           json::Timestamp now);

// 1 to 40 bytes of [a-z0-9_-], beginning with a letter.
bool is_agent_id(std::string_view text);

}  // namespace brackwen::agents
