#include "worker/types/enroll_request.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker::enroll {
namespace {

using json::Field;
using json::Json;
using json::Presence;

Result<json::Timestamp, Error> publish_before(const Json& value) {
  return json::timestamp_value(value, json::kWireTimestamp, kTimestampMessage);
}

Result<bool, Error> workspace_full_flag(const Json& value) {
  auto flag = json::bool_value(value);
  if (!flag.ok()) return fail(std::move(flag).error());
  if (!*flag) return fail(json::custom_fault(std::string(kWorkspaceFullFalseMessage)));
  return true;
}

}  // namespace

Result<Request, Error> parse_enroll_request(std::string_view text) {
  auto document = json::parse_document(text, json::kTextParse);
  if (!document.ok()) return fail(std::move(document).error());
  const Json& root = document->root();
  Request request;
  std::vector<Field> fields = {
      {"action", Presence::kRequired, json::into(request.action, json::string_value)},
      json::source_text_field("options", Presence::kRequired, root, text, request.options),
      {"publishBefore", Presence::kOptional, json::into(request.publish_before, publish_before)},
  };
  const std::vector<Field> setup = manage_setup_fields(request);
  fields.insert(fields.end(), setup.begin(), setup.end());
  BRACKWEN_TRY(json::read_struct(root, json::StructShape{"Request", true}, fields));
  return request;
}

Result<Options, Error> parse_enroll_options(std::string_view text) {
  return json::read_text_document(text, [](const Json& value) -> Result<Options, Error> {
    Options o;
    std::vector<Field> fields = option_text_fields(o);
    const Field rest[] = {
        json::defaulted_text_field("harness", o.harness),
        json::defaulted_text_field("codex", o.codex),
        json::defaulted_text_field("codexEnvFile", o.codex_env_file),
        json::defaulted_text_field("jcode", o.jcode),
        json::defaulted_text_field("jcodeEnvFile", o.jcode_env_file),
        json::defaulted_text_field("claude", o.claude),
        json::defaulted_text_field("claudeEnvFile", o.claude_env_file),
        json::defaulted_text_field("contextFile", o.context_file),
        {"workspaceRead", Presence::kDefaulted, json::into(o.workspace_read, json::bool_value)},
        {"workspaceFull", Presence::kDefaulted, json::into(o.workspace_full, workspace_full_flag)},
    };
    fields.insert(fields.end(), std::begin(rest), std::end(rest));
    BRACKWEN_TRY(json::read_struct(value, json::StructShape{"Options", true}, fields));
    return o;
  });
}

}  // namespace brackwen::worker::enroll
