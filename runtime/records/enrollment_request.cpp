#include "runtime/records/enrollment_request.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/field_list.h"
#include "local-ipc/json/json_writer.h"

namespace brackwen::records {

using namespace json;
namespace {

// What the worker's document leaves out: the worker's readers for some
// actions do not declare these members.
enum class Omit { kNever, kWhenEmpty, kWhenFalse };

bool omitted(const std::string& value, Omit omit) {
  return omit == Omit::kWhenEmpty && value.empty();
}
bool omitted(bool value, Omit omit) { return omit == Omit::kWhenFalse && !value; }

constexpr Presence kDefaulted = Presence::kDefaulted;

// The options' one field list: `field(name, presence, member, reader, omit)`.
constexpr auto kOptionFields = [](auto& o, auto&& field) {
  field("id", kDefaulted, o.id, read_text, Omit::kNever);
  field("name", kDefaulted, o.name, read_text, Omit::kNever);
  field("description", kDefaulted, o.description, read_text, Omit::kNever);
  field("repo", kDefaulted, o.repo, read_text, Omit::kNever);
  field("baseline", kDefaulted, o.baseline, read_text, Omit::kNever);
  field("connectionId", kDefaulted, o.connection_id, read_text, Omit::kNever);
  field("topicId", kDefaulted, o.topic_id, read_text, Omit::kNever);
  field("deviceId", kDefaulted, o.device_id, read_text, Omit::kNever);
  field("credentialFile", kDefaulted, o.credential_file, read_text, Omit::kNever);
  field("claudeEnvFile", kDefaulted, o.claude_env_file, read_text, Omit::kNever);
  field("claude", kDefaulted, o.claude, read_text, Omit::kNever);
  field("harness", kDefaulted, o.harness, read_text, Omit::kNever);
  field("codexEnvFile", kDefaulted, o.codex_env_file, read_text, Omit::kNever);
  field("codex", kDefaulted, o.codex, read_text, Omit::kNever);
  field("jcodeEnvFile", kDefaulted, o.jcode_env_file, read_text, Omit::kWhenEmpty);
  field("jcode", kDefaulted, o.jcode, read_text, Omit::kWhenEmpty);
  field("contextFile", kDefaulted, o.context_file, read_text, Omit::kNever);
  field("workspaceRead", kDefaulted, o.workspace_read, read_bool, Omit::kNever);
  field("workspaceFull", kDefaulted, o.workspace_full, read_workspace_full_flag, Omit::kWhenFalse);
};

// The request's one field list: `field(name, presence, member, reader)`.
constexpr auto kRequestFields = [](auto& r, auto&& field) {
  field("options", Presence::kRequired, r.options, read_enrollment_options);
  field("initialFiles", kDefaulted, r.initial_files, list_of(read_text));
  field("initializeRepo", kDefaulted, r.initialize_repo, read_bool);
  field("reuse", kDefaulted, r.reuse, read_bool);
  field("mode", kDefaulted, r.mode, read_text);
};

nlohmann::json json_of(const EnrollmentOptions& options) {
  return write_enrollment_options(options);
}
template <class T>
nlohmann::json json_of(const T& value) {
  return nlohmann::json(value);
}

Result<EnrollmentRequest, Error> enrollment_request_from_json_value(const Json& value) {
  EnrollmentRequest request;
  BRACKWEN_TRY(read_record(value, kStrictRecord, bind_fields(request, kRequestFields)));
  return request;
}

}  // namespace

Result<EnrollmentRequest, Error> read_enrollment_request(std::string_view text) {
  return read_json_text(text, enrollment_request_from_json_value);
}

Result<EnrollmentOptions, Error> read_enrollment_options(const Json& value) {
  EnrollmentOptions o;
  BRACKWEN_TRY(read_record(value, kStrictRecord, bind_fields(o, kOptionFields)));
  return o;
}

Result<bool, Error> read_workspace_full_flag(const Json& value) {
  auto flag = read_bool(value);
  if (!flag.ok()) return fail(std::move(flag).error());
  if (!*flag) return fail(read_error(kWorkspaceFullFalseMessage));
  return true;
}

nlohmann::json write_enrollment_options(const EnrollmentOptions& o) {
  nlohmann::json out = nlohmann::json::object();
  kOptionFields(o, [&out](std::string_view name, Presence, const auto& member, auto, Omit omit) {
    if (!omitted(member, omit)) out[std::string(name)] = member;
  });
  return out;
}

nlohmann::json write_enrollment_request(const EnrollmentRequest& request) {
  nlohmann::json out = nlohmann::json::object();
  kRequestFields(request, [&out](std::string_view name, Presence, const auto& member, auto) {
    out[std::string(name)] = json_of(member);
  });
  return out;
}

Result<std::string, Error> write_manage_request(const EnrollmentRequest& request,
                                                std::string_view action,
                                                std::optional<Timestamp> publish_before) {
  nlohmann::json document = write_enrollment_request(request);
  document["action"] = action;
  if (publish_before) document["publishBefore"] = format_rfc3339(*publish_before);
  return write_json(document);
}

}  // namespace brackwen::records
