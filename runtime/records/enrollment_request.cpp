#include "runtime/records/enrollment_request.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"

namespace brackwen::records {

using namespace json;
namespace {

Result<EnrollmentRequest, Error> enrollment_request_from_json_value(const Json& value) {
  EnrollmentRequest request;
  const Field fields[] = {
      {"options", Presence::kRequired, into(request.options, read_enrollment_options)},
      {"initialFiles", Presence::kDefaulted, into(request.initial_files, list_of(read_text))},
      {"initializeRepo", Presence::kDefaulted, into(request.initialize_repo, read_bool)},
      {"reuse", Presence::kDefaulted, into(request.reuse, read_bool)},
      {"mode", Presence::kDefaulted, into(request.mode, read_text)},
  };
  BRACKWEN_TRY(read_record(value, kStrictRecord, fields));
  return request;
}

}  // namespace

Result<EnrollmentRequest, Error> read_enrollment_request(std::string_view text) {
  return read_json_text(text, enrollment_request_from_json_value);
}

Result<EnrollmentOptions, Error> read_enrollment_options(const Json& value) {
  EnrollmentOptions o;
  const Field fields[] = {
      {"id", Presence::kDefaulted, into(o.id, read_text)},
      {"name", Presence::kDefaulted, into(o.name, read_text)},
      {"description", Presence::kDefaulted, into(o.description, read_text)},
      {"repo", Presence::kDefaulted, into(o.repo, read_text)},
      {"baseline", Presence::kDefaulted, into(o.baseline, read_text)},
      {"connectionId", Presence::kDefaulted, into(o.connection_id, read_text)},
      {"topicId", Presence::kDefaulted, into(o.topic_id, read_text)},
      {"deviceId", Presence::kDefaulted, into(o.device_id, read_text)},
      {"credentialFile", Presence::kDefaulted, into(o.credential_file, read_text)},
      {"claudeEnvFile", Presence::kDefaulted, into(o.claude_env_file, read_text)},
      {"claude", Presence::kDefaulted, into(o.claude, read_text)},
      {"harness", Presence::kDefaulted, into(o.harness, read_text)},
      {"codexEnvFile", Presence::kDefaulted, into(o.codex_env_file, read_text)},
      {"codex", Presence::kDefaulted, into(o.codex, read_text)},
      {"jcodeEnvFile", Presence::kDefaulted, into(o.jcode_env_file, read_text)},
      {"jcode", Presence::kDefaulted, into(o.jcode, read_text)},
      {"contextFile", Presence::kDefaulted, into(o.context_file, read_text)},
      {"workspaceRead", Presence::kDefaulted, into(o.workspace_read, read_bool)},
      {"workspaceFull", Presence::kDefaulted, into(o.workspace_full, read_workspace_full_flag)},
  };
  BRACKWEN_TRY(read_record(value, kStrictRecord, fields));
  return o;
}

Result<bool, Error> read_workspace_full_flag(const Json& value) {
  auto flag = read_bool(value);
  if (!flag.ok()) return fail(std::move(flag).error());
  if (!*flag) return fail(read_error(kWorkspaceFullFalseMessage));
  return true;
}

nlohmann::json write_enrollment_options(const EnrollmentOptions& o) {
  nlohmann::json out = {
      {"id", o.id},
      {"name", o.name},
      {"description", o.description},
      {"repo", o.repo},
      {"baseline", o.baseline},
      {"connectionId", o.connection_id},
      {"topicId", o.topic_id},
      {"deviceId", o.device_id},
      {"credentialFile", o.credential_file},
      {"claudeEnvFile", o.claude_env_file},
      {"claude", o.claude},
      {"harness", o.harness},
      {"codexEnvFile", o.codex_env_file},
      {"codex", o.codex},
      {"contextFile", o.context_file},
      {"workspaceRead", o.workspace_read},
  };
  if (!o.jcode_env_file.empty()) out["jcodeEnvFile"] = o.jcode_env_file;
  if (!o.jcode.empty()) out["jcode"] = o.jcode;
  if (o.workspace_full) out["workspaceFull"] = true;
  return out;
}

nlohmann::json write_enrollment_request(const EnrollmentRequest& request) {
  nlohmann::json out = nlohmann::json::object();
  out["options"] = write_enrollment_options(request.options);
  out["initialFiles"] = request.initial_files;
  out["initializeRepo"] = request.initialize_repo;
  out["reuse"] = request.reuse;
  out["mode"] = request.mode;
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
