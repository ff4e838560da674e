/*
 * Turns JSON values into typed records and back. A reader fills a local record member by member
 * and returns it only when each check has passed, so a caller does not get half a record; a nested
 * reader's error is replaced by the plain "invalid_response". For actors, form and meaning are
 * separate steps: actor_from_value takes any strings, and check_reply_actor then judges them
 * against the credential. The writers give back shapes that the matching readers accept.
 */
#include "cli/login/records.h"

#include <algorithm>
#include <array>

#include "cli/login/members.h"
#include "local-ipc/base/enum_names.h"
#include "local-ipc/rfc3339.h"

namespace brackwen::cli {

namespace {

// The actor's name rule: letters, digits, ".", "-", "_", not "." or "..".
bool is_actor_name(std::string_view text) {
  // all_of holds for an empty range, and "." and ".." are made of allowed characters, so these
  // three need a test of their own.
  if (text.empty() || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// The order is that of the ModelStatusKind values, because a name's index is the value:
// "connected" is at 4, as is kConnected. A new kind needs its name at the same position.
constexpr std::array<std::string_view, 7> kStatusNames = {
    "missing", "model_missing", "invalid", "unverified", "connected", "rejected", "unavailable"};

}  // namespace

RecordResult<Actor> actor_from_value(const Json& value) {
  if (!value.is_object()) return fail(invalid_response_error());
  Actor actor;
  if (!read_text_member(value, "type", actor.type, true) ||
      !read_text_member(value, "id", actor.id, true) ||
      !read_text_member(value, "topic_id", actor.topic_id, false)) {
    return fail(invalid_response_error());
  }
  // A missing member leaves the list empty; null is not an array and fails.
  if (const Json* scopes = find_member(value, "scopes")) {
    if (!scopes->is_array()) return fail(invalid_response_error());
    for (const Json& scope : *scopes) {
      if (!scope.is_string()) return fail(invalid_response_error());
      actor.scopes.push_back(scope.get<std::string>());
    }
  }
  return actor;
}

Json serialize_actor(const Actor& actor) {
  Json out = Json::object();
  out["type"] = actor.type;
  out["id"] = actor.id;
  // Left out when empty, which actor_from_value reads back as empty again.
  if (!actor.topic_id.empty()) out["topic_id"] = actor.topic_id;
  if (!actor.scopes.empty()) out["scopes"] = actor.scopes;
  return out;
}

Result<void, CliError> check_reply_actor(Actor& actor, const CliCredential& credential) {
  // Form comes before kind: a type "robot" is "invalid_response", while "agent" under a Human's
  // credential is "actor_mismatch".
  if (!is_actor_name(actor.id) || (actor.type != "human" && actor.type != "agent") ||
      (!actor.topic_id.empty() && !is_actor_name(actor.topic_id))) {
    return fail(invalid_response_error());
  }
  // Without a token no actor can match, whatever its type.
  if (!credential.token || actor.type != credential.expected_actor) {
    return fail(actor_mismatch_error());
  }
  // `unique` drops only equal neighbours, so the sort must come first: b, a, b becomes a, b, b and
  // then a, b.
  std::sort(actor.scopes.begin(), actor.scopes.end());
  actor.scopes.erase(std::unique(actor.scopes.begin(), actor.scopes.end()), actor.scopes.end());
  return {};
}

Result<Actor, CliError> read_reply_actor(const Json& body, const CliCredential& credential) {
  // A body that is no object, or has no actor, becomes a null value, which actor_from_value
  // refuses like any other non-object.
  const Json* value = body.is_object() ? find_member(body, "actor") : nullptr;
  auto actor = actor_from_value(value != nullptr ? *value : Json());
  if (!actor) return fail(invalid_response_error());
  auto checked = check_reply_actor(*actor, credential);
  if (!checked) return fail(std::move(checked).error());
  return std::move(actor).value();
}

RecordResult<SyncReport> sync_report_from_value(const Json& value) {
  if (!value.is_object()) return fail(invalid_response_error());
  SyncReport report;
  const Json* actor = find_member(value, "actor");
  if (actor == nullptr) return fail(invalid_response_error());
  // Read but not checked against a credential: the name rule is not applied, and the scopes keep
  // the order and repeats they came with.
  auto read_actor = actor_from_value(*actor);
  if (!read_actor) return fail(invalid_response_error());
  report.actor = std::move(read_actor).value();
  // A missing count stays 0; one of the wrong type fails the whole report.
  if (!read_count_member(value, "conversations", report.conversations, false) ||
      !read_count_member(value, "topics", report.topics, false) ||
      !read_count_member(value, "messages_fetched", report.messages_fetched, false) ||
      !read_count_member(value, "removed_threads", report.removed_threads, false)) {
    return fail(invalid_response_error());
  }
  // Unlike the counts, the time is required, and it must parse as an RFC 3339 instant.
  const Json* synced_at = find_member(value, "synced_at");
  if (synced_at == nullptr || !synced_at->is_string()) return fail(invalid_response_error());
  auto instant = ipc::parse_rfc3339_nanos(synced_at->get_ref<const std::string&>());
  if (!instant) return fail(invalid_response_error());
  report.synced_at = *instant;
  return report;
}

Json serialize_sync_report(const SyncReport& report) {
  Json out = Json::object();
  out["actor"] = serialize_actor(report.actor);
  // Counts are written even when 0, so a reader of the output cannot tell a zero from a count the
  // Daemon left out.
  out["conversations"] = report.conversations;
  out["topics"] = report.topics;
  out["messages_fetched"] = report.messages_fetched;
  out["removed_threads"] = report.removed_threads;
  out["synced_at"] = ipc::format_rfc3339_nanos(report.synced_at);
  return out;
}

std::optional<ModelStatusKind> parse_model_status_kind(std::string_view text) {
  return ipc::enum_of_name<ModelStatusKind>(kStatusNames, text);
}

std::string_view model_status_kind_name(ModelStatusKind kind) {
  // `at` throws for a value outside the enum's range instead of reading past the table.
  return kStatusNames.at(static_cast<std::size_t>(kind));
}

RecordResult<ProviderInfo> provider_info_from_value(const Json& value) {
  if (!value.is_object()) return fail(invalid_response_error());
  ProviderInfo info;
  // Only presence and type are checked; the base URL is kept as plain text and not parsed.
  if (!read_text_member(value, "source", info.source, true) ||
      !read_text_member(value, "format", info.format, true) ||
      !read_text_member(value, "base_url", info.base_url, true) ||
      !read_optional_text_member(value, "model", info.model)) {
    return fail(invalid_response_error());
  }
  return info;
}

Json serialize_provider_info(const ProviderInfo& info) {
  Json out = Json::object();
  out["source"] = info.source;
  out["format"] = info.format;
  out["base_url"] = info.base_url;
  // No model is written as null rather than left out, and the reader turns null back into no
  // model.
  out["model"] = info.model ? Json(*info.model) : Json();
  return out;
}

RecordResult<ModelStatus> model_status_from_value(const Json& value) {
  if (!value.is_object()) return fail(invalid_response_error());
  ModelStatus status;
  std::string kind;
  if (!read_text_member(value, "env_file", status.env_file, true) ||
      !read_optional_text_member(value, "default_model", status.default_model) ||
      !read_text_member(value, "status", kind, true)) {
    return fail(invalid_response_error());
  }
  // A name outside the table fails the whole record; it does not fall back to the default
  // kMissing.
  auto parsed = parse_model_status_kind(kind);
  if (!parsed) return fail(invalid_response_error());
  status.status = *parsed;
  // Each name is paired with a pointer to the field it fills. Missing and null leave that field
  // empty; any other value that is not an object, such as a string, fails in
  // provider_info_from_value.
  for (auto [name, slot] : {std::pair{"manual", &status.manual}, {"provider", &status.provider}}) {
    const Json* info = find_member(value, name);
    if (info == nullptr || info->is_null()) continue;
    auto read = provider_info_from_value(*info);
    if (!read) return fail(invalid_response_error());
    *slot = std::move(read).value();
  }
  return status;
}

Json serialize_model_status(const ModelStatus& status) {
  // The same five members are written each time, with null for an empty one.
  Json out = Json::object();
  out["env_file"] = status.env_file;
  out["default_model"] = status.default_model ? Json(*status.default_model) : Json();
  out["manual"] = status.manual ? serialize_provider_info(*status.manual) : Json();
  out["provider"] = status.provider ? serialize_provider_info(*status.provider) : Json();
  out["status"] = model_status_kind_name(status.status);
  return out;
}

RecordResult<InstallerReport> installer_report_from_value(const Json& value) {
  if (!value.is_object()) return fail(invalid_response_error());
  InstallerReport report;
  // Keys match by exact case, so "status" would count as missing. The texts are not compared with
  // known values, and an empty one passes.
  if (!read_text_member(value, "Status", report.status, true) ||
      !read_text_member(value, "PreviousVersion", report.previous_version, true) ||
      !read_text_member(value, "Version", report.version, true) ||
      !read_text_member(value, "UpdateCheck", report.update_check, true) ||
      !read_text_member(value, "SkillRefresh", report.skill_refresh, true)) {
    return fail(invalid_response_error());
  }
  return report;
}

}  // namespace brackwen::cli
