/*
 * Turns the text of the worker's list of Agents into typed entries. Control runs from the text
 * reader, which parses, to the list reader, which checks the shape and the count, and on to the
 * entry and settings readers, which bind JSON members to struct fields through a table. The first
 * fault ends the read and comes back as an Error, so a caller gets the whole list or nothing. No
 * state is kept between calls.
 */
#include "local-ipc/managed_agents_file.h"

#include <fmt/core.h>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::ipc {
namespace {

using json::Field;
using json::Json;
using json::StructShape;

// A missing member keeps the value its struct was constructed with. A null does not count as
// missing: {"name":null} is refused.
constexpr json::Presence kDefault = json::Presence::kDefaulted;

Field text(std::string_view name, std::string& out) {
  return json::defaulted_text_field(name, out);
}
Field flag(std::string_view name, bool& out) {
  return {name, kDefault, json::into(out, json::bool_value)};
}
Field count(std::string_view name, std::uint64_t& out) {
  return {name, kDefault, json::into(out, json::u64_value)};
}

}  // namespace

bool ManagedAgentSettings::all_default() const { return *this == ManagedAgentSettings{}; }

Result<ManagedAgentSettings, Error> read_managed_agent_settings(const Json& value) {
  ManagedAgentSettings s;
  // The order is part of the format, since the array form binds by position:
  // ["N","I","direct-only"] fills name, introduction and newMessages. A new field belongs at the
  // end.
  const Field fields[] = {
      text("name", s.name),
      text("introduction", s.introduction),
      text("newMessages", s.new_messages),
      text("replyPolicy", s.reply_policy),
      flag("lazyLoading", s.lazy_loading),
      {"contextMessages", kDefault, json::into(s.context_messages, json::i64_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"Settings"}, fields));
  return s;
}

Result<ManagedAgentConfig, Error> read_managed_agent_config(const Json& value) {
  ManagedAgentConfig e;
  // Of these fields only `settings` takes a null, which leaves the optional empty; {} fills it
  // with a value at its defaults.
  const Field fields[] = {
      text("id", e.id),
      text("name", e.name),
      text("description", e.description),
      text("repo", e.repo),
      text("baseline", e.baseline),
      text("apiOrigin", e.api_origin),
      text("connectionId", e.connection_id),
      text("topicId", e.topic_id),
      text("senderId", e.sender_id),
      text("deviceId", e.device_id),
      text("credentialFile", e.credential_file),
      text("cli", e.cli),
      text("claudeEnvFile", e.claude_env_file),
      text("claude", e.claude),
      text("contextFile", e.context_file),
      flag("workspaceRead", e.workspace_read),
      flag("workspaceFull", e.workspace_full),
      text("harness", e.harness),
      text("codex", e.codex),
      text("codexEnvFile", e.codex_env_file),
      text("jcode", e.jcode),
      text("jcodeEnvFile", e.jcode_env_file),
      text("branch", e.branch),
      flag("paused", e.paused),
      count("revision", e.revision),
      text("workspaceAccess", e.workspace_access),
      count("writeGrant", e.write_grant),
      {"settings", json::Presence::kOptionalDefaulted,
       json::into(e.settings, read_managed_agent_settings)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"ManagedConfig"}, fields));
  return e;
}

Result<std::vector<ManagedAgentListing>, Error> read_managed_agents(const Json& document) {
  if (!document.is_array()) return fail(json::invalid_type(document, "a sequence"));
  // Comes before the reserve and the loop, so an oversized list costs no entry reads. 64 entries
  // pass, 65 do not.
  if (document.size() > kMaxManagedAgents) {
    return fail(json::custom_fault(fmt::format("more than {} managed entries", kMaxManagedAgents)));
  }
  std::vector<ManagedAgentListing> listed;
  listed.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    const Json& value = document[i];
    // The worker writes objects; the array form would bind its members by
    // position, which nothing that reads the file should have to agree on.
    if (!value.is_object()) {
      return fail(json::at_index(json::invalid_type(value, "struct ManagedConfig"), i));
    }
    auto config = read_managed_agent_config(value);
    if (!config.ok()) return fail(json::at_index(std::move(config).error(), i));
    // The raw value is copied, so a listing stays valid after the parsed document is gone.
    listed.push_back(ManagedAgentListing{value, std::move(config).value()});
  }
  return listed;
}

Result<std::vector<ManagedAgentListing>, Error> read_managed_agents_text(std::string_view text) {
  auto document = json::parse_state_document(text);
  if (!document.ok()) return fail(std::move(document).error());
  return read_managed_agents(document->root());
}

}  // namespace brackwen::ipc
