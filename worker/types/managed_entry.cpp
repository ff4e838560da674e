#include "worker/types/managed_entry.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"
#include "local-ipc/unicode_class.h"

namespace brackwen::worker::managed {
namespace {

using json::Field;
using json::Json;
using json::StructShape;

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

bool Settings::all_default() const { return *this == Settings{}; }

Result<Settings, Error> agent_settings_from_value(const Json& value) {
  Settings s;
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

Result<ManagedConfig, Error> managed_config_from_value(const Json& value) {
  ManagedConfig e;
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
       json::into(e.settings, agent_settings_from_value)},
  };
  BRACKWEN_TRY(json::read_struct(value, StructShape{"ManagedConfig"}, fields));
  return e;
}

Settings trimmed_settings(Settings settings) {
  settings.name = std::string(ipc::trim_white_space(settings.name));
  settings.introduction = std::string(ipc::trim_white_space(settings.introduction));
  return settings;
}

Json write_agent_settings_json(const Settings& s) {
  Json object = Json::object();
  object["contextMessages"] = s.context_messages;
  object["introduction"] = s.introduction;
  object["lazyLoading"] = s.lazy_loading;
  object["name"] = s.name;
  object["newMessages"] = s.new_messages;
  object["replyPolicy"] = s.reply_policy;
  return object;
}

}  // namespace brackwen::worker::managed
