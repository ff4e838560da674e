/*
 * Answers from, edits and cross-checks a roster that shows one agent in two places: an entry,
 * found by base and connection id, and an object in the runtime JSON's `agents` array, found by
 * the entry's alias. Both edits go from the entries through the alias to the JSON, so the two
 * places stay in step. JSON is tested for shape before it is read, and an unusable `agents` limits
 * an edit to the entries alone.
 */
#include "runtime/agents/held_roster.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "local-ipc/identifiers.h"
#include "local-ipc/local_api.h"
#include "local-ipc/origin.h"

namespace brackwen::agents {

namespace {

using json::Json;

bool same_connection(const records::WorkerEntry& entry, const std::string& api_base,
                     const std::string& connection_id) {
  return entry.base == api_base && entry.id == connection_id;
}

// Points into the roster, so writing through it changes what the runtime route serves. Null covers
// a missing runtime, a runtime that is no object and an `agents` that is absent or not an array.
Json* runtime_agents(records::Inventory& roster) {
  if (!roster.runtime) return nullptr;
  Json& runtime = roster.runtime->get();
  if (!runtime.is_object()) return nullptr;
  auto it = runtime.find("agents");
  if (it == runtime.end() || !it->is_array()) return nullptr;
  return &*it;
}

bool has_text_id(const Json& element, const std::string& id) {
  if (!element.is_object()) return false;
  auto it = element.find("id");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// The pointer refers to the string inside `object` and must not outlive it.
const std::string* text_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool text_member_is(const Json& object, const char* name, const std::string& expected) {
  const std::string* value = text_member(object, name);
  return value && *value == expected;
}

}  // namespace

Result<json::JsonValue, AgentsError> runtime_bindings_answer(
    const std::optional<records::Inventory>& roster, std::string_view path,
    std::string_view api_base) {
  // The path is judged before the roster, so an unknown path is not_found even when no roster is
  // held.
  if (path != ipc::kRuntimePath && path != ipc::kBindingsPath) {
    return fail(AgentsError(AgentsErrorCode::kNotFound));
  }
  if (!roster) return fail(runtime_unavailable());
  if (path == ipc::kRuntimePath) {
    if (!roster->runtime) return fail(runtime_unavailable());
    return *roster->runtime;
  }
  Json bindings = Json::array();
  // Normalizing lets an https base ending in :443 match entries stored without the port. Entries
  // are compared as stored, and a base that is no origin gives an empty array, not an error.
  if (auto origin = ipc::normalize_origin(api_base)) {
    for (const records::WorkerEntry& entry : roster->entries) {
      if (entry.base == *origin && entry.binding) bindings.push_back(entry.binding->get());
    }
  }
  return json::JsonValue(std::move(bindings));
}

void mark_connection_revoked(records::Inventory& roster, const std::string& api_base,
                             const std::string& connection_id) {
  for (records::WorkerEntry& entry : roster.entries) {
    if (!same_connection(entry, api_base, connection_id)) continue;
    // The entry is cleared before the runtime is looked at, so a connection with no agent object
    // still loses its token.
    entry.token.clear();
    entry.runnable = false;
    Json* agents = runtime_agents(roster);
    // An empty alias would otherwise match an agent whose id is the empty string.
    if (entry.alias.empty() || !agents) continue;
    for (Json& agent : *agents) {
      if (!has_text_id(agent, entry.alias)) continue;
      agent["status"] = "authorization_required";
      agent["online"] = false;
      agent.erase("inboxReady");
      agent.erase("pendingWriteMessage");
      break;
    }
  }
}

void drop_connection_from_status(records::Inventory& roster, const std::string& api_base,
                                 const std::string& connection_id) {
  // The aliases come from the entries, so this block has to run before the entries are erased
  // below.
  if (Json* agents = runtime_agents(roster)) {
    std::vector<std::string> aliases;
    for (const records::WorkerEntry& entry : roster.entries) {
      if (same_connection(entry, api_base, connection_id)) aliases.push_back(entry.alias);
    }
    Json kept = Json::array();
    for (Json& agent : *agents) {
      const bool dropped = std::any_of(aliases.begin(), aliases.end(),
                                       [&](const std::string& a) { return has_text_id(agent, a); });
      // Elements that are not objects match no alias and are kept, in their old order.
      if (!dropped) kept.push_back(std::move(agent));
    }
    *agents = std::move(kept);
  }
  std::erase_if(roster.entries, [&](const records::WorkerEntry& entry) {
    return same_connection(entry, api_base, connection_id);
  });
}

bool is_agent_id(std::string_view text) {
  // The empty test comes first because text[0] may not be read on an empty view.
  if (text.empty() || text.size() > 40 || text[0] < 'a' || text[0] > 'z') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<json::JsonValue> build_agent_inspector_entry(const records::WorkerEntry& entry,
                                                           const std::string& owner_id,
                                                           const records::Grant& grant,
                                                           json::Timestamp now) {
  // The dereferences below rely on these three being present.
  if (!entry.workspace || !entry.binding || !grant.device) return std::nullopt;
  const records::Workspace& workspace = *entry.workspace;
  if (workspace.owner != owner_id) return std::nullopt;
  if (grant.id != entry.id) return std::nullopt;
  if (grant.revoked_at) return std::nullopt;
  if (!grant.expires_at || !(now < *grant.expires_at)) return std::nullopt;
  const std::string& device_id = grant.device->id;
  if (!ipc::is_prefixed_hex_id(device_id, "dev_") ||
      !ipc::is_prefixed_hex_id(grant.topic_id, "topic_")) {
    return std::nullopt;
  }
  if (!is_agent_id(entry.alias)) return std::nullopt;
  const Json& binding = entry.binding->get();
  // A member that is missing or not a string counts as a mismatch.
  if (!text_member_is(binding, "AgentID", entry.alias) ||
      !text_member_is(binding, "ConnectionID", entry.id) ||
      !text_member_is(binding, "DeviceID", device_id) ||
      !text_member_is(binding, "TopicID", grant.topic_id)) {
    return std::nullopt;
  }
  const std::filesystem::path& path = workspace.path;
  // For alias scout the last path component must be worktree-scout; a trailing slash leaves that
  // component empty and is refused.
  if (!path.is_absolute() || path.filename() != "worktree-" + entry.alias) return std::nullopt;
  // Sorted key order, as every map the Daemon builds.
  Json inspector = Json::object();
  // Output follows insertion order, so a new key belongs at its sorted place.
  inspector["access"] = workspace.access;
  inspector["alias"] = entry.alias;
  inspector["available"] = workspace.available;
  inspector["capability"] = "none";
  inspector["deviceId"] = device_id;
  inspector["harness"] = workspace.harness;
  inspector["mode"] = workspace.mode;
  inspector["path"] = path.string();
  inspector["revision"] = std::to_string(workspace.revision);
  return json::JsonValue(std::move(inspector));
}

}  // namespace brackwen::agents
