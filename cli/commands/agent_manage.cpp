/*
 * Builds the request plans that act on an existing Agent and checks the replies to two of them.
 * Building is local: options, identifiers and the settings file are validated first, and a plan
 * with its method, path, body and expected status comes out only when they all pass. The reply
 * checks run after the exchange and compare the daemon's answer with the same options or the same
 * field rules, so an answer of another shape becomes an unconfirmed-request error instead of
 * output.
 */
#include "cli/commands/agent_manage.h"

#include <nlohmann/json.hpp>

#include "cli/commands/validators.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/json_strict.h"
#include "local-ipc/local_api.h"

namespace brackwen::cli {

namespace {

constexpr std::string_view kNoFileAccess =
    "Linux Jcode does not support file access. Neither workspace-read nor workspace-full is "
    "available.";

CliError choose_one_mode() {
  return invalid_usage_error(
      "Choose exactly one: --mode workspace-read, --mode workspace-full, or --revoke to remove "
      "file access.");
}

// Plans made here are read as JSON and carry the exact success status their caller expects: 200
// where a document comes back to be checked, 204 where none does.
RequestPlan plan_of(std::string_view method, std::string path, std::string body,
                    std::uint16_t expected_status) {
  RequestPlan plan = new_request_plan(method, path, ReadMode::kJson);
  plan.body = std::move(body);
  plan.expected_status = expected_status;
  return plan;
}

// The parser reads digits without sign, fraction or exponent (up to
// 2^64 - 1) as unsigned and nothing else: "-0", "20.0" and "1e3" are not.
bool is_unsigned_whole(const Json& value) { return value.is_number_unsigned(); }

}  // namespace

// Success has one form: --revoke without --mode. Both together, neither, or an unknown mode give
// the usage error, while the two file-access modes get their own error codes with a shared text.
Result<std::string, CliError> parse_access_mode(const OptionMap& options) {
  const auto mode = options.find("mode");
  const bool revoke = options.contains("revoke");
  if (mode == options.end()) {
    if (revoke) return std::string("read-only");
    return fail(choose_one_mode());
  }
  if (revoke) return fail(choose_one_mode());
  if (mode->second == "workspace-read") {
    return fail(new_cli_error(kExitUsage, "workspace_read_unsupported", kNoFileAccess));
  }
  if (mode->second == "workspace-full") {
    return fail(new_cli_error(kExitUsage, "workspace_full_unsupported", kNoFileAccess));
  }
  return fail(choose_one_mode());
}

Result<RequestPlan, CliError> build_managed_agent_action(std::string_view route,
                                                         const OptionMap& options) {
  auto slug = validate_agent_slug(options);
  if (!slug) return fail(std::move(slug).error());
  // Members in sorted order: "mode" before "options".
  Json body = Json::object();
  // 204 holds for the routes that carry only the slug. The access route raises it to 200 because
  // its reply has a body, which check_access_reply compares with the request. With --revoke and
  // the slug "helper" the body is {"mode":"read-only","options":{"id":"helper"}}.
  std::uint16_t expected = 204;
  if (route == kAccessRoute) {
    auto mode = parse_access_mode(options);
    if (!mode) return fail(std::move(mode).error());
    body["mode"] = *mode;
    expected = 200;
  }
  body["options"] = Json{{"id", *slug}};
  return plan_of("POST", std::string(route), body.dump(), expected);
}

Result<RequestPlan, CliError> build_agent_connection_request(CommandKind kind,
                                                             std::string_view connection_id,
                                                             const OptionMap& options) {
  // The ID is checked before it is joined to the route, so nothing but the prefix and hex digits
  // can enter the path and no escaping is needed.
  if (!ipc::is_prefixed_hex_id(connection_id, ipc::kAgentConnectionPrefix)) {
    return fail(invalid_usage_error(
        "Use a canonical Agent connection ID (agtc_ followed by 32 lowercase hex digits)."));
  }
  const std::string route(kind == CommandKind::kAgentRevoke
                              ? std::string_view("/v1/agent/connections")
                              : ipc::kAgentsPath);
  // Removal needs an explicit --yes and stops here without it; a plain revoke goes on without that
  // confirmation.
  if (kind == CommandKind::kAgentRemove && !options.contains("yes")) {
    return fail(invalid_usage_error("Pass --yes to revoke the grant and remove the local Agent."));
  }
  std::string path = route + "/" + std::string(connection_id);
  // Revoke and remove end here as DELETE requests with an empty body; the rest of the function
  // serves the settings change alone.
  if (kind != CommandKind::kAgentSettingsSet) return plan_of("DELETE", std::move(path), "", 204);

  const auto file = options.find("body-file");
  if (file == options.end()) {
    return fail(invalid_usage_error("Supply --body-file with the new and expected settings."));
  }
  auto bytes = read_body_file(file->second);
  if (!bytes) return fail(std::move(bytes).error());
  if (bytes->size() > kSettingsFileLimit) {
    return fail(invalid_usage_error("Agent settings must fit in 16 KiB."));
  }
  auto document = ipc::parse_json_strict(*bytes);
  // Points into `document`, so it may be used only while that value lives and stays unmodified.
  const Json* expected = nullptr;
  if (document && document->is_object()) {
    auto found = document->find("expected");
    if (found != document->end()) expected = &*found;
  }
  // The counts are exact: six settings plus "expected" make 7 at the top level, and the nested
  // object holds the six alone. An extra or misspelled member therefore fails the size or the
  // lookup. The order matters too, since `document` must be known to hold a value before it is
  // dereferenced.
  if (!document || !agent_settings_fields(*document, 7) || expected == nullptr ||
      !agent_settings_fields(*expected, 6)) {
    return fail(invalid_usage_error(
        "Supply the six Agent settings fields and their previous values in expected."));
  }
  // The file's own bytes are sent, not a re-serialized document, so its spacing and member order
  // reach the daemon unchanged.
  return plan_of("PUT", std::move(path), std::move(bytes).value(), 200);
}

// The exact size test comes first; once the six names are found with their types, a caller passing
// 6 knows there is nothing else in the object. A caller passing 7 must check the remaining member
// itself.
bool agent_settings_fields(const Json& value, std::size_t members) {
  if (!value.is_object() || value.size() != members) return false;
  auto member = [&](const char* name) -> const Json* {
    auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
  };
  for (const char* name : {"name", "introduction", "newMessages", "replyPolicy"}) {
    const Json* text = member(name);
    if (text == nullptr || !text->is_string()) return false;
  }
  const Json* lazy = member("lazyLoading");
  if (lazy == nullptr || !lazy->is_boolean()) return false;
  const Json* context = member("contextMessages");
  return context != nullptr && is_unsigned_whole(*context);
}

Result<DaemonReply, CliError> check_access_reply(DaemonReply reply, const OptionMap& options) {
  Json value;
  CliError error;
  if (!expect_valid_reply(std::move(reply), value, error)) return fail(std::move(error));
  // The request's values are derived again from the options by the same functions that built it,
  // so the comparison can't drift from what was sent.
  auto slug = validate_agent_slug(options);
  auto mode = parse_access_mode(options);
  if (!slug || !mode) return fail(request_unconfirmed_error());
  Json expected = Json::object();
  expected["id"] = *slug;
  expected["workspace_access"] = *mode;
  // is_object() has to come first, because value() throws on other JSON types. A missing member
  // reads as null, which never equals the expected string and so counts as unconfirmed.
  if (!value.is_object() || value.size() != 2 || value.value("id", Json()) != expected["id"] ||
      value.value("workspace_access", Json()) != expected["workspace_access"]) {
    return fail(request_unconfirmed_error());
  }
  // The output differs from the wire reply: a confirmed "read-only" is shown as a null
  // "workspace_access" with "workspace_access_revoked" set to true.
  if (options.contains("revoke")) {
    expected["workspace_access"] = nullptr;
    expected["workspace_access_revoked"] = true;
  }
  return DaemonReply(std::move(expected));
}

Result<DaemonReply, CliError> check_settings_reply(DaemonReply reply) {
  Json value;
  CliError error;
  if (!expect_valid_reply(std::move(reply), value, error)) return fail(std::move(error));
  if (!agent_settings_fields(value, 6)) return fail(request_unconfirmed_error());
  return DaemonReply(std::move(value));
}

}  // namespace brackwen::cli
